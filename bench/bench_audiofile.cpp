// convertSampleRate against libsoxr's own one-shot call doing the same work
// (70 s of stereo audio, very high quality), so the wrapper's overhead shows.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <vector>

#include "audiofile/RKSampleRate.h"

namespace {

// Times two routes through the same 70 s, two-channel resampling job, so that their x_realtime
// counters can be compared directly. Each benchmark builds its input once with the shared
// synthetic generator, then repeats copy, conversion and result allocation inside the timed loop.
// Both are registered with the same pair of rates in each direction, 44100 to 48000 and back.
constexpr int kSeconds = 70;

std::unique_ptr<juce::AudioBuffer<float>> stereo(int rate) {
  auto b = std::make_unique<juce::AudioBuffer<float>>(2, rate * kSeconds);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < b->getNumSamples(); ++i)
      b->setSample(c, i, static_cast<float>(0.5 * std::sin(0.0123 * i * (c + 1)) + 0.1 * std::sin(0.91 * i)));
  return b;
}

void BM_convertSampleRate(benchmark::State& state) {
  const auto from = static_cast<float>(state.range(0)), to = static_cast<float>(state.range(1));
  const auto source = stereo(static_cast<int>(from));
  for (auto _ : state) {
    // convertSampleRate takes ownership of its buffer, so every iteration needs a fresh copy. The
    // copy is timed, which is why the one-shot loop copies too.
    auto copy = std::make_unique<juce::AudioBuffer<float>>(*source);
    benchmark::DoNotOptimize(convertSampleRate(std::move(copy), from, to));
  }
  // The counter is multiplied by the iterations and divided by the measured time: an iteration of
  // 0.1 s reports 70 / 0.1 = 700.
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_soxr_oneshot(benchmark::State& state) {
  const double from = static_cast<double>(state.range(0)), to = static_cast<double>(state.range(1));
  const auto source = stereo(static_cast<int>(from));
  const std::size_t n = static_cast<std::size_t>(source->getNumSamples());
  // For 44100 to 48000, n = 3087000 gives m = 3360000 frames per channel.
  const std::size_t m = static_cast<std::size_t>(static_cast<double>(n) * to / from);
  // The _S formats are split channels, so soxr receives arrays of channel pointers instead of
  // interleaved samples.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ | SOXR_LINEAR_PHASE, 0);
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  for (auto _ : state) {
    // the same work the wrapper does: a copy of the input and a result buffer
    juce::AudioBuffer<float> copy(*source), out(2, static_cast<int>(m));
    const float* in[2] = {copy.getReadPointer(0), copy.getReadPointer(1)};
    float* o[2] = {out.getWritePointer(0), out.getWritePointer(1)};
    std::size_t done = 0;
    soxr_oneshot(from, to, 2, in, n, nullptr, o, m, &done, &io, &q, &rt);
    benchmark::DoNotOptimize(done);
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_convertSampleRate)->Args({44100, 48000})->Args({48000, 44100})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_soxr_oneshot)->Args({44100, 48000})->Args({48000, 44100})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
