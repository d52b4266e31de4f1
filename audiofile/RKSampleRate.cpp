#include "audiofile/RKSampleRate.h"

#include <soxr.h>

#include <algorithm>
#include <vector>

namespace tonelink::audiofile {

int convertedLength(int inputSamples, float fromRate, float toRate) {
  const float m = static_cast<float>(inputSamples) * toRate / fromRate;
  // 2^31 is exact in float; at or past it the truncation is undefined.
  if (!(m < 2147483648.0f)) return -1;
  return m > 0.0f ? static_cast<int>(m) : 0;
}

}  // namespace tonelink::audiofile

std::unique_ptr<juce::AudioBuffer<float>> convertSampleRate(std::unique_ptr<juce::AudioBuffer<float>> buffer,
                                                            float fromRate, float toRate) {
  const int channels = buffer != nullptr ? buffer->getNumChannels() : 0;
  const int n = buffer != nullptr ? buffer->getNumSamples() : 0;
  const int m = (fromRate > 0.0f && toRate > 0.0f) ? std::max(0, tonelink::audiofile::convertedLength(n, fromRate, toRate)) : 0;
  auto result = std::make_unique<juce::AudioBuffer<float>>(channels, m);
  result->clear();
  if (m == 0 || channels == 0) return result;

  if (fromRate == toRate) {
    for (int c = 0; c < channels; ++c) result->copyFrom(c, 0, *buffer, c, 0, std::min(m, n));
    return result;
  }

  std::vector<const float*> in(static_cast<std::size_t>(channels));
  std::vector<float*> out(static_cast<std::size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    in[static_cast<std::size_t>(c)] = buffer->getReadPointer(c);
    out[static_cast<std::size_t>(c)] = result->getWritePointer(c);
  }
  // One call over the whole signal: soxr flushes its filter at the end, so
  // the tail is the signal's own decay; samples past M are discarded.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ | SOXR_LINEAR_PHASE, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  std::size_t done = 0;
  const soxr_error_t error = soxr_oneshot(fromRate, toRate, static_cast<unsigned>(channels), in.data(),
                                          static_cast<std::size_t>(n), nullptr, out.data(),
                                          static_cast<std::size_t>(m), &done, &io, &quality, &runtime);
  if (error != nullptr) result->clear();  // cannot happen for positive rates; silence rather than garbage
  return result;
}
