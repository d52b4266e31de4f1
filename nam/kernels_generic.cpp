// Inner loops for any x86-64 (SSE2) or other target: 4-float vectors, no FMA.
#define NAM_VW 4
#define NAM_FMA_VEC(a, b, c) ((c) + (a) * (b))
#include "nam/kernels_body.h"

namespace nam::kernels {

const Table& genericTable() {
  static constexpr Table table{Level::Generic, &dense<false>, &fastTanh, &skipSum, &lstm, nullptr};
  return table;
}

}  // namespace nam::kernels
