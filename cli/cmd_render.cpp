// tonelink render: plays a WAV file through a model file at the model's rate,
// or through a clone record's chain at 44100 Hz as the device runs it.
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "audiofile/RKNormalWav.h"
#include "audiofile/RKSampleRate.h"
#include "cli/CliCommands.h"
#include "clone/chain/RKKPA.h"
#include "clone/convert/RKNamRender.h"

namespace tonelink::cli {
namespace {

// Compares without regard to case, so "Amp.CLO" counts as a record. The length test keeps the
// subtraction from wrapping on short names, and a bare ".clo" is not taken as one.
bool endsWithClo(const std::string& path) {
  return path.size() > 4 && juce::String(path.substr(path.size() - 4)).equalsIgnoreCase(".clo");
}

// IN (first channel, any rate) through the record's chain at 44100 Hz, into a
// mono 24-bit WAV file at 44100 Hz.
int renderRecord(const std::string& recordPath, const std::string& in, const std::string& out) {
  std::vector<char> bytes;
  std::string error;
  if (!readFile(recordPath, bytes, error)) return fail(error);
  tonelink::clone::CloneRecord record{};
  // The record is an array of fixed size, so the length must match exactly before the copy below;
  // a longer file would run past its end.
  if (bytes.size() != record.size()) return fail("'" + recordPath + "' is not a clone record (not 8840 bytes)");
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(record.data()));
  auto kpa = std::make_unique<RKKPA>();
  if (!kpa->loadRecord(record)) return fail("'" + recordPath + "' is not a valid clone record (header, CRC or values)");

  auto reader = tonelink::audiofile::openAudioReader(juce::File(juce::String::fromUTF8(in.c_str())));
  // The upper bound of 1 << 30 samples keeps the length within an int, which the buffer and the
  // reader take.
  if (reader == nullptr || reader->lengthInSamples <= 0 || reader->lengthInSamples > (1 << 30))
    return fail("cannot read '" + in + "' as audio");
  if (!tonelink::audiofile::supportedRate(reader->sampleRate))
    return fail(tonelink::audiofile::rateRefusal("'" + juce::String(in) + "' claims", reader->sampleRate).toStdString());
  // Never more samples than the file has bytes: the header may claim more.
  const int length = static_cast<int>(
      std::min<juce::int64>(reader->lengthInSamples, juce::File(juce::String::fromUTF8(in.c_str())).getSize()));
  auto buffer = std::make_unique<juce::AudioBuffer<float>>(1, length);
  // The two flags ask for the first channel and not the second, which gives the mono input.
  if (!reader->read(buffer.get(), 0, length, 0, true, false)) return fail("cannot read '" + in + "' as audio");
  // Checked before resampling and the chain, where one bad value could spread into the samples
  // after it. The result is the position of the first such value, or negative if there is none.
  if (const int bad = tonelink::audiofile::firstNonFinite(buffer->getReadPointer(0), length); bad >= 0)
    return fail(tonelink::audiofile::nonFiniteRefusal(juce::String::fromUTF8(in.c_str()), bad).toStdString());
  const auto rate = static_cast<float>(reader->sampleRate);
  // The rate is copied out above because the reader ends here; the input file is then no longer
  // held open while the output is written.
  reader.reset();
  if (rate != 44100.0f) buffer = convertSampleRate(std::move(buffer), rate, 44100.0f);
  // Works in place: the buffer holds the input before the call and the rendered sound after it,
  // and is then written out.
  kpa->runModel(buffer->getWritePointer(0), buffer->getNumSamples(), true, true);

  juce::String failure;
  if (!tonelink::audiofile::writeWavFile(juce::File(juce::String::fromUTF8(out.c_str())), *buffer, 44100.0, 24, &failure))
    return fail(failure.toStdString());
  say("rendered through the record at 44100 Hz into %s\n", out.c_str());
  return 0;
}

struct RenderOptions {
  std::string source, in, out;
};

int renderFile(const RenderOptions& o) {
  // Refused before the work rather than after it.
  if (juce::File(juce::String::fromUTF8(absoluteUtf8(o.out).c_str())).isDirectory())
    return fail("cannot write '" + o.out + "': it is a folder");
  // The name alone decides the path taken. A .clo file goes through the device's chain at 44100
  // Hz; anything else is handed on as a model, which sets its own rate.
  if (endsWithClo(o.source)) return renderRecord(o.source, o.in, o.out);
  const std::string model = absoluteUtf8(o.source), in = absoluteUtf8(o.in), out = absoluteUtf8(o.out);
  // Starts at a value no percentage has, so the first report is drawn even if it is 0.
  int shown = -1;
  juce::String failure;
  const int rate = tonelink::clone::renderModel(
      model, juce::String::fromUTF8(in.c_str()), juce::String::fromUTF8(out.c_str()),
      [&](int k, int n) {
        // k counts from 0, so the first of 4 steps shows 25 and the last shows 100. Repeated
        // percentages are skipped to avoid redrawing the same bar.
        const int percent = n > 0 ? (k + 1) * 100 / n : 100;
        if (percent == shown) return;
        shown = percent;
        // The bar has 40 cells, so 50 % draws 20 marks; the field width pads the rest with spaces.
        std::fprintf(stderr, "\r[%-40s] %3d%%", std::string(static_cast<std::size_t>(percent * 40 / 100), '#').c_str(), percent);
      },
      nullptr, nullptr, {}, &failure);
  // Ends the bar's line first, so that a failure message starts on a line of its own.
  std::fprintf(stderr, "\n");
  // Success is judged by this text being empty, not by the returned rate.
  if (failure.isNotEmpty()) return fail(failure.toStdString());
  say("rendered at %d Hz into %s\n", rate, o.out.c_str());
  return 0;
}

}  // namespace

void addRender(CLI::App& app) {
  // Kept alive by the callback, which reads the options after parsing is done. The three
  // positional arguments are filled in the order they are added below.
  auto o = std::make_shared<RenderOptions>();
  CLI::App* command = addCommand(
      app, "render",
      "play a WAV file through a neural amp model (at the model's rate) or a clone record's chain (at 44100 Hz)",
      [o] { return renderFile(*o); });
  command->add_option("MODEL", o->source, "a model file (.nam), or a clone record (.clo) to play as the device does")
      ->required();
  command->add_option("IN.wav", o->in, "the WAV file to play (first channel, any rate)")->required();
  command->add_option("OUT.wav", o->out, "the WAV file to write (mono, 24-bit)")->required();
}

}  // namespace tonelink::cli
