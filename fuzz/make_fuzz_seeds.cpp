// Writes small seed corpora for the fuzz targets with the library's own
// builders: make_fuzz_seeds OUTDIR makes OUTDIR/<target>/<seed> files.
#include <juce_audio_formats/juce_audio_formats.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "clone/convert/RKDemoModel.h"
#include "compress/RKCompress.h"
#include "link/RKFrame.h"
#include "firmware/FirmwareImage.h"
#include "fuzz/FuzzSupport.h"
#include "sim/RKSimDevice.h"

using namespace tonelink::fuzz;
namespace fs = std::filesystem;

namespace {

fs::path g_out;

void put(const std::string& target, const std::string& name, const Bytes& b) {
  fs::create_directories(g_out / target);
  std::ofstream(g_out / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The product is divided by 7 and wraps at 256: step 1 holds each value for seven bytes, while
// step 97 starts 0, 13, 27.
Bytes ramp(std::size_t n, int step) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * static_cast<std::size_t>(step) / 7);
  return b;
}

// Stores the compressed blocks rather than their inputs, because the target starts by
// decompressing.
void lzoSeeds() {
  const Bytes inputs[] = {text("tonelink tonelink tonelink compress me"), ramp(3000, 1), Bytes(800, 0), ramp(257, 97)};
  int i = 0;
  for (const auto& in : inputs) {
    Bytes out;
    tonelink::compress::compressBlock(in.data(), in.size(), out);
    put("lzo", "block" + std::to_string(i++), out);
  }
}

// Device-link operations (see DeviceOp).
Bytes opFrame(int total, int index, const Bytes& payload) {
  // The count is a single byte, so a payload over 255 bytes would no longer match it.
  return cat({kFrame, uint8_t(total), uint8_t(index), uint8_t(payload.size())}, payload);
}
Bytes opSend(uint8_t address, uint8_t command, const Bytes& payload) {
  return cat({kSend, address, command, uint8_t(payload.size())}, payload);
}
Bytes opTicks(uint8_t n) { return {kTicks, n}; }
Bytes opTransfer(uint8_t command, uint8_t address, const Bytes& body) {
  Bytes ops;
  // Takes the library's encoded frames apart again: decoded bytes 1 and 2 are total and index, and
  // the payload starts at byte 4.
  for (const auto& f : tonelink::sim::transferFrames(command, address, body)) {
    auto d = tonelink::frame::decodeFrame(f.data(), f.size());
    ops = cat(ops, opFrame((*d)[1], (*d)[2], Bytes(d->begin() + 4, d->end())));
  }
  return ops;
}

void deviceSeeds() {
  const Bytes ack = opFrame(1, 0, {0x13, 0x00, 0x00});
  Bytes write = opSend(9, 0x11, ramp(40, 3));
  // Ticks come before each acknowledgement so that a frame can go out before its answer arrives.
  for (int i = 0; i < 3; ++i) write = cat(cat(write, opTicks(0)), ack);
  put("device_link", "write", cat(write, opTicks(1)));
  put("device_link", "read", cat(cat(cat(opSend(5, 0x12, {}), opTicks(0)), opTransfer(0x12, 5, ramp(60, 5))), opTicks(1)));
  put("device_link", "unasked", opTransfer(0x15, 7, ramp(25, 1)));
  put("device_link", "compressed",
      cat(cat(Bytes{kCompress, 1}, opSend(0x20, 0x11, Bytes(100, 1))), cat(opTicks(0), ack)));
  Bytes packed;
  // The temporary ramp lives until the whole call expression ends, so its data pointer stays valid
  // for compressBlock.
  tonelink::compress::compressBlock(ramp(300, 3).data(), 300, packed);
  put("device_link", "compressed_reply",
      cat(cat(Bytes{kCompress, 3}, cat(opSend(0x20, 0x12, {}), opTicks(0))), cat(opTransfer(0x12, 0x20, packed), opTicks(1))));
  // No answer follows this write, so all three long tick runs pass without one.
  put("device_link", "resends", cat(opSend(3, 0x11, {1, 2, 3}), Bytes{kTicks, 255, kTicks, 255, kTicks, 255}));
  Bytes update{kStartUpdate};
  for (int i = 0; i < 12; ++i) update = cat(cat(update, Bytes{kFirmwareTicks, 0}), ack);
  put("device_link", "update", update);
  put("device_link", "raw", cat(Bytes{kRawMessage, 5}, Bytes{0xF0, 0x01, 0x02, 0x03, 0xF7}));
}

void simSeeds() {
  auto frames = [](const std::vector<Bytes>& list) {
    // Prefix in the sim target's layout: no faults, then register 9 preset to the two bytes AB CD,
    // the address the read seed asks for.
    Bytes out{0, 9, 2, 0xAB, 0xCD};
    for (const auto& f : list) {
      auto d = tonelink::frame::decodeFrame(f.data(), f.size());
      // The leading 0 is even and so picks the target's well-formed frame branch. The target takes
      // the length modulo 64, so a payload of 64 bytes or more would be cut.
      out = cat(out, cat({0, (*d)[1], (*d)[2], uint8_t(d->size() - 4)}, Bytes(d->begin() + 4, d->end())));
    }
    return out;
  };
  put("sim", "write", frames(tonelink::sim::transferFrames(0x11, 9, ramp(50, 2))));
  put("sim", "read", frames(tonelink::sim::transferFrames(0x12, 9, {})));
  // Faults 0, address 0 and an empty register body, then kind 1 for raw bytes and their length, 4.
  put("sim", "raw", Bytes{0, 0, 0, 1, 4, 0xF0, 0x00, 0x01, 0xF7});
}

void firmwareSeeds() {
  put("firmware", "two_sections",
      tonelink::firmware::buildImage("Scripted Device", 'V', 1, 0, 12, {{1, ramp(45, 1)}, {7, ramp(3, 9)}}));
  put("firmware", "boot_kind", tonelink::firmware::buildImage("Scripted Device", 'B', 2, 3, 4, {{2, ramp(100, 3)}}));
  put("firmware", "no_sections", tonelink::firmware::buildImage("Other", 'V', 0, 0, 1, {}));
}

std::string model(const std::string& arch, const nlohmann::json& config, std::size_t weights) {
  nlohmann::json w = nlohmann::json::array();
  // The weights cycle through 17 values from -0.05 to 0.11, so repeated runs write the same file.
  for (std::size_t i = 0; i < weights; ++i) w.push_back(0.01 * static_cast<double>(i % 17) - 0.05);
  return nlohmann::json{{"version", "0.5.4"}, {"architecture", arch}, {"config", config}, {"weights", w},
                        {"sample_rate", 48000}}
      .dump();
}

void namSeeds() {
  put("nam", "demo_wavenet", text(tonelink::clone::demoModelJson()));
  // Metadata nested as deep as the fuzzers' 64 KB inputs allow: such files
  // once overflowed the stack when the loader copied them.
  const std::size_t levels = 30000;
  // substr(1) drops the model's opening brace, so its members continue the object begun here. The
  // 30000 levels take 60000 bytes of brackets.
  put("nam", "nested_metadata",
      text("{\"metadata\":" + std::string(levels, '[') + std::string(levels, ']') + "," +
           tonelink::clone::demoModelJson().substr(1)));
  put("nam", "linear", text(model("Linear", {{"receptive_field", 4}, {"bias", true}}, 5)));
  const int h = 3;  // hidden size; weights: head (h + 1) plus, per layer, 4h(in + h) + 6h
  // With h = 3 this is 4 + 48 + 18 = 70 weights.
  put("nam", "lstm",
      text(model("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", h}}, h + 1 + 4 * h * (1 + h) + 6 * h)));
  const int c = 2;  // channels; weights: head (c + 1) plus, per dilation, c*in*2 + (batchnorm ? 4c + 1 : c)
  // The first dilation has one input channel and the second has c, giving 3 + 6 + 10 = 19 weights.
  put("nam", "convnet",
      text(model("ConvNet", {{"channels", c}, {"dilations", {1, 2}}, {"batchnorm", false}, {"activation", "Tanh"}},
                 c + 1 + (c * 1 * 2 + c) + (c * c * 2 + c))));
}

