#include "audiofile/RKNormalWav.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <locale>
#include <new>
#include <sstream>
#include <vector>

#include "audiofile/RKSampleRate.h"
#include "bridge/RKAtomicFile.h"
#include "bridge/RKFileLog.h"

namespace tonelink::audiofile {
namespace {

juce::File fileFromUtf8(const char* path) {
  if (path == nullptr || path[0] == '\0') return {};
  const juce::String text = juce::String::fromUTF8(path);
  if (!juce::File::isAbsolutePath(text)) return {};
  return juce::File(text);
}

// A WAV stream whose chunks other than the audio ones read as "JUNK".
// The chunk walk is the one JUCE's WAV reader makes (RIFF size or RF64's
// "ds64" sizes bound it), so every chunk the reader would parse is covered;
// the sample data is never touched, so reads cost one check per call.
class AudioOnlyWavStream final : public juce::InputStream {
 public:
  static constexpr juce::uint16 kMaxExtensibleChannels = 128;

  explicit AudioOnlyWavStream(std::unique_ptr<juce::InputStream> in) : source(std::move(in)) {
    const juce::int64 start = source->getPosition();
    walkChunks();
    source->setPosition(start);
  }

  // False for a file JUCE's reader must not see: an RF64 data size so large
  // that its chunk-end arithmetic overflows, or an extensible format with
  // more channels than JUCE has channel types for.
  bool acceptable() const { return !refused; }

  juce::int64 getTotalLength() override { return source->getTotalLength(); }
  bool isExhausted() override { return source->isExhausted(); }
  juce::int64 getPosition() override { return source->getPosition(); }
  bool setPosition(juce::int64 position) override { return source->setPosition(position); }

  int read(void* destination, int bytes) override {
    const juce::int64 at = source->getPosition();
    const int got = source->read(destination, bytes);
    if (got <= 0 || masked.empty()) return got;
    auto* out = static_cast<char*>(destination);
    // Masks are ascending chunk-header positions; only those within reach of [at, at + got).
    for (auto m = std::lower_bound(masked.begin(), masked.end(), at - 3); m != masked.end() && *m < at + got; ++m)
      for (int k = 0; k < 4; ++k)
        if (*m + k >= at && *m + k < at + got) out[*m + k - at] = "JUNK"[k];
    return got;
  }

 private:
  static bool is(const char* id, const char* name) { return std::memcmp(id, name, 4) == 0; }

  // Chunk types JUCE's reader handles itself; on any other type with a zero
  // length it stops walking, so a zero-length chunk stays unmasked only when
  // the reader would walk on past it (empty metadata costs nothing).
  static bool knownToReader(const char* id) {
    for (const char* name : {"fmt ", "data", "bext", "smpl", "inst", "cue ", "axml", "LIST", "acid", "Trkn"})
      if (is(id, name)) return true;
    return false;
  }

  void walkChunks() {
    const juce::int64 total = source->getTotalLength();
    char id[4] = {};
    if (source->read(id, 4) != 4) return;
    const bool rf64 = is(id, "RF64");
    juce::uint64 end = 0;
    if (rf64) {
      source->skipNextBytes(4);
    } else if (is(id, "RIFF")) {
      end = static_cast<juce::uint32>(source->readInt());
      end += static_cast<juce::uint64>(source->getPosition());
    } else {
      return;
    }
    const juce::int64 startOfRiff = source->getPosition();
    if (source->read(id, 4) != 4 || !is(id, "WAVE")) return;
    juce::int64 dataLength = 0;
    if (rf64) {
      if (source->read(id, 4) != 4 || !is(id, "ds64")) return;
      const auto length = static_cast<juce::uint32>(source->readInt());
      if (length < 28) return;
      const juce::int64 chunkEnd = source->getPosition() + length + (length & 1);
      end = static_cast<juce::uint64>(source->readInt64()) + static_cast<juce::uint64>(startOfRiff);
      dataLength = source->readInt64();
      if (dataLength > (juce::int64{1} << 56)) {
        refused = true;
        return;
      }
      source->setPosition(chunkEnd);
    }
    juce::int64 pos = source->getPosition();
    while (static_cast<juce::uint64>(pos) < end && pos + 8 <= total && source->setPosition(pos)) {
      if (source->read(id, 4) != 4) break;
      const auto length = static_cast<juce::uint32>(source->readInt());
      juce::int64 chunkEnd = pos + 8 + length + (length & 1);
      if (is(id, "data")) {
        if (rf64 && dataLength > 0) chunkEnd = pos + 8 + dataLength + (dataLength & 1);
      } else if (is(id, "fmt ")) {
        // JUCE names an extensible file's channels beyond its mask by counting
        // up from its first discrete channel type; past 128 of them that is no
        // longer a value of the enumeration (undefined behaviour).
        const auto format = static_cast<juce::uint16>(source->readShort());
        const auto channels = static_cast<juce::uint16>(source->readShort());
        if (format == 0xFFFE && channels > kMaxExtensibleChannels) {
          refused = true;
          return;
        }
      } else {
        if (length > 0) masked.push_back(pos);
        else if (!knownToReader(id)) break;
      }
      pos = chunkEnd;
    }
  }

