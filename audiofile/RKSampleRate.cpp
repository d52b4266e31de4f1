#include "audiofile/RKSampleRate.h"

#include <soxr.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tonelink::audiofile {

void preferHugePages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1), last = (begin + bytes) & ~(kHuge - 1);
  // Advice only: where the kernel has no huge pages to give, nothing changes.
  if (data != nullptr && last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

std::unique_ptr<juce::AudioBuffer<float>> newSignalBuffer(int channels, int samples) {
  auto buffer = std::make_unique<juce::AudioBuffer<float>>(channels, samples);
  if (channels > 0 && samples > 0)  // one block: the channels follow each other
    preferHugePages(buffer->getWritePointer(0), sizeof(float) * static_cast<std::size_t>(channels) * static_cast<std::size_t>(samples));
  buffer->clear();
  return buffer;
}

std::vector<float> newSignal(std::size_t samples) {
  std::vector<float> v;
  v.reserve(samples);
  preferHugePages(v.data(), samples * sizeof(float));
  v.resize(samples, 0.0f);
  return v;
}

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
  auto result = tonelink::audiofile::newSignalBuffer(channels, m);
  if (m == 0 || channels == 0) return result;

  if (fromRate == toRate) {
    for (int c = 0; c < channels; ++c) result->copyFrom(c, 0, *buffer, c, 0, std::min(m, n));
    return result;
  }

  // Fed in blocks and flushed at the end, so the tail is the signal's own
  // decay; samples past M are discarded. Handing soxr the whole signal at once
  // makes it keep (and, as it consumes it, move down) one FIFO of all of it.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ | SOXR_LINEAR_PHASE, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(fromRate, toRate, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
  if (error != nullptr) {  // cannot happen for positive rates; silence rather than garbage
    soxr_delete(resampler);
    return result;
  }
  constexpr std::size_t kBlock = 1 << 15;
  std::vector<const float*> in(static_cast<std::size_t>(channels));
  std::vector<float*> out(static_cast<std::size_t>(channels));
  std::size_t read = 0, written = 0;
  const auto total = static_cast<std::size_t>(n), wanted = static_cast<std::size_t>(m);
  while (written < wanted) {
    const bool flushing = read >= total;
    for (int c = 0; c < channels; ++c) {
      in[static_cast<std::size_t>(c)] = buffer->getReadPointer(c) + read;
      out[static_cast<std::size_t>(c)] = result->getWritePointer(c) + written;
    }
    std::size_t used = 0, made = 0;
    error = soxr_process(resampler, flushing ? nullptr : in.data(), flushing ? 0 : std::min(kBlock, total - read), &used,
                         out.data(), wanted - written, &made);
    if (error != nullptr || (!flushing && used == 0 && made == 0)) break;  // soxr takes every block it is given
    read += used;
    written += made;
    if (flushing && made == 0) break;  // drained
  }
  soxr_delete(resampler);
  if (error != nullptr) result->clear();
  return result;
}