Bytes wavFile(int channels, int bits, double rate, int frames) {
  juce::MemoryOutputStream* stream = new juce::MemoryOutputStream();
  juce::MemoryBlock block;
  {
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        format.createWriterFor(stream, rate, static_cast<unsigned>(channels), bits, {}, 0));
    juce::AudioBuffer<float> buffer(channels, frames);
    for (int ch = 0; ch < channels; ++ch)
      for (int i = 0; i < frames; ++i) buffer.setSample(ch, i, 0.3f * std::sin(0.07f * static_cast<float>(i * (ch + 1))));
    writer->writeFromAudioSampleBuffer(buffer, 0, frames);
    // Flushing rewrites the WAV header with the final length. The copy must follow it inside this
    // scope, before the writer deletes the stream.
    writer->flush();
    block = stream->getMemoryBlock();
  }  // the writer owns and deletes the stream
  const auto* p = static_cast<const uint8_t*>(block.getData());
  return Bytes(p, p + block.getSize());
}

// The first byte indexes the target's rate table: 0 converts 48000 Hz down to 44100, 1 converts
// 44100 up to 48000, and 2 and 3 keep the source rate.
void wavSeeds() {
  put("wav", "stereo16_48k", cat({0}, wavFile(2, 16, 48000, 300)));
  put("wav", "mono24_44k", cat({1}, wavFile(1, 24, 44100, 200)));
  put("wav", "float32_22k", cat({2}, wavFile(1, 32, 22050, 150)));
  put("wav", "mono8_8k", cat({3}, wavFile(1, 8, 8000, 100)));
}