  std::unique_ptr<juce::InputStream> source;
  std::vector<juce::int64> masked;
  bool refused = false;
};

// The first channel of a WAV file at its own rate; null, with the reason,
// when it is not one this library takes.
std::unique_ptr<juce::AudioBuffer<float>> readFirstChannel(const juce::File& source, double& sourceRate,
                                                           juce::String& reason) {
  const juce::String name = "'" + source.getFullPathName() + "'";
  auto stream = std::make_unique<juce::FileInputStream>(source);
  if (!stream->openedOk()) {
    reason = "cannot read " + name + ": " + stream->getStatus().getErrorMessage();
    return nullptr;
  }
  auto reader = openWavReader(std::move(stream));
  if (reader == nullptr) {
    reason = name + " is not a WAV file this library reads";
    return nullptr;
  }
  if (!supportedRate(reader->sampleRate)) {
    reason = rateRefusal(name + " claims", reader->sampleRate);
    return nullptr;
  }
  // A header may claim more data than the file holds: never allocate past
  // what the file could contain (at least one byte per sample).
  const juce::int64 claimed = reader->lengthInSamples;
  const juce::int64 possible = std::min<juce::int64>(source.getSize(), std::numeric_limits<int>::max());
  const int samples = static_cast<int>(std::clamp<juce::int64>(claimed, 0, possible));
  auto buffer = tonelink::audiofile::newSignalBuffer(1, samples);
  if (samples > 0 && !reader->read(buffer.get(), 0, samples, 0, true, false)) {
    reason = "cannot read the samples of " + name;
    return nullptr;
  }
  const int bad = firstNonFinite(buffer->getReadPointer(0), samples);
  if (bad >= 0) {
    reason = nonFiniteRefusal(source.getFullPathName(), bad);
    return nullptr;
  }
  sourceRate = reader->sampleRate;
  return buffer;
}

}  // namespace

bool readableFrames(const juce::AudioFormatReader& reader) {
  return reader.numChannels >= 1 && reader.numChannels <= kMaxReadableChannels && reader.bitsPerSample <= 32;
}

std::unique_ptr<juce::AudioFormatReader> openWavReader(std::unique_ptr<juce::InputStream> in) {
  if (in == nullptr) return nullptr;
  auto masked = std::make_unique<AudioOnlyWavStream>(std::move(in));
  if (!masked->acceptable()) return nullptr;
  juce::WavAudioFormat wav;
  std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(masked.release(), true));
  if (reader == nullptr || !readableFrames(*reader)) return nullptr;
  return reader;
}

std::unique_ptr<juce::AudioFormatReader> openAudioReader(const juce::File& file) {
  auto stream = std::make_unique<juce::FileInputStream>(file);
  if (!stream->openedOk()) return nullptr;
  char id[4] = {};
  const bool riff = stream->read(id, 4) == 4 && (std::memcmp(id, "RIFF", 4) == 0 || std::memcmp(id, "RF64", 4) == 0);
  stream->setPosition(0);
  if (riff) return openWavReader(std::move(stream));
  stream.reset();
  juce::AudioFormatManager formats;
  formats.registerBasicFormats();
  std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
  if (reader == nullptr || !readableFrames(*reader)) return nullptr;
  return reader;
}

