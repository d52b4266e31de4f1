// The whole conversion as a job runs it: render the 71 s stimulus through a
// model, resample it to the model's rate, fit, and build the record. Counters
// split the time into rendering and everything else (the goal: the rest takes
// at most 30 % of the rendering) and give the process's peak memory. The
// matched captures run the same conversion with the matched fit and report
// its added time (goal: at most 20 s for wavenet_standard on two cores; peak
// memory under 300 MB). Run each capture in its own process for its peak:
//   bench_convert --benchmark_filter=wavenet_standard
//   bench_convert --benchmark_filter=matched/wavenet_standard
// BM_matchedAgainstExact converts one model both ways in one process, by
// turns (three rounds), and reports the fastest of each, their ratio (goal: the
// matched conversion at most twice the device-exact one), the peak memory of
// each conversion on its own (Linux: the process's peak is reset before each)
// and both records' ESR on the built-in held-out phrase against the model:
//   bench_convert --benchmark_filter=matchedAgainstExact
// BM_convertCores runs the device-exact conversion of wavenet_standard the
// old way (one thread, AVX2 kernels: the baseline), on one thread at this
// CPU's kernel level, and on both cores, in one process, so the ratios hold
// on a noisy machine:
//   bench_convert --benchmark_filter=convertCores --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#if defined(__unix__)
#include <sys/resource.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "clone/convert/RKDemoModel.h"
#include "clone/convert/RKNamConvert.h"
#include "clone/stimulus/RKFidelity.h"
#include "clone/stimulus/RKTestSignal.h"
#include "clone/RKThreads.h"
#include "nam/kernels.h"

namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
  const auto s = p.u8string();
  return std::string(s.begin(), s.end());
}
juce::String text(const fs::path& p) { return juce::String::fromUTF8(utf8(p).c_str()); }

const fs::path& workDir() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / "tonelink-bench-convert";
    fs::create_directories(d);
    tonelink::clone::writeTestSignal(juce::File(text(d / "signal.wav")));
    tonelink::clone::writeDemoModel(juce::File(text(d / "demo.nam")));
    return d;
  }();
  return dir;
}

double peakMegabytes() {
#if defined(__unix__)
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
#else
  return 0.0;
#endif
}

// The peak resident memory since the last resetPeak(), in MB (Linux: the
// kernel's high-water mark, which clear_refs resets); 0 where not available.
// Freed heap goes back to the system first, so the previous conversion's
// leftovers do not count.
bool resetPeak() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  std::ofstream clear("/proc/self/clear_refs");
  return static_cast<bool>(clear << "5" << std::flush);
}
double peakSinceReset() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kb = 0.0;
      status >> kb;
      return kb / 1024.0;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0.0;
}

void BM_matchedAgainstExact(benchmark::State& state, fs::path model) {
  using tonelink::clone::FitMode;
  const fs::path dir = workDir();
  if (!fs::exists(model)) return state.SkipWithError("model file missing (the shared fixtures sit beside the checkout)");
  constexpr int kRounds = 3;
  double best[2] = {1e300, 1e300}, peak[2] = {0.0, 0.0};
  bool peaks = true;
  std::unique_ptr<tonelink::clone::CloneRecord> records[2];
  double rate = 0.0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round)
      for (int m = 0; m < 2; ++m) {
        peaks = resetPeak() && peaks;
        const auto start = std::chrono::steady_clock::now();
        auto job = tonelink::clone::convertModel(text(dir / "signal.wav"), text(dir / "response.wav"), utf8(model), {},
                                                 nullptr, m == 0 ? FitMode::DeviceExact : FitMode::Matched);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (job.record == nullptr) return state.SkipWithError(job.failure.toRawUTF8());
        best[m] = std::min(best[m], seconds);
        peak[m] = std::max(peak[m], peakSinceReset());
        records[m] = std::move(job.record);
        rate = job.rate;
      }
  }
  state.counters["exact_s"] = best[0];
  state.counters["matched_s"] = best[1];
  state.counters["matched_over_exact"] = best[1] / best[0];
  if (peaks) {
    state.counters["exact_peak_MB"] = peak[0];
    state.counters["matched_peak_MB"] = peak[1];
  }
  // Both records as the device plays them, against the model, on the built-in phrase.
  const std::vector<float> held = tonelink::clone::makeHeldOutSignal();
  const std::vector<float> response = tonelink::clone::renderResponseAt44100(utf8(model), held, static_cast<float>(rate));
  state.counters["heldout_esr_exact"] = tonelink::clone::measureRecord(*records[0], held, response).esr;
  state.counters["heldout_esr_matched"] = tonelink::clone::measureRecord(*records[1], held, response).esr;
}