void drumKitSeeds() {
  const std::string json = R"({"wavs":[{"wavName":"Kick.wav","note":36},{"wavName":"Kick","note":"40"}]})";
  // The JSON length goes first, low byte then high byte: 74 characters give 74, 0. The two entries
  // differ in form, with and without a file extension and with the note as a number and as a
  // string.
  Bytes seed{uint8_t(json.size() & 0xFF), uint8_t(json.size() >> 8)};
  put("drum_kit", "kick", cat(cat(seed, text(json)), wavFile(1, 16, 44100, 400)));
  put("drum_kit", "stereo24", cat(cat(seed, text(json)), wavFile(2, 24, 48000, 300)));
}

void patternSeeds() {
  for (int format = 0; format < 2; ++format) {
    juce::MidiFile file;
    file.setTicksPerQuarterNote(96);
    for (int t = 0; t < format + 1; ++t) {
      juce::MidiMessageSequence track;
      for (int i = 0; i < 8; ++i) {
        // The cast selects the integer velocity overload rather than the float one. At 96 ticks
        // per quarter, 48 ticks put the notes an eighth apart, and a length of 20 ends each before
        // the next.
        track.addEvent(juce::MidiMessage::noteOn(10, 36 + 2 * i + t, uint8_t(90)), i * 48.0);
        track.addEvent(juce::MidiMessage::noteOff(10, 36 + 2 * i + t), i * 48.0 + 20);
      }
      track.updateMatchedPairs();
      file.addTrack(track);
    }
    juce::MemoryOutputStream out;
    file.writeTo(out, format);
    const auto* p = static_cast<const uint8_t*>(out.getData());
    // The shift binds before the OR, so the flags byte is 161: the target reads loop on and
    // velocity 80. Tempo 30 times 4 gives 120 bpm.
    put("pattern", "format" + std::to_string(format), cat({uint8_t(1 | 80 << 1), 30}, Bytes(p, p + out.getDataSize())));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds OUTDIR\n");
    return 2;
  }
  // Must be set before the seed functions run, since put builds its paths from it.
  g_out = argv[1];
  lzoSeeds();
  deviceSeeds();
  simSeeds();
  firmwareSeeds();
  namSeeds();
  wavSeeds();
  drumKitSeeds();
  patternSeeds();
  return 0;
}
