// Inner loops for CPUs with AVX-512 (F, DQ, VL) and FMA: 16-float vectors. This
// file alone is compiled with -mavx512f -mavx512dq -mavx512vl -mfma (see
// CMakeLists.txt); it is only called after kernels.cpp has checked the CPU and
// the OS. Contraction stays off, so FMA appears only in the fused table's loops.
//
// The 32 vector registers hold a tile of 8 output rows by 3 vectors of frames,
// so each input vector loaded feeds 8 rows instead of 4. The LSTM's gate
// blocks are 8 rows, too narrow for these vectors: it keeps the AVX2 loop,
// which every CPU with AVX-512 can run.
#include <immintrin.h>

#define NAM_VW 16
#define NAM_TILE_ROWS 8
#define NAM_TILE_VECS 3
#define NAM_FMA_VEC(a, b, c) _mm512_fmadd_ps((a), (b), (c))
#define NAM_RCP_VEC(a) _mm512_mask_rcp14_ps((a), 0xffff, (a))
#include "nam/kernels_body.h"

namespace nam::kernels {

const Table& avx512Table() {
  static const Table table{Level::Avx512, &dense<false>, &fastTanh, &skipSum, avx2Table().lstm, nullptr};
  return table;
}

const Table& avx512FmaTable() {
  static const Table table{Level::Avx512Fma, &dense<true>, &fastTanhFused, &skipSum, avx2FmaTable().lstm, &tanhSkipMix};
  return table;
}

}  // namespace nam::kernels