void BM_convert(benchmark::State& state, fs::path model, tonelink::clone::FitMode mode) {
  const fs::path dir = workDir();
  if (!fs::exists(model)) return state.SkipWithError("model file missing (the shared fixtures sit beside the checkout)");
  double render = 0.0, fit = 0.0, match = 0.0, exactEsr = 0.0, matchedEsr = 0.0;
  for (auto _ : state) {
    auto job = tonelink::clone::convertModel(text(dir / "signal.wav"), text(dir / "response.wav"), utf8(model), {},
                                             nullptr, mode);
    if (job.record == nullptr) return state.SkipWithError(job.failure.toRawUTF8());
    render += job.renderSeconds;
    fit += job.fitSeconds;
    match += job.matchSeconds;
    exactEsr += job.analysis->matched.exactRecordEsr;
    matchedEsr += job.analysis->matched.matchedRecordEsr;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["render_s"] = render / n;
  state.counters["rest_s"] = fit / n;
  state.counters["rest_over_render"] = fit / render;
  state.counters["peak_MB"] = peakMegabytes();
  if (mode == tonelink::clone::FitMode::Matched) {
    state.counters["matched_added_s"] = match / n;
    state.counters["slice_esr_exact"] = exactEsr / n;  // held-out strings of the stimulus, through each record
    state.counters["slice_esr_matched"] = matchedEsr / n;
  }
}

const fs::path kFixtures = fs::path(TONELINK_SHARED_DIR) / "fixtures" / "nam";

// Args: the thread limit (1: one thread, 0: both cores) and the model kit's
// level (-1: this CPU's default). Wall time.
void BM_convertCores(benchmark::State& state) {
  const fs::path dir = workDir(), model = kFixtures / "wavenet_standard.nam";
  if (!fs::exists(model)) return state.SkipWithError("model file missing (the shared fixtures sit beside the checkout)");
  static const nam::kernels::Level defaultLevel = nam::kernels::level();
  const auto level = state.range(1) < 0 ? defaultLevel : static_cast<nam::kernels::Level>(state.range(1));
  if (!nam::kernels::setLevel(level)) return state.SkipWithError("CPU lacks these instructions");
  const std::atomic<int> threads{static_cast<int>(state.range(0))};
  double render = 0.0;
  for (auto _ : state) {
    auto job = tonelink::clone::convertModel(text(dir / "signal.wav"), text(dir / "response.wav"), utf8(model), {},
                                             nullptr, {tonelink::clone::FitMode::DeviceExact, 0, &threads});
    if (job.record == nullptr) return state.SkipWithError(job.failure.toRawUTF8());
    render += job.renderSeconds;
  }
  nam::kernels::setLevel(defaultLevel);
  state.counters["render_s"] = render / static_cast<double>(state.iterations());
}
// The code path before two-core conversions and AVX-512 (one thread, AVX2
// kernels) as the baseline, then one thread at this CPU's level, then both cores.
BENCHMARK(BM_convertCores)
    ->Args({1, static_cast<int64_t>(nam::kernels::Level::Avx2)})
    ->Args({1, -1})
    ->Args({0, -1})
    ->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();

using tonelink::clone::FitMode;
BENCHMARK_CAPTURE(BM_matchedAgainstExact, wavenet_standard, kFixtures / "wavenet_standard.nam")
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_matchedAgainstExact, wavenet_standard_hg, kFixtures / "wavenet_standard_hg.nam")
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_convert, wavenet_standard, kFixtures / "wavenet_standard.nam", FitMode::DeviceExact)
    ->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_convert, demo_model, workDir() / "demo.nam", FitMode::DeviceExact)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_convert, matched/wavenet_standard, kFixtures / "wavenet_standard.nam", FitMode::Matched)
    ->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_convert, matched/demo_model, workDir() / "demo.nam", FitMode::Matched)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
