// The inner loops, written once with GCC vector types and compiled once per
// instruction set (kernels_generic.cpp, kernels_avx2.cpp, kernels_avx512.cpp).
// Everything here has internal linkage and uses no library templates, so code
// built for AVX2 or AVX-512 can never be picked by the linker for a caller
// built for the baseline.
//
// Before including, define NAM_VW (floats per vector) and NAM_FMA_VEC(a, b, c)
// (a*b+c fused, only used when the FMA table is built); for an FMA table also
// NAM_RCP_VEC(a) (a reciprocal estimate), which builds the fused levels' own
// loops; optionally NAM_TILE_ROWS and NAM_TILE_VECS (the dense product's
// register tile, sized to the register file). The LSTM loop is only built for vectors of at most 8
// floats: its gate blocks are padded to 8 rows.
#ifndef NAM_VW
#error "define NAM_VW before including kernels_body.h"
#endif
#ifndef NAM_TILE_ROWS
#define NAM_TILE_ROWS 4
#endif
#ifndef NAM_TILE_VECS
#define NAM_TILE_VECS 3
#endif

#include <math.h>

#include <cstddef>

#include "nam/kernels.h"

namespace {

using nam::kernels::Lstm;
using nam::kernels::LstmLayer;

typedef float vf __attribute__((vector_size(NAM_VW * 4)));
typedef float vfu __attribute__((vector_size(NAM_VW * 4), aligned(4)));
typedef int vi __attribute__((vector_size(NAM_VW * 4)));

constexpr int VW = NAM_VW;
// The dense product's tile: kTileRows rows of outputs times kTileVecs vectors
// of frames stay in registers while the inputs stream past.
constexpr int kTileVecs = NAM_TILE_VECS;
constexpr int kTileRows = NAM_TILE_ROWS;

// Fully unrolled before GCC splits an array of accumulators into registers;
// otherwise it keeps the array on the stack and copies it around the loop.
#define NAM_UNROLL _Pragma("GCC unroll 16")

inline vf ld(const float* p) { return *reinterpret_cast<const vfu*>(p); }
inline void st(float* p, vf v) { *reinterpret_cast<vfu*>(p) = v; }
// x - (+0) is x for every x, -0 included, so this is an exact broadcast.
inline vf splat(float a) { return a - vf{}; }
inline vf vabs(vf x) { return reinterpret_cast<vf>(reinterpret_cast<vi>(x) & 0x7fffffff); }

template <bool F>
inline vf madd(vf acc, vf w, vf x) {
  if constexpr (F) return NAM_FMA_VEC(w, x, acc);
  else return acc + w * x;
}
template <bool F>
inline float madd(float acc, float w, float x) {
  if constexpr (F) return __builtin_fmaf(w, x, acc);
  else return acc + w * x;
}

// ---------------------------------------------------------------------------
// Dense product over a list of input rows (see nam::kernels::Dense).

using nam::kernels::Dense;

// Rows [0, R) at frames [t, t + V*VW) (one frame when V == 0): starts from
// init (or zero), adds the columns [j0, j1) one by one, then post, stores to y.
template <int R, int V, bool F>
inline void tile(const float* a, int lda, int j0, int j1, const float* const* x, std::ptrdiff_t t, float* y,
                 std::ptrdiff_t ys, const float* init, const float* post, std::ptrdiff_t ps) {
  if constexpr (V == 0) {
    float acc[R];
    for (int r = 0; r < R; ++r) acc[r] = init != nullptr ? init[r * ys + t] : 0.0f;
    for (int j = j0; j < j1; ++j) {
      const float xv = x[j][t];
      for (int r = 0; r < R; ++r) acc[r] = madd<F>(acc[r], a[r * lda + j], xv);
    }
    for (int r = 0; r < R; ++r) y[r * ys + t] = post != nullptr ? post[r * ps + t] + acc[r] : acc[r];
  } else {
    vf acc[R][V];
    for (int r = 0; r < R; ++r)
      for (int v = 0; v < V; ++v) acc[r][v] = init != nullptr ? ld(init + r * ys + t + v * VW) : vf{};
    for (int j = j0; j < j1; ++j) {
      const float* xj = x[j] + t;
      vf xv[V];
      for (int v = 0; v < V; ++v) xv[v] = ld(xj + v * VW);
      for (int r = 0; r < R; ++r) {
        const vf w = splat(a[r * lda + j]);
        for (int v = 0; v < V; ++v) acc[r][v] = madd<F>(acc[r][v], w, xv[v]);
      }
    }
    for (int r = 0; r < R; ++r)
      for (int v = 0; v < V; ++v) {
        vf o = acc[r][v];
        if (post != nullptr) o = ld(post + r * ps + t + v * VW) + o;
        st(y + r * ys + t + v * VW, o);
      }
  }
}

// Rows [r, r + R) at one group of frames: each column group summed alone and
// added to y, then the remaining columns and add.
template <int R, int V, bool F>
inline void block(const Dense& d, int r, std::ptrdiff_t t) {
  const float* a = d.a + r * d.lda;
  float* y = d.y + r * d.yStride;
  const float* add = d.add != nullptr ? d.add + r * d.addStride : nullptr;
  // Fused levels already leave the reference's rounding: they sum every column
  // in one pass, without storing and reloading y between the groups.
  if constexpr (F) return tile<R, V, F>(a, d.lda, 0, d.cols, d.x, t, y, d.yStride, nullptr, add, d.addStride);
  int j = 0;
  for (int g = 0; g < d.groups; ++g, j += d.group)
    tile<R, V, F>(a, d.lda, j, j + d.group, d.x, t, y, d.yStride, nullptr, g == 0 ? nullptr : y, d.yStride);
  if (j < d.cols || add != nullptr || d.groups == 0)
    tile<R, V, F>(a, d.lda, j, d.cols, d.x, t, y, d.yStride, d.groups > 0 ? y : nullptr, add, d.addStride);
}

// The rows left over after the whole tiles, in one shorter tile.
template <int R, int V, bool F>
inline void rest(const Dense& d, int r, std::ptrdiff_t t) {
  if constexpr (R > 0) {
    if (d.rows - r == R) return block<R, V, F>(d, r, t);
    rest<R - 1, V, F>(d, r, t);
  }
}

// Every row for one group of frames, so the frames' inputs stay in L1 while
// each block of rows reads them.
template <int V, bool F>
inline void column(const Dense& d, std::ptrdiff_t t) {
  int r = 0;
  for (; r + kTileRows <= d.rows; r += kTileRows) block<kTileRows, V, F>(d, r, t);
  rest<kTileRows - 1, V, F>(d, r, t);
}

// The vectors left over after the whole tiles, in one narrower tile.
template <int V, bool F>
inline void tailVecs(const Dense& d, std::ptrdiff_t t, int vecs) {
  if constexpr (V > 0) {
    if (vecs == V) return column<V, F>(d, t);
    tailVecs<V - 1, F>(d, t, vecs);
  }
}

#ifdef NAM_RCP_VEC
void denseFused(const Dense& d);
#endif

template <bool F>
void dense(const Dense& d) {
#ifdef NAM_RCP_VEC
  if constexpr (F) return denseFused(d);
#endif
  constexpr int T = kTileVecs * VW;
  std::ptrdiff_t t = 0;
  for (; t + T <= d.n; t += T) column<kTileVecs, F>(d, t);
  const int vecs = static_cast<int>((d.n - t) / VW);
  tailVecs<kTileVecs - 1, F>(d, t, vecs);
  t += static_cast<std::ptrdiff_t>(vecs) * VW;
  for (; t < d.n; ++t) column<0, F>(d, t);
}

// ---------------------------------------------------------------------------
// Fast tanh and sigmoid: the same operations in the same order as the scalar
// definition, so every lane rounds exactly like it (no contraction here).

inline vf fastTanhV(vf x) {
  const vf ax = vabs(x);
  const vf x2 = x * x;
  const vf num = x * (splat(2.45550750702956f) + splat(2.45550750702956f) * ax +
                      (splat(0.893229853513558f) + splat(0.821226666969744f) * ax) * x2);
  const vf den =
      splat(2.44506634652299f) + (splat(2.44506634652299f) + x2) * vabs(x + splat(0.814642734961073f) * x * ax);
  return num / den;
}

// A copy of nam::activations::fast_tanh: this file must not share inline
// functions with code built for other instruction sets.
inline float fastTanhS(float x) {
  const float ax = x < 0 ? -x : x;
  const float x2 = x * x;
  const float num =
      x * (2.45550750702956f + 2.45550750702956f * ax + (0.893229853513558f + 0.821226666969744f * ax) * x2);
  const float inner = x + 0.814642734961073f * x * ax;
  return num / (2.44506634652299f + (2.44506634652299f + x2) * (inner < 0 ? -inner : inner));
}

inline vf fastSigmoidV(vf x) { return splat(0.5f) * (fastTanhV(splat(0.5f) * x) + splat(1.0f)); }

void fastTanh(float* x, std::ptrdiff_t n) {
  std::ptrdiff_t i = 0;
  for (; i + VW <= n; i += VW) st(x + i, fastTanhV(ld(x + i)));
  for (; i < n; ++i) x[i] = fastTanhS(x[i]);
}

#ifdef NAM_RCP_VEC
// The fused levels' tanh: the formula's numerator and denominator with the
// multiply-adds fused.
inline void fastTanhFusedParts(vf x, vf& num, vf& den) {
  const vf ax = vabs(x);
  const vf x2 = x * x;
  const vf p = NAM_FMA_VEC(splat(2.45550750702956f), ax, splat(2.45550750702956f));
  const vf q = NAM_FMA_VEC(splat(0.821226666969744f), ax, splat(0.893229853513558f));
  num = x * NAM_FMA_VEC(q, x2, p);
  // |x + c*x*|x|| is |x| + c*x*x, one multiply-add without the sign.
  const vf inner = NAM_FMA_VEC(splat(0.814642734961073f), x2, ax);
  den = NAM_FMA_VEC(splat(2.44506634652299f) + x2, inner, splat(2.44506634652299f));
}

// As a pass of its own: the division as a reciprocal estimate refined by one
// Newton step (within a few units in the last place of the quotient; the
// division was the costliest operation of the pass).
inline vf fastTanhFusedV(vf x) {
  vf num, den;
  fastTanhFusedParts(x, num, den);
  vf r = NAM_RCP_VEC(den);
  r = r * NAM_FMA_VEC(-den, r, splat(2.0f));
  return num * r;
}

// In a dense tile's epilogue the divider works beside the next tile's
// multiply-adds, so a true division costs less there than the refined
// reciprocal (and rounds once).
inline vf fastTanhDivV(vf x) {
  vf num, den;
  fastTanhFusedParts(x, num, den);
  return num / den;
}

void fastTanhFused(float* x, std::ptrdiff_t n) {
  std::ptrdiff_t i = 0;
  for (; i + VW <= n; i += VW) st(x + i, fastTanhFusedV(ld(x + i)));
  // The tail as vector lanes too: the same bits wherever a block ends.
  for (; i < n; ++i) x[i] = fastTanhFusedV(splat(x[i]))[0];
}
#endif

#ifdef NAM_RCP_VEC
// ---------------------------------------------------------------------------
// The fused levels' dense product: from add (or zero), every other column in
// one pass of multiply-adds, the bias column's weights last; then (Act) the
// fast tanh and the skip sum while the tile is still in registers, so that a
// WaveNet layer's outputs are not read back by two more passes.

struct Epilogue {
  float* skip;  // Act: skip[r][t] += tanh(y[r][t])
  std::ptrdiff_t skipStride;
};

// Columns [j0, j1) into the accumulators.
template <int R, int V>
inline void fusedColumns(vf (&acc)[R][V], const float* a, int lda, const float* const* x, std::ptrdiff_t t, int j0,
                         int j1) {
  for (int j = j0; j < j1; ++j) {
    const float* xj = x[j] + t;
    vf xv[V];
    NAM_UNROLL for (int v = 0; v < V; ++v) xv[v] = ld(xj + v * VW);
    NAM_UNROLL for (int r = 0; r < R; ++r) {
      const vf w = splat(a[r * lda + j]);
      NAM_UNROLL for (int v = 0; v < V; ++v) acc[r][v] = NAM_FMA_VEC(w, xv[v], acc[r][v]);
    }
  }
}

// Starts from add (when given) rather than adding it last: the epilogue is
// then only stores, and the loads overlap the first products.
template <int R, int V, bool Act, bool Add>
inline void fusedTile(const Dense& d, int r0, std::ptrdiff_t t, const Epilogue& e) {
  const float* a = d.a + r0 * d.lda;
  const float* const* x = d.x;
  float* y = d.y + r0 * d.yStride + t;
  const float* add = Add ? d.add + r0 * d.addStride + t : nullptr;
  // A lone frame rounds exactly like a vector lane, so that the output does
  // not depend on where the blocks end.
  if constexpr (V == 0) {
    float acc[R];
    NAM_UNROLL for (int r = 0; r < R; ++r) acc[r] = Add ? add[r * d.addStride] : 0.0f;
    for (int j = 0; j < d.cols; ++j) {
      if (j == d.onesCol) continue;
      const float xv = x[j][t];
      NAM_UNROLL for (int r = 0; r < R; ++r) acc[r] = __builtin_fmaf(a[r * d.lda + j], xv, acc[r]);
    }
    if (d.onesCol >= 0)
      NAM_UNROLL for (int r = 0; r < R; ++r) acc[r] += a[r * d.lda + d.onesCol];
    NAM_UNROLL for (int r = 0; r < R; ++r) {
      float o = acc[r];
      if constexpr (Act) {
        o = fastTanhDivV(splat(o))[0];
        e.skip[(r0 + r) * e.skipStride + t] += o;
      }
      y[r * d.yStride] = o;
    }
  } else {
    vf acc[R][V];
    const int ones = d.onesCol;
    NAM_UNROLL for (int r = 0; r < R; ++r)
      NAM_UNROLL for (int v = 0; v < V; ++v) acc[r][v] = Add ? ld(add + r * d.addStride + v * VW) : vf{};
    fusedColumns<R, V>(acc, a, d.lda, x, t, 0, ones >= 0 ? ones : d.cols);
    if (ones >= 0) {
      fusedColumns<R, V>(acc, a, d.lda, x, t, ones + 1, d.cols);
      NAM_UNROLL for (int r = 0; r < R; ++r) {
        const vf b = splat(a[r * d.lda + ones]);
        NAM_UNROLL for (int v = 0; v < V; ++v) acc[r][v] += b;
      }
    }
    NAM_UNROLL for (int r = 0; r < R; ++r)
      NAM_UNROLL for (int v = 0; v < V; ++v) {
        vf o = acc[r][v];
        if constexpr (Act) {
          o = fastTanhDivV(o);
          float* s = e.skip + (r0 + r) * e.skipStride + t + v * VW;
          st(s, ld(s) + o);
        }
        st(y + r * d.yStride + v * VW, o);
      }
  }
}

template <int R, int V, bool Act, bool Add>
inline void fusedRest(const Dense& d, int r, std::ptrdiff_t t, const Epilogue& e) {
  if constexpr (R > 0) {
    if (d.rows - r == R) return fusedTile<R, V, Act, Add>(d, r, t, e);
    fusedRest<R - 1, V, Act, Add>(d, r, t, e);
  }
}

template <int V, bool Act, bool Add>
inline void fusedColumn(const Dense& d, std::ptrdiff_t t, const Epilogue& e) {
  int r = 0;
  for (; r + kTileRows <= d.rows; r += kTileRows) fusedTile<kTileRows, V, Act, Add>(d, r, t, e);
  fusedRest<kTileRows - 1, V, Act, Add>(d, r, t, e);
}

// Calls step.operator()<V>(t) for every group of frames: whole tiles of
// kTileVecs vectors, then one narrower tile, then single frames (V == 0).
template <int V, class Step>
inline void tailGroup(std::ptrdiff_t t, int vecs, const Step& step) {
  if constexpr (V > 0) {
    if (vecs == V) return step.template operator()<V>(t);
    tailGroup<V - 1>(t, vecs, step);
  }
}

template <class Step>
inline void frameGroups(std::ptrdiff_t n, const Step& step) {
  constexpr int T = kTileVecs * VW;
  std::ptrdiff_t t = 0;
  for (; t + T <= n; t += T) step.template operator()<kTileVecs>(t);
  const int vecs = static_cast<int>((n - t) / VW);
  tailGroup<kTileVecs - 1>(t, vecs, step);
  t += static_cast<std::ptrdiff_t>(vecs) * VW;
  for (; t < n; ++t) step.template operator()<0>(t);
}

template <bool Add>
void denseFusedAdd(const Dense& d) {
  frameGroups(d.n, [&]<int V>(std::ptrdiff_t t) { fusedColumn<V, false, Add>(d, t, {nullptr, 0}); });
}

void denseFused(const Dense& d) {
  if (d.add != nullptr) denseFusedAdd<true>(d);
  else denseFusedAdd<false>(d);
}

// The mix of each group of frames follows its conv at once: the conv's
// outputs and the layer's input at those frames are still in L1.
void tanhSkipMix(const Dense& conv, float* skip, std::ptrdiff_t skipStride, const Dense& mix) {
  const Epilogue e{skip, skipStride};
  frameGroups(conv.n, [&]<int V>(std::ptrdiff_t t) {
    fusedColumn<V, true, false>(conv, t, e);
    fusedColumn<V, false, true>(mix, t, {nullptr, 0});
  });
}
#endif

void skipSum(float* v, const float* g, float* s, std::ptrdiff_t n) {
  std::ptrdiff_t i = 0;
  if (g != nullptr) {
    for (; i + VW <= n; i += VW) {
      const vf x = ld(v + i) * ld(g + i);
      st(v + i, x);
      st(s + i, ld(s + i) + x);
    }
    for (; i < n; ++i) s[i] += v[i] *= g[i];
  } else {
    for (; i + VW <= n; i += VW) st(s + i, ld(s + i) + ld(v + i));
    for (; i < n; ++i) s[i] += v[i];
  }
}

#if NAM_VW <= 8
// ---------------------------------------------------------------------------
// LSTM, one sample at a time through every layer.

inline float sigmoidS(float x) { return 1.0f / (1.0f + expf(-x)); }

inline void lstmGates(const LstmLayer& L) {
  const int rows = 4 * L.hp, cols = L.in + L.hidden;
  // Four row vectors at once: independent sums keep the adders busy. rows is
  // a multiple of 32, hence of 4 vectors.
  for (int m = 0; m < rows; m += 4 * VW) {
    const float* w = L.w + m;
    vf a0 = vf{}, a1 = vf{}, a2 = vf{}, a3 = vf{};
    for (int j = 0; j < cols; ++j, w += rows) {
      const vf v = splat(L.v[j]);
      a0 += ld(w) * v;
      a1 += ld(w + VW) * v;
      a2 += ld(w + 2 * VW) * v;
      a3 += ld(w + 3 * VW) * v;
    }
    st(L.a + m, a0 + ld(L.b + m));
    st(L.a + m + VW, a1 + ld(L.b + m + VW));
    st(L.a + m + 2 * VW, a2 + ld(L.b + m + 2 * VW));
    st(L.a + m + 3 * VW, a3 + ld(L.b + m + 3 * VW));
  }
}

inline void lstmCellFast(const LstmLayer& L) {
  const int hp = L.hp;
  for (int k = 0; k < hp; k += VW) {
    const vf i = fastSigmoidV(ld(L.a + k));
    const vf f = fastSigmoidV(ld(L.a + hp + k));
    const vf g = fastTanhV(ld(L.a + 2 * hp + k));
    const vf o = fastSigmoidV(ld(L.a + 3 * hp + k));
    const vf c = f * ld(L.c + k) + i * g;
    st(L.c + k, c);
    st(L.h + k, o * fastTanhV(c));
  }
}

inline void lstmCellExact(const LstmLayer& L) {
  const int hp = L.hp;
  for (int j = 0; j < L.hidden; ++j)
    L.c[j] = sigmoidS(L.a[hp + j]) * L.c[j] + sigmoidS(L.a[j]) * tanhf(L.a[2 * hp + j]);
  for (int j = 0; j < L.hidden; ++j) L.h[j] = sigmoidS(L.a[3 * hp + j]) * tanhf(L.c[j]);
}

void lstm(const Lstm& m, const float* in, float* out, int n, bool fast) {
  for (int s = 0; s < n; ++s) {
    const float x = in[s];
    const float* input = &x;
    for (int l = 0; l < m.numLayers; ++l) {
      const LstmLayer& L = m.layers[l];
      for (int i = 0; i < L.in; ++i) L.v[i] = input[i];
      for (int i = 0; i < L.hidden; ++i) L.v[L.in + i] = L.h[i];
      lstmGates(L);
      if (fast) lstmCellFast(L);
      else lstmCellExact(L);
      input = L.h;
    }
    const LstmLayer& last = m.layers[m.numLayers - 1];
    float y = 0.0f;
    for (int j = 0; j < last.hidden; ++j) y += m.headW[j] * last.h[j];
    out[s] = y + m.headBias;
  }
}

#endif  // NAM_VW <= 8

}  // namespace
