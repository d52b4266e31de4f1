#include "audiofile/RKNormalWav.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdio>
#include <cstring>

#include "audiofile/RKSampleRate.h"
#include "bridge/RKFileLog.h"

namespace tonelink::audiofile {
namespace {

juce::File fileFromUtf8(const char* path) {
  if (path == nullptr || path[0] == '\0') return {};
  const juce::String text = juce::String::fromUTF8(path);
  if (!juce::File::isAbsolutePath(text)) return {};
  return juce::File(text);
}

// The first channel of a WAV file at its own rate; null when it is not one.
std::unique_ptr<juce::AudioBuffer<float>> readFirstChannel(const juce::File& source, double& sourceRate) {
  auto stream = std::make_unique<juce::FileInputStream>(source);
  if (!stream->openedOk() || !chunksWithinReason(*stream)) return nullptr;
  juce::WavAudioFormat wav;
  std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(stream.release(), true));
  if (reader == nullptr || !readableFrames(*reader) || reader->sampleRate <= 0.0) return nullptr;
  // A header may claim more data than the file holds: never allocate past
  // what the file could contain (at least one byte per sample).
  const juce::int64 claimed = reader->lengthInSamples;
  const juce::int64 possible = std::min<juce::int64>(source.getSize(), std::numeric_limits<int>::max());
  const int samples = static_cast<int>(std::clamp<juce::int64>(claimed, 0, possible));
  auto buffer = std::make_unique<juce::AudioBuffer<float>>(1, samples);
  buffer->clear();
  if (samples > 0 && !reader->read(buffer.get(), 0, samples, 0, true, false)) return nullptr;
  sourceRate = reader->sampleRate;
  return buffer;
}

}  // namespace

bool readableFrames(const juce::AudioFormatReader& reader) {
  return reader.numChannels >= 1 && reader.numChannels <= kMaxReadableChannels && reader.bitsPerSample <= 32;
}

bool chunksWithinReason(juce::InputStream& in) {
  const juce::int64 start = in.getPosition(), total = in.getTotalLength();
  bool fits = true;
  char id[4] = {};
  if (total >= 12 && in.read(id, 4) == 4 && std::memcmp(id, "RIFF", 4) == 0 && in.setPosition(start + 12)) {
    for (;;) {
      const juce::int64 pos = in.getPosition(), left = total - pos - 8;
      if (left < 0) break;
      char type[4] = {};
      in.read(type, 4);
      const juce::int64 length = static_cast<juce::uint32>(in.readInt());
      if (length > left) {
        // The reader stops at the sample data; a longer claim there is a truncated recording.
        fits = std::memcmp(type, "data", 4) == 0 || length - left <= kMaxMissingChunkBytes;
        break;
      }
      if (!in.setPosition(pos + 8 + length + (length & 1))) break;
    }
  }
  in.setPosition(start);
  return fits;
}

juce::String normalWavName(double rate) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", rate);
  return juce::String(text) + ".wav";
}

bool writeNormalWav(const juce::File& source, const juce::File& destination, double rate) {
  double sourceRate = 0.0;
  auto input = readFirstChannel(source, sourceRate);
  if (input == nullptr) return false;
  auto converted = convertSampleRate(std::move(input), static_cast<float>(sourceRate), static_cast<float>(rate));

  if (destination.existsAsFile()) destination.deleteFile();
  (void)destination.create();
  auto out = std::make_unique<juce::FileOutputStream>(destination, 32768);
  if (!out->openedOk()) return false;
  juce::WavAudioFormat wav;
  std::unique_ptr<juce::AudioFormatWriter> writer(
      wav.createWriterFor(out.get(), rate, juce::AudioChannelSet::mono(), 24, {}, 0));
  if (writer == nullptr) return false;
  out.release();  // the writer owns the stream now
  const bool written = writer->writeFromAudioSampleBuffer(*converted, 0, converted->getNumSamples());
  writer.reset();  // completes the header and closes the file
  return written;
}

}  // namespace tonelink::audiofile

juce::String getConvertNormalWav(const char* path, double rate) {
  const juce::File source = tonelink::audiofile::fileFromUtf8(path);
  if (source == juce::File() || !source.existsAsFile() || rate <= 0.0) return {};
  const juce::File result(getCacheDicPath() + "/" + tonelink::audiofile::normalWavName(rate));
  return tonelink::audiofile::writeNormalWav(source, result, rate) ? result.getFullPathName() : juce::String();
}
