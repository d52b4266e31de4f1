// Inner loops for CPUs with AVX2 and FMA: 8-float vectors. This file alone is
// compiled with -mavx2 -mfma (see CMakeLists.txt); it is only called after
// kernels.cpp has checked the CPU. Contraction stays off, so FMA appears only
// in the fused table's loops.
// A universal macOS build compiles it for arm64 too, where it is empty.
#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>

#define NAM_VW 8
#define NAM_FMA_VEC(a, b, c) _mm256_fmadd_ps((a), (b), (c))
#define NAM_RCP_VEC(a) _mm256_rcp_ps(a)
#include "nam/kernels_body.h"

namespace nam::kernels {

const Table& avx2Table() {
  static constexpr Table table{Level::Avx2, &dense<false>, &fastTanh, &skipSum, &lstm, nullptr};
  return table;
}

const Table& avx2FmaTable() {
  static constexpr Table table{Level::Avx2Fma, &dense<true>, &fastTanhFused, &skipSum, &lstm, &tanhSkipMix};
  return table;
}

}  // namespace nam::kernels

#endif  // x86-64