static bool writeNormalWavOrThrow(const juce::File& source, const juce::File& destination, double rate,
                                  juce::String& reason);

juce::String normalWavName(double rate) {
  // "%g" as the C locale writes it: snprintf would follow a host's LC_NUMERIC
  // ("22050,5.wav"), and macOS before 13.3 has no floating-point to_chars.
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::setprecision(6) << rate;
  return juce::String(text.str()) + ".wav";
}

bool supportedRate(double rate) { return rate >= kMinSampleRate && rate <= kMaxSampleRate; }

juce::String rateRefusal(const juce::String& what, double rate) {
  return what + " a sample rate of " + juce::String(rate) + " Hz; only " + juce::String(kMinSampleRate) + " to " +
         juce::String(kMaxSampleRate) + " Hz are taken";
}

int firstNonFinite(const float* samples, int count) {
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(samples[i])) return i;
  return -1;
}

juce::String nonFiniteRefusal(const juce::String& path, int index) {
  return "'" + path + "' holds a sample that is not a finite number (sample " + juce::String(index) + ")";
}

bool writeWavFile(const juce::File& target, const juce::AudioBuffer<float>& buffer, double rate, int bits,
                  juce::String* reason) {
  tonelink::bridge::AtomicFile file(target);
  auto stream = file.borrowedStream();
  juce::WavAudioFormat wav;
  const auto layout = juce::AudioChannelSet::canonicalChannelSet(buffer.getNumChannels());
  std::unique_ptr<juce::AudioFormatWriter> writer(
      stream != nullptr ? wav.createWriterFor(stream.get(), rate, layout, bits, {}, 0) : nullptr);
  bool ok = writer != nullptr;
  if (ok) {
    stream.release();  // the writer owns the borrowed stream now
    ok = writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
    writer.reset();  // writes the final header
  }
  ok = file.commit() && ok;
  if (!ok && reason != nullptr)
    *reason = file.failure().isNotEmpty() ? file.failure() : "cannot write '" + target.getFullPathName() + "'";
  return ok;
}

bool writeNormalWav(const juce::File& source, const juce::File& destination, double rate, juce::String* reason) {
  juce::String why;
  bool ok = false;
  // Bounded by the source's size, the rates allowed and the int sample
  // count, but a large file may still not fit: a refusal, not a crash of the host.
  try {
    ok = writeNormalWavOrThrow(source, destination, rate, why);
  } catch (const std::bad_alloc&) {
    why = "not enough memory to convert '" + source.getFullPathName() + "' to " + juce::String(rate) + " Hz";
  }
  if (!ok && reason != nullptr) *reason = why;
  return ok;
}

static bool writeNormalWavOrThrow(const juce::File& source, const juce::File& destination, double rate,
                                  juce::String& reason) {
  if (!supportedRate(rate)) {
    reason = rateRefusal("cannot convert to", rate);
    return false;
  }
  double sourceRate = 0.0;
  auto input = readFirstChannel(source, sourceRate, reason);
  if (input == nullptr) return false;
  // No buffer holds a result longer than an int counts.
  if (convertedLength(input->getNumSamples(), static_cast<float>(sourceRate), static_cast<float>(rate)) < 0) {
    reason = "'" + source.getFullPathName() + "' is too long to convert to " + juce::String(rate) + " Hz";
    return false;
  }
  auto converted = convertSampleRate(std::move(input), static_cast<float>(sourceRate), static_cast<float>(rate));
  return writeWavFile(destination, *converted, rate, 24, &reason);
}

}  // namespace tonelink::audiofile

juce::String getConvertNormalWav(const char* path, double rate, juce::String* reason) {
  const juce::File source = tonelink::audiofile::fileFromUtf8(path);
  if (source == juce::File() || !source.existsAsFile()) {
    if (reason != nullptr) *reason = "'" + juce::String::fromUTF8(path != nullptr ? path : "") + "' is not a file";
    return {};
  }
  const juce::File result(getCacheDicPath() + "/" + tonelink::audiofile::normalWavName(rate));
  return tonelink::audiofile::writeNormalWav(source, result, rate, reason) ? result.getFullPathName() : juce::String();
}
