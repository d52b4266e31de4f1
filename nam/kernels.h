// Inner loops of the model kit, compiled once per instruction set and chosen
// at run time from the CPU's features. Internal to nam/.
#pragma once

#include <cstddef>

namespace nam::kernels {

/// Instruction sets the inner loops are built for. Generic, Avx2 and Avx512
/// add up in the reference renderer's order, so they render the same bits
/// (within ~3e-7 of the reference); the Fma levels fuse the multiply-adds of
/// the dense products, faster on WaveNets but up to ~3e-5 away from the
/// reference, so they are only used when asked for. The default is the widest
/// non-fused level the CPU (and OS) supports: Avx512, Avx2, else Generic.
enum class Level { Generic, Avx2, Avx2Fma, Avx512, Avx512Fma };

/// Every level, in the order of the enumeration.
inline constexpr Level kLevels[] = {Level::Generic, Level::Avx2, Level::Avx2Fma, Level::Avx512, Level::Avx512Fma};

/// Per-layer state of an LSTM as the kernel sees it. Gate rows are padded to
/// `hp` (a multiple of 8) per gate, so row blocks i, f, g, o start at 0, hp,
/// 2hp, 3hp; padded rows hold zero weights and their state stays zero.
struct LstmLayer {
  const float* w;  ///< column-major, 4*hp rows, `in + hidden` columns
  const float* b;  ///< 4*hp
  float* h;        ///< hp, hidden state
  float* c;        ///< hp, cell state
  float* a;        ///< 4*hp scratch
  float* v;        ///< in + hidden scratch (layer input, then previous h)
  int in, hidden, hp;
};

struct Lstm {
  const LstmLayer* layers;
  int numLayers;
  const float* headW;  ///< hidden of the last layer
  float headBias;
};

/// One dense product: for r < rows and t < n,
///   y[r][t] = add[r][t] + sum over the columns j of a[r*lda + j] * x[j][t]
/// where x holds one row pointer per column. The first `groups` runs of
/// `group` columns are each summed on their own (from zero) and then added in
/// order; the remaining columns are then added one by one; `add` (optional)
/// comes last. This reproduces a sum of matrix products followed by
/// vector additions, rounding step by step as the reference does. (The fused
/// levels start from `add`, sum the other columns in one pass of multiply-adds
/// and add the onesCol weights last.)
struct Dense {
  const float* a;
  int rows, lda, cols;
  const float* const* x;
  float* y;
  std::ptrdiff_t yStride;
  int n;
  int groups = 0, group = 0;
  const float* add = nullptr;  ///< must not alias y
  std::ptrdiff_t addStride = 0;
  /// A column whose x row holds only ones (a bias), or -1. The fused levels
  /// start from its weights instead of multiplying; the others sum it like
  /// any column.
  int onesCol = -1;
};

struct Table {
  Level level;
  void (*dense)(const Dense& d);
  /// The fast tanh approximation, in place: bit-identical to the scalar
  /// formula on the non-fused levels; within a few units in the last place on
  /// the fused ones (multiply-adds fused, a refined reciprocal for the division).
  void (*fastTanh)(float* x, std::ptrdiff_t n);
  /// A WaveNet layer's contribution to the skip sum: v *= g when g is given
  /// (the gate), then s += v.
  void (*skipSum)(float* v, const float* g, float* s, std::ptrdiff_t n);
  /// Runs n samples through the LSTM; fast selects the approximated gates.
  void (*lstm)(const Lstm& model, const float* in, float* out, int n, bool fast);
  /// The fused levels only (null elsewhere): a WaveNet layer without a gate,
  /// group of frames by group of frames: dense(conv), then y = fast tanh of
  /// y (as fastTanh, but with a true division) and skip += y while the
  /// outputs are still in registers, then dense(mix) over the same frames.
  /// mix's x rows may be conv's y rows; conv.add must be null and mix.add
  /// given; skip holds conv.rows rows of skipStride and aliases nothing else.
  void (*tanhSkipMix)(const Dense& conv, float* skip, std::ptrdiff_t skipStride, const Dense& mix);
};

/// The table in use (the default unless setLevel chose another).
const Table& active();
Level level();
/// Selects an instruction set for models processed from now on; false (and no
/// change) when the CPU lacks it.
bool setLevel(Level l);
bool supported(Level l);
/// Lower-case name ("generic", "avx2", "avx2fma", "avx512", "avx512fma").
const char* name(Level l);

const Table& genericTable();
const Table& avx2Table();
const Table& avx2FmaTable();
const Table& avx512Table();
const Table& avx512FmaTable();

}  // namespace nam::kernels
