/*
 * Filters a signal through an FIR response in the frequency domain, one 64-sample block per step.
 * convolverInit stores the spectrum of each 64-tap partition. convolverProcessMono then transforms
 * the new block, multiplies the recent input spectra by the partitions of matching age, sums them
 * and transforms back once, carrying half of the result into the next block. Blocks must therefore
 * reach an instance in order, after convolverInit. Both convolverProcessSignal and convolveSignal
 * are built on that block step, and the latter may use two threads with one instance each.
 */
#include "clone/chain/RKConvolver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "clone/RKThreads.h"

using namespace tonelink::clone;

namespace {

// sin and cos of phi in [0, pi/2] by Taylor series, so the table is fixed at
// compile time and does not depend on the platform's libm.
constexpr double taylorSin(double phi) {
  // Each pass turns the term of degree 2n - 1 into the one of degree 2n + 1, so the series ends at
  // phi^29. At n = 1 the factor -phi^2 / (2 * 3) gives -phi^3 / 6.
  double term = phi, sum = phi;
  for (int n = 1; n < 15; ++n) {
    term *= -phi * phi / ((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}
constexpr double taylorCos(double phi) {
  double term = 1.0, sum = 1.0;
  for (int n = 1; n < 15; ++n) {
    term *= -phi * phi / ((2 * n - 1) * (2 * n));
    sum += term;
  }
  return sum;
}

// Folds every index into one quarter wave: k % 128 is the angle within the quadrant and k / 128
// picks the function and sign. For k = 128 the angle is 0 and the cosine branch gives 1; k = 512
// wraps to quadrant 0 and gives 0.
constexpr std::array<int16_t, 520> makeSinTable() {
  constexpr double kPi = 3.14159265358979323846;
  std::array<int16_t, 520> table{};
  for (int k = 0; k <= 513; ++k) {
    const double phi = 2.0 * kPi * (k % 128) / 512.0;
    double v = 0.0;
    switch ((k / 128) % 4) {
      case 0: v = taylorSin(phi); break;
      case 1: v = taylorCos(phi); break;
      case 2: v = -taylorSin(phi); break;
      default: v = -taylorCos(phi); break;
    }
    const double scaled = 32768.0 * v;
    // Round half away from zero, then clamp (sin = 1 gives 32768).
    long r = scaled >= 0.0 ? static_cast<long>(scaled + 0.5) : -static_cast<long>(-scaled + 0.5);
    // Only the positive peak needs the clamp: 32768 does not fit in int16 and becomes 32767, while
    // -32768 at k = 384 fits.
    table[static_cast<std::size_t>(k)] = static_cast<int16_t>(std::clamp(r, -32768L, 32767L));
  }
  return table;
}

constexpr int kStages = 7;
static_assert(1 << kStages == kConvFftLen);

// The response spectra must be cleared too: convolverInit copies in only the real taps and
// transforms in place, so it relies on zeros after a short last partition and in the whole
// imaginary part.
void zeroStreamState(ir_instance_f32* inst) {
  inst->fdlPos = 0;
  std::memset(inst->irRe, 0, sizeof inst->irRe);
  std::memset(inst->irIm, 0, sizeof inst->irIm);
  std::memset(inst->inRe, 0, sizeof inst->inRe);
  std::memset(inst->inIm, 0, sizeof inst->inIm);
  std::memset(inst->accRe, 0, sizeof inst->accRe);
  std::memset(inst->accIm, 0, sizeof inst->accIm);
  std::memset(inst->overlap, 0, sizeof inst->overlap);
}

void releaseTransform(fft_instance_f32* s) {
  s->twiddle.reset();
  s->bitReverse.reset();
  s->workRe.reset();
  s->workIm.reset();
}

}  // namespace

// constinit makes the build fail if the table cannot be computed at compile time, so static
// initialisers elsewhere can read it in whatever order they run.
constinit const std::array<int16_t, 520> g_nSinTable = makeSinTable();

void arm_rfft_init_f32(fft_instance_f32* s, int inverse) {
  s->len = kConvFftLen;
  s->stages = kStages;
  s->blockLen = kConvFftLen;
  s->inverse = inverse;
  s->twiddle = std::make_unique<float[]>(kConvFftLen);
  s->bitReverse = std::make_unique<int[]>(kConvFftLen);
  s->workRe = std::make_unique<float[]>(kConvFftLen);
  s->workIm = std::make_unique<float[]>(kConvFftLen);
  for (int i = 0; i < kConvFftLen; ++i) {
    s->twiddle[i] = static_cast<float>(g_nSinTable[static_cast<std::size_t>(4 * i)]) / 32768.0f;
    int r = 0;
    // Moves bit b to bit 6 - b, so 1 becomes 64 and 6 (0000110) becomes 48 (0110000).
    for (int b = 0; b < kStages; ++b) r |= ((i >> b) & 1) << (kStages - 1 - b);
    s->bitReverse[i] = r;
  }
}

namespace {

// The transform's constants laid out for its loops: the bit-reversal swaps and,
// per stage, the twiddles of butterflies 1 ... d-1 in order (the same 16-bit
// values the instance's table holds), so the inner loops run over contiguous
// memory and vectorise. Each butterfly's arithmetic is unchanged.
struct Plan {
  int swapCount = 0;
  std::array<std::array<uint8_t, 2>, kConvFftLen> swaps{};
  std::array<float, kConvFftLen> cs{}, snForward{}, snInverse{};  // stage s at offset 2^s
};

const Plan& transformPlan() {
  // The initialisation of a function-local static is thread-safe, which matters because both
  // halves of convolveSignal may get here first at the same time.
  static const Plan plan = [] {
    Plan p;
    const int n = kConvFftLen;
    for (int i = 0; i < n - 1; ++i) {
      int k = 0;
      for (int b = 0; b < kStages; ++b) k |= ((i >> b) & 1) << (kStages - 1 - b);
      // Listing a pair only from its smaller index keeps it from being swapped twice, which would
      // undo it. Indices that equal their own reversal, such as 0 and 127, are left out; the loop
      // can stop before 127 for that reason.
      if (i < k) p.swaps[static_cast<std::size_t>(p.swapCount++)] = {static_cast<uint8_t>(i), static_cast<uint8_t>(k)};
    }
    auto tw = [](int i) { return static_cast<float>(g_nSinTable[static_cast<std::size_t>(4 * i)]) / 32768.0f; };
    for (int stage = 0; stage < kStages; ++stage) {
      // Butterfly j of a stage turns by j * f steps of 1/128 circle. With d = 8, f is also 8, so j
      // = 4 uses t = 32, a quarter turn, stored at offset 12.
      const int d = 1 << stage, f = n / (2 * d);
      for (int j = 1; j < d; ++j) {
        const int t = j * f;
        p.snInverse[static_cast<std::size_t>(d + j)] = tw(t);
        p.snForward[static_cast<std::size_t>(d + j)] = -tw(t);
        // Cosine read from the sine table a quarter turn away; adding n keeps the index
        // non-negative. For t = 48 the index is 112, and sin(2 pi 112 / 128) = cos(2 pi 48 / 128)
        // = -0.707.
        p.cs[static_cast<std::size_t>(d + j)] = tw((n + 32 - t) % n);
      }
    }
    return p;
  }();
  return plan;
}

// The high half is written first because it needs the old low values; the low half is then updated
// in place.
inline void butterfly(float* lr, float* li, float* hr, float* hi, const float* cs, const float* sn, int j) {
  const float wRe = hr[j] * cs[j] - hi[j] * sn[j];
  const float wIm = hr[j] * sn[j] + hi[j] * cs[j];
  hr[j] = lr[j] - wRe;
  hi[j] = li[j] - wIm;
  lr[j] += wRe;
  li[j] += wIm;
}

#if defined(__GNUC__)
typedef float v4 __attribute__((vector_size(16)));
// Copying through memcpy puts no alignment demand on p, so callers may pass plain float buffers.
inline v4 load4(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, v4 v) { std::memcpy(p, &v, sizeof v); }
#endif

}  // namespace

// Decimation in time: the input is put in bit-reversed order first, so that seven stages of
// growing butterflies leave the bins in natural order.
void FFT_Float_Process(float* re, float* im, int inverse, fft_instance_f32*) {
  const int n = kConvFftLen;
  const Plan& plan = transformPlan();
  for (int i = 0; i < plan.swapCount; ++i) {
    const auto [a, b] = plan.swaps[static_cast<std::size_t>(i)];
    std::swap(re[a], re[b]);
    std::swap(im[a], im[b]);
  }
  const float* snTable = inverse ? plan.snInverse.data() : plan.snForward.data();
  for (int stage = 0; stage < kStages; ++stage) {
    const int d = 1 << stage, e = 2 * d;
    const float* cs = plan.cs.data() + d;
    const float* sn = snTable + d;
    for (int g = 0; g < n; g += e) {
      float* lr = re + g;
      float* li = im + g;
      float* hr = re + g + d;
      float* hi = im + g + d;
      // Butterfly 0 has a twiddle of exactly 1 and is done without the table, whose largest value
      // is 32767 / 32768. Its slot in the plan stays zero and must not be read.
      const float ar = lr[0], ai = li[0], br = hr[0], bi = hi[0];
      lr[0] = ar + br, li[0] = ai + bi;
      hr[0] = ar - br, hi[0] = ai - bi;
      int j = 1;
#if defined(__GNUC__)
      // Four butterflies at a time from index 4 on (stages with d >= 8): the
      // same multiplies and adds per element, so the same bits.
      if (d >= 8) {
        for (int k = 1; k < 4; ++k) butterfly(lr, li, hr, hi, cs, sn, k);
        for (j = 4; j + 4 <= d; j += 4) {
          const v4 xr = load4(hr + j), xi = load4(hi + j), c4 = load4(cs + j), s4 = load4(sn + j);
          const v4 wRe = xr * c4 - xi * s4;
          const v4 wIm = xr * s4 + xi * c4;
          const v4 yr = load4(lr + j), yi = load4(li + j);
          store4(hr + j, yr - wRe);
          store4(hi + j, yi - wIm);
          store4(lr + j, yr + wRe);
          store4(li + j, yi + wIm);
        }
      }
#endif
      // Handles the stages with d = 2 and d = 4, and every larger one where the vector path is not
      // compiled. After that path j already equals d, since d is a multiple of 4.
      for (; j < d; ++j) butterfly(lr, li, hr, hi, cs, sn, j);
    }
  }
  if (inverse) {
    for (int i = 0; i < n; ++i) {
      re[i] /= 128.0f;
      im[i] /= 128.0f;
    }
  }
}

// Works in the instance's own buffers, so src stays unchanged and two threads must not share an
// instance. The inverse drops the imaginary parts, which is right only for bins with conjugate
// symmetry.
void arm_rfft_f32(fft_instance_f32* s, const float* src, float* dst) {
  float* re = s->workRe.get();
  float* im = s->workIm.get();
  if (s->inverse == 0) {
    for (int i = 0; i < kConvFftLen; ++i) re[i] = src[i], im[i] = 0.0f;
    FFT_Float_Process(re, im, 0, s);
    for (int i = 0; i < kConvFftLen; ++i) dst[2 * i] = re[i], dst[2 * i + 1] = im[i];
  } else {
    for (int i = 0; i < kConvFftLen; ++i) re[i] = src[2 * i], im[i] = src[2 * i + 1];
    FFT_Float_Process(re, im, 1, s);
    std::copy(re, re + kConvFftLen, dst);
  }
}

void convolverInit(ir_instance_f32* inst, const float* ir, int len) {
  zeroStreamState(inst);
  // Releasing first lets a loaded instance be given a new response directly.
  if (inst->ready) convolverFree(inst);
  arm_rfft_init_f32(&inst->fwd, 0);
  arm_rfft_init_f32(&inst->inv, 1);
  inst->ready = 1;

  if (ir == nullptr || len <= 0) {
    inst->numParts = 1;  // a silent partition keeps the slot arithmetic valid
    return;
  }
  len = std::min(len, kConvMaxTaps);
  // 0.015625 is 1/64, exact in float, so the ceiling is reliable: 64 taps give 1 partition, 65
  // give 2 and 2048 give 32. The cut above must come first, as the spectra arrays have 32 rows.
  inst->numParts = static_cast<int>(std::ceil(static_cast<float>(len) * 0.015625f));
  for (int p = 0; p < inst->numParts; ++p) {
    float* re = inst->irRe[p];
    const int first = p * kConvBlock, count = std::min(kConvBlock, len - first);
    std::copy(ir + first, ir + first + count, re);
    FFT_Float_Process(re, inst->irIm[p], 0, &inst->fwd);
  }
}

void convolverProcessMono(ir_instance_f32* inst, float* block) {
  if (!inst->ready || inst->numParts < 1) {  // no response loaded: silence, not a crash
    std::fill(block, block + kConvBlock, 0.0f);
    return;
  }
  constexpr int kBins = kConvFftLen / 2 + 1;
  float* inRe = inst->inRe[inst->fdlPos];
  float* inIm = inst->inIm[inst->fdlPos];
  std::copy(block, block + kConvBlock, inRe);
  // A block of 64 convolved with 64 taps spans 127 samples, so padding to 128 keeps the circular
  // convolution from wrapping. The imaginary part is cleared as well because the slot still holds
  // an older spectrum.
  std::fill(inRe + kConvBlock, inRe + kConvFftLen, 0.0f);
  std::fill(inIm, inIm + kConvFftLen, 0.0f);
  FFT_Float_Process(inRe, inIm, 0, &inst->fwd);

  float* accRe = inst->accRe;
  float* accIm = inst->accIm;
  std::fill(accRe, accRe + kConvFftLen, 0.0f);
  std::fill(accIm, accIm + kConvFftLen, 0.0f);
  for (int p = 0; p < inst->numParts; ++p) {
    // Partition p needs the input from p blocks ago. With 4 partitions, fdlPos = 1 and p = 3, the
    // remainder is -2, which becomes slot 2.
    int slot = (inst->fdlPos - p) % inst->numParts;
    if (slot < 0) slot += inst->numParts;
    const float* xr = inst->inRe[slot];
    const float* xi = inst->inIm[slot];
    const float* hr = inst->irRe[p];
    const float* hi = inst->irIm[p];
    for (int k = 0; k < kBins; ++k) {
      accRe[k] += xr[k] * hr[k] - xi[k] * hi[k];
      accIm[k] += xr[k] * hi[k] + xi[k] * hr[k];
    }
  }
  // Bins 65 to 127 are the conjugates of 63 to 1 because the output is real, so the products above
  // stop at bin 64. Bins 0 and 64 have no partner.
  for (int k = 1; k < kConvFftLen / 2; ++k) {
    accRe[kConvFftLen - k] = accRe[k];
    accIm[kConvFftLen - k] = -accIm[k];
  }
  FFT_Float_Process(accRe, accIm, 1, &inst->inv);

  // The first half completes this block together with the tail of the previous one; the second
  // half is kept for the next call.
  for (int k = 0; k < kConvBlock; ++k) {
    block[k] = accRe[k] + inst->overlap[k];
    inst->overlap[k] = accRe[kConvBlock + k];
  }
  inst->fdlPos = (inst->fdlPos + 1) % inst->numParts;
}

void convolverFree(ir_instance_f32* inst) {
  if (inst->ready) {
    releaseTransform(&inst->fwd);
    releaseTransform(&inst->inv);
  }
  // The spectra stay in place, but a cleared ready makes convolverProcessMono output silence until
  // the next convolverInit.
  inst->ready = 0;
}

namespace tonelink::clone {

// A partial block still advances the stream by 64 samples, so only a call whose n is a multiple of
// 64 can be continued by another. For n = 150, two full blocks are followed by a rest of 22.
void convolverProcessSignal(ir_instance_f32* inst, float* scratch, float* x, int n) {
  int i = 0;
  for (; i <= n - kConvBlock; i += kConvBlock) {
    std::copy(x + i, x + i + kConvBlock, scratch);
    convolverProcessMono(inst, scratch);
    std::copy(scratch, scratch + kConvBlock, x + i);
  }
  const int rest = n - i;
  if (rest > 0) {
    std::fill(scratch, scratch + kConvBlock, 0.0f);
    std::copy(x + i, x + n, scratch);
    convolverProcessMono(inst, scratch);
    std::copy(scratch, scratch + rest, x + i);
  }
}

namespace {

// Runs x[n] through a fresh instance after feeding it warmBlocks blocks of
// warm-up input (their outputs are dropped).
void convolveRange(const float* ir, int len, const float* warm, int warmBlocks, float* x, int n) {
  auto inst = std::make_unique<ir_instance_f32>();  // ~66 KB: not on small worker stacks
  float scratch[kConvBlock];
  convolverInit(inst.get(), ir, len);
  for (int b = 0; b < warmBlocks; ++b) {
    std::copy(warm + b * kConvBlock, warm + (b + 1) * kConvBlock, scratch);
    convolverProcessMono(inst.get(), scratch);
  }
  convolverProcessSignal(inst.get(), scratch, x, n);
  convolverFree(inst.get());
}

}  // namespace

void convolveSignal(const float* ir, int len, float* x, int n) {
  if (x == nullptr || n <= 0) return;
  // Must give the same count as convolverInit; 100 taps give 163 / 64 = 2.
  const int parts = ir == nullptr || len <= 0 ? 1 : (std::min(len, kConvMaxTaps) + kConvBlock - 1) / kConvBlock;
  const int blocks = n / kConvBlock;
  constexpr int kMinBlocksToSplit = 2048;  // ~2.7 s at 48 kHz; below that a thread costs more than it saves
  if (blocks < kMinBlocksToSplit || !conversionMaySplit()) {
    convolveRange(ir, len, nullptr, 0, x, n);
    return;
  }
  // The second half first hears the input blocks its response reaches back
  // over; the first half overwrites them, so they are copied beforehand.
  const int split = (blocks / 2) * kConvBlock;
  // One warm-up block per partition is needed: the spectra reach back one block less, but the
  // overlap carried into the first kept block depends on one more.
  const int warmBlocks = std::min(parts, split / kConvBlock);
  std::vector<float> warm(x + split - warmBlocks * kConvBlock, x + split);
  std::thread worker([&] { convolveRange(ir, len, warm.data(), warmBlocks, x + split, n - split); });
  convolveRange(ir, len, nullptr, 0, x, split);
  // The worker refers to warm and the other locals, so it has to finish before they go out of
  // scope.
  worker.join();
}

}  // namespace tonelink::clone
