// 70 s of audio through the model kit, as the host renders it: fast tanh,
// Reset(rate, 1024), 1024-frame blocks, one thread. The input is the
// reference set's 1 s noise segment repeated, at the model's rate. Each
// model runs on every kernel level this CPU offers, side by side (avx2 is
// the previous default, kept as the baseline). On a shared machine compare
// the min rows: the mean carries whatever else ran meanwhile.
//   bench_nam --benchmark_filter=wavenet_standard/
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nam/kernels.h"
#include "nam/nam.h"

namespace {

constexpr int kSeconds = 70;
constexpr int kBlock = 1024;

const std::filesystem::path kFixtures = std::filesystem::path(TONELINK_SHARED_DIR) / "fixtures" / "nam";

std::vector<float> noiseInput(int rate) {
  std::vector<float> file(static_cast<std::size_t>(rate) * 3);
  std::ifstream in(kFixtures / "reference" / (rate == 44100 ? "input_44k.f32" : "input_48k.f32"), std::ios::binary);
  in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size() * sizeof(float)));
  if (static_cast<std::size_t>(in.gcount()) != file.size() * sizeof(float)) return {};
  const std::size_t second = static_cast<std::size_t>(rate);
  std::vector<float> out(second * kSeconds);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = file[second + i % second];
  return out;
}

void BM_render70s(benchmark::State& state, const std::string& model, nam::kernels::Level level) {
  if (!nam::kernels::setLevel(level)) return state.SkipWithError("CPU lacks these instructions");
  nam::activations::Activation::enable_fast_tanh();
  std::unique_ptr<nam::DSP> dsp;
  try {
    dsp = nam::get_dsp((kFixtures / (model + ".nam")).string());
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  const double expected = dsp->GetExpectedSampleRate();
  const int rate = expected > 0 ? static_cast<int>(expected) : 48000;
  std::vector<float> input = noiseInput(rate), output(input.size());
  if (input.empty()) return state.SkipWithError("reference input missing");
  dsp->Reset(rate, kBlock);
  for (auto _ : state) {
    for (std::size_t pos = 0; pos + kBlock <= input.size(); pos += kBlock)
      dsp->process(input.data() + pos, output.data() + pos, kBlock);
    benchmark::DoNotOptimize(output.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void registerAll() {
  using nam::kernels::Level;
  for (const char* model : {"wavenet_standard", "wavenet_standard_hg", "lstm_3x8", "convnet_bn_relu"})
    for (Level level : nam::kernels::kLevels) {
      if (!nam::kernels::supported(level)) continue;
      benchmark::RegisterBenchmark((std::string(model) + "/" + nam::kernels::name(level)).c_str(), BM_render70s,
                                   std::string(model), level)
          ->Unit(benchmark::kSecond)
          ->Iterations(1)
          ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
          ->ReportAggregatesOnly(true);
    }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  // Five rounds with the levels interleaved, so that a neighbour's load
  // spreads over all of them; flags given on the command line still win.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {repetitions, interleave});
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
