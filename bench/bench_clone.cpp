// Clone numerics: the minimum-phase design (FFT against the direct sums it
// replaces), the partitioned convolver (against direct convolution) and the
// model run, reported as "x real time" where a signal is processed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "clone/chain/RKConvolver.h"
#include "clone/chain/RKKPA.h"

namespace {

// Measures the numeric parts of a clone on repeatable noise and sets two of them beside slower
// direct computations. Filter design is timed by itself, while convolution and the model run
// report seconds of audio processed per second. Inputs are built before each timed loop. The
// in-place processors get their work buffer refilled from the untouched signal on each pass, so
// that copy is part of their time.
constexpr int kRate = 48000;

std::vector<float> noise(std::size_t n, uint32_t seed, float amplitude) {
  // A fixed seed yields the same sequence on each run of a build, so timing differences don't come
  // from different data.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amplitude, amplitude);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

std::vector<float> magnitudes(int nMag) {
  auto mag = noise(static_cast<std::size_t>(nMag), 1, 1.0f);
  // Maps the noise to roughly 0.05 to 4.05. The floor keeps each magnitude above zero, as a
  // cepstral design takes logarithms.
  for (auto& v : mag) v = 0.05f + 4.0f * std::fabs(v);
  return mag;
}

void BM_minPhaseIR(benchmark::State& state) {
  const int nMag = static_cast<int>(state.range(0)), nOut = static_cast<int>(state.range(1));
  const auto mag = magnitudes(nMag);
  std::vector<float> out(static_cast<std::size_t>(nOut));
  for (auto _ : state) {
    tonelink::clone::minPhaseIR(mag.data(), nMag, nOut, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

// The cepstral design's three N-point complex transforms as direct sums over
// the sine/cosine table: the cost the FFT version removes.
void BM_minPhaseDirectSums(benchmark::State& state) {
  // nMag bins run from DC to Nyquist inclusive, so the full circle has 2 * nMag - 2 points: 128
  // bins give 254, 1025 give 2048.
  const int nMag = static_cast<int>(state.range(0)), N = 2 * nMag - 2;
  const auto mag = magnitudes(nMag);
  std::vector<float> sinT(static_cast<std::size_t>(N)), cosT(sinT.size()), re(sinT.size()), im(sinT.size());
  tonelink::clone::computeSinCosTable(N, sinT.data(), cosT.data());
  for (auto _ : state) {
    // The passes repeat identical sums. Only the cost of three transforms matters here; no impulse
    // response is produced.
    for (int pass = 0; pass < 3; ++pass)
      for (int q = 0; q < N; ++q) {
        float r = 0.0f, i = 0.0f;
        for (int j = 0; j < N; ++j) {
          // Sine and cosine repeat every N steps, so reducing j * q modulo N lets one table of N
          // entries serve each frequency.
          const int k = static_cast<int>((static_cast<long>(j) * q) % N);
          // Mirrors the upper half onto the given bins. With nMag = 128 and N = 254, j = 128 reads
          // bin 126 and j = 253 reads bin 1.
          const float v = mag[static_cast<std::size_t>(j < nMag ? j : N - j)];
          r += v * cosT[static_cast<std::size_t>(k)], i += v * sinT[static_cast<std::size_t>(k)];
        }
        re[static_cast<std::size_t>(q)] = r, im[static_cast<std::size_t>(q)] = i;
      }
    benchmark::DoNotOptimize(re.data());
    benchmark::DoNotOptimize(im.data());
  }
}

void BM_convolver(benchmark::State& state) {
  const int taps = static_cast<int>(state.range(0));
  const auto ir = noise(static_cast<std::size_t>(taps), 2, 0.1f);
  const auto signal = noise(20 * kRate, 3, 0.5f);
  auto conv = std::make_unique<ir_instance_f32>();
  float scratch[64];
  std::vector<float> work(signal.size());
  for (auto _ : state) {
    work = signal;
    // Setup is inside the loop, so the reported speed includes preparing the impulse response as
    // well as filtering.
    convolverInit(conv.get(), ir.data(), taps);
    tonelink::clone::convolverProcessSignal(conv.get(), scratch, work.data(), static_cast<int>(work.size()));
    benchmark::DoNotOptimize(work.data());
  }
  convolverFree(conv.get());
  state.counters["x_realtime"] = benchmark::Counter(20.0, benchmark::Counter::kIsIterationInvariantRate);
}

// Baseline: time-domain convolution over 1 s (scaled to the same counter).
void BM_directConvolution(benchmark::State& state) {
  const int taps = static_cast<int>(state.range(0));
  const auto ir = noise(static_cast<std::size_t>(taps), 2, 0.1f);
  const auto signal = noise(kRate, 3, 0.5f);
  std::vector<float> out(signal.size());
  for (auto _ : state) {
    for (std::size_t t = 0; t < signal.size(); ++t) {
      float acc = 0.0f;
      // The k <= t bound treats samples before the start as silence and keeps t - k from wrapping
      // below zero. With 128 taps, t = 0 uses one tap and t = 127 is the first to use them all.
      for (std::size_t k = 0; k < static_cast<std::size_t>(taps) && k <= t; ++k) acc += ir[k] * signal[t - k];
      out[t] = acc;
    }
    benchmark::DoNotOptimize(out.data());
  }
  // One second is processed per iteration here against 20 in BM_convolver; each counter uses its
  // own duration, so the rates compare directly.
  state.counters["x_realtime"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_modelRun(benchmark::State& state) {
  const bool withEqs = state.range(0) != 0;
  RKKPA kpa;
  kpa.init(static_cast<float>(kRate));
  kpa.shaper[0] = 0.8f, kpa.shaper[1] = 0.6f, kpa.shaper[2] = 3.0f, kpa.shaper[3] = 2.0f;
  const auto signal = noise(20 * kRate, 4, 0.7f);
  std::vector<float> work(signal.size());
  for (auto _ : state) {
    work = signal;
    kpa.runModel(work.data(), static_cast<int>(work.size()), withEqs, withEqs);
    benchmark::DoNotOptimize(work.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(20.0, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// The sizes 128 and 1025 have direct-sum counterparts below, but these rows are in microseconds
// and those in milliseconds.
BENCHMARK(BM_minPhaseIR)->Args({128, 128})->Args({256, 256})->Args({1025, 2048})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_minPhaseDirectSums)->Arg(128)->Arg(1025)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_convolver)->Arg(50)->Arg(128)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_directConvolution)->Arg(128)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_modelRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
