// The compression exports next to raw liblzo2 on the same inputs.
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>

#include <vector>

#include "tonelink.h"

namespace {

// Compares the library's compress call with plain LZO1X-1 on identical, highly repetitive bytes,
// and times decompression separately. The generator repeats a 22-character phrase and shifts its
// characters by 0 to 4, moving on every 512 bytes: byte 512 is phrase character 6, 'n', plus 1,
// giving 'o'. Throughput counts uncompressed bytes in all three benchmarks.
std::vector<char> input(std::size_t n) {
  std::vector<char> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = "tonelink queue frames "[i % 22] + static_cast<char>((i / 512) % 5);
  return v;
}

void BM_toolStartCompress(benchmark::State& state) {
  const auto in = input(static_cast<std::size_t>(state.range(0)));
  std::vector<char> out(50000);
  for (auto _ : state) benchmark::DoNotOptimize(toolStartCompress(in.data(), static_cast<int>(in.size()), out.data()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_lzo1x_1_compress(benchmark::State& state) {
  const auto in = input(static_cast<std::size_t>(state.range(0)));
  // Worst-case LZO expansion: 46996 input bytes need 46996 + 2937 + 67 = 50000, the fixed buffer
  // size used in the other benchmarks.
  std::vector<unsigned char> out(in.size() + in.size() / 16 + 67);
  std::vector<lzo_align_t> wrk(LZO1X_1_MEM_COMPRESS / sizeof(lzo_align_t) + 1);
  (void)lzo_init();
  for (auto _ : state) {
    // The call overwrites n with the compressed length, so it is set again each time.
    lzo_uint n = out.size();
    benchmark::DoNotOptimize(lzo1x_1_compress(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data(), &n, wrk.data()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_toolStartDecompress(benchmark::State& state) {
  const auto in = input(static_cast<std::size_t>(state.range(0)));
  std::vector<char> packed(50000), out(50000);
  // Packed once before the loop, so compression isn't timed.
  const int n = toolStartCompress(in.data(), static_cast<int>(in.size()), packed.data());
  for (auto _ : state) benchmark::DoNotOptimize(toolStartDecompress(packed.data(), n, out.data()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_toolStartCompress)->Arg(4845)->Arg(46996);
BENCHMARK(BM_lzo1x_1_compress)->Arg(4845)->Arg(46996);
BENCHMARK(BM_toolStartDecompress)->Arg(4845)->Arg(46996);
BENCHMARK_MAIN();
