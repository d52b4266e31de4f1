// WAV normalisation of arbitrary bytes as a WAV file, to a rate the input picks.
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>

#include "audiofile/RKNormalWav.h"
#include "fuzz/FuzzSupport.h"

using namespace tonelink::fuzz;

namespace {

// Normalisation has no length limit: a source claiming a rate of a few hertz
// asks for a result of gigabytes, which is what the library should write but
// more than a fuzz run's memory holds. And at large up-ratios soxr grows its
// buffers step by step, which ASan's always-copying realloc makes quadratic:
// 300 samples at 45 Hz take milliseconds natively, seconds here. Inputs past
// either bound are skipped; the refusal of lengths past an int is a unit test.
constexpr double kMostResultSamples = 64.0 * 1024 * 1024;
constexpr double kMostUpRatio = 32.0;

bool resultFitsTheRun(const std::filesystem::path& source, double rate) {
  auto reader = tonelink::audiofile::openWavReader(
      std::make_unique<juce::FileInputStream>(juce::File(juce::String(source.string()))));
  if (reader == nullptr || !(reader->sampleRate > 0.0)) return true;  // refused anyway
  const double samples = static_cast<double>(
      std::clamp<juce::int64>(reader->lengthInSamples, 0, static_cast<juce::int64>(std::filesystem::file_size(source))));
  return rate / reader->sampleRate <= kMostUpRatio && samples * rate / reader->sampleRate <= kMostResultSamples;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const double rates[] = {44100.0, 48000.0, 22050.0, 8000.0};
  const double rate = rates[data[0] % 4];
  const auto source = writeScratch("source.wav", data + 1, size - 1);
  if (!resultFitsTheRun(source, rate)) return 0;
  const juce::File dest(juce::String((scratchDir() / "normal.wav").string()));
  tonelink::audiofile::writeNormalWav(juce::File(juce::String(source.string())), dest, rate);
  return 0;
}
