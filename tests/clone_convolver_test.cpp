// The partitioned convolver and its 128-point transform, against direct
// convolution and a double-precision DFT.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <complex>
#include <memory>
#include <random>

#include "clone/chain/RKConvolver.h"

using tonelink::clone::convolverProcessSignal;

namespace {

// Names the rows of a parameter table after their `name` field.
template <class Case>
std::string caseName(const testing::TestParamInfo<Case>& p) {
  // GoogleTest allows only letters, digits and underscores here, and the names within one suite
  // must differ, so a row's name field has to keep to both.
  return p.param.name;
}

// The same n and seed repeat the same samples within a build, but the standard leaves the
// distribution's algorithm open, so no test should pin the values themselves.
std::vector<float> noise(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// y[t] = sum h[k] x[t - k] for t < x.size(), in double.
std::vector<double> directConvolution(const std::vector<float>& x, const std::vector<float>& h) {
  std::vector<double> y(x.size(), 0.0);
  for (std::size_t t = 0; t < x.size(); ++t)
    for (std::size_t k = 0; k < h.size() && k <= t; ++k) y[t] += static_cast<double>(h[k]) * x[t - k];
  return y;
}

double rms(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  // v must not be empty, as the mean would then be 0/0.
  return std::sqrt(s / static_cast<double>(v.size()));
}

// A convolver on the heap (the instance is ~66 KB) that is freed with the test.
struct Convolver {
  std::unique_ptr<ir_instance_f32> inst = std::make_unique<ir_instance_f32>();
  float scratch[64] = {};
  // The body runs before the members are destroyed, so the convolver is released while inst still
  // owns its memory.
  ~Convolver() { convolverFree(inst.get()); }
  // Callers pass temporaries, so the taps behind h.data() may be gone once this returns.
  void load(const std::vector<float>& h) { convolverInit(inst.get(), h.data(), static_cast<int>(h.size())); }
  // x is taken by value because the convolver works in place; the caller's input stays intact for
  // the direct reference.
  std::vector<float> run(std::vector<float> x) {
    convolverProcessSignal(inst.get(), scratch, x.data(), static_cast<int>(x.size()));
    return x;
  }
};

// The worst single sample is judged against the RMS of want: with an RMS of 2 and relTol 5e-4, an
// error up to 1e-3 passes.
void expectMatchesDirect(const std::vector<float>& got, const std::vector<double>& want, double relTol,
                         const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  // The floor keeps the division below defined when want is pure silence.
  const double scale = std::max(rms(want), 1e-30);
  double worst = 0.0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (std::fabs(got[i] - want[i]) > worst) worst = std::fabs(got[i] - want[i]), at = i;
  EXPECT_LE(worst / scale, relTol) << what << ": worst error at sample " << at;
}

}  // namespace

//==============================================================================
TEST(CloneSinTable, IsTheRoundedSixteenBitSineWithSixZerosAfter) {
  // A full turn is 512 entries, so 512 and 513 repeat entries 0 and 1.
  for (int k = 0; k <= 513; ++k) {
    // The clamp matters at the positive peak: k = 128 gives 32768, one more than 16 bits hold,
    // while -32768 at k = 384 fits.
    const long want = std::clamp(std::lround(32768.0 * std::sin(2.0 * std::numbers::pi * k / 512.0)), -32768L, 32767L);
    ASSERT_EQ(g_nSinTable[k], want) << k;
  }
  EXPECT_EQ(g_nSinTable[128], 32767);
  EXPECT_EQ(g_nSinTable[384], -32768);
  for (int k = 514; k < 520; ++k) EXPECT_EQ(g_nSinTable[k], 0) << k;
}

// The transform in its plain textbook loop order (stage, butterfly index,
// group), straight from the 16-bit table: the optimised loop order must give
// the same bits, or the fit's decisions could change.
void textbookFft(float* re, float* im, int inverse) {
  const int n = 128;
  float tw[128];
  // Every fourth entry of the 512-step table gives 128 steps per turn. The quarter-turn value is
  // 32767/32768, not 1.
  for (int i = 0; i < n; ++i) tw[i] = static_cast<float>(g_nSinTable[static_cast<std::size_t>(4 * i)]) / 32768.0f;
  for (int i = 0; i < n - 1; ++i) {
    int k = 0;
    // Reverses the seven index bits: 1 becomes 64, and 6 (0000110) becomes 48 (0110000).
    for (int b = 0; b < 7; ++b) k |= ((i >> b) & 1) << (6 - b);
    // Swapping only when i < k handles each pair once; without the test the second visit would
    // undo the first.
    if (i < k) std::swap(re[i], re[k]), std::swap(im[i], im[k]);
  }
  for (int stage = 0; stage < 7; ++stage) {
    // d is the distance between a butterfly's two inputs, e the group size and f the twiddle step:
    // stage 2 has d = 4, e = 8, f = 16.
    const int d = 1 << stage, e = 2 * d, f = n / e;
    for (int j = 0; j < d; ++j) {
      const int t = j * f;
      // The cosine is read as a sine a quarter turn on, and adding n keeps the index from going
      // negative: t = 48 reads tw[112], about -0.707, the cosine of 135 degrees. Only the sine's
      // sign depends on the direction.
      const float sn = inverse ? tw[t] : -tw[t], cs = tw[(n + 32 - t) % n];
      for (int m = j; m < n; m += e) {
        float wRe, wIm;
        // The table's cosine for angle zero is 32767/32768, so multiplying here instead of copying
        // would change the bits.
        if (j == 0) {
          wRe = re[m + d], wIm = im[m + d];
        } else {
          wRe = re[m + d] * cs - im[m + d] * sn;
          wIm = re[m + d] * sn + im[m + d] * cs;
        }
        // The difference must be stored first, since the next line overwrites re[m] and im[m].
        re[m + d] = re[m] - wRe, im[m + d] = im[m] - wIm;
        re[m] += wRe, im[m] += wIm;
      }
    }
  }
  if (inverse)
    for (int i = 0; i < n; ++i) re[i] /= 128.0f, im[i] /= 128.0f;
}

// Butterflies within a stage touch separate pairs, so their order cannot alter a result. Exact
// comparison therefore checks that the arithmetic of each one is the same.
TEST(CloneFft128, GivesTheSameBitsAsTheTextbookLoopOrder) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  fft_instance_f32 fwd, inv;
  arm_rfft_init_f32(&fwd, 0);
  arm_rfft_init_f32(&inv, 1);
  for (int inverse = 0; inverse < 2; ++inverse)
    for (int trial = 0; trial < 20; ++trial) {
      float re[128], im[128], r2[128], i2[128];
      for (int i = 0; i < 128; ++i) re[i] = r2[i] = u(rng) * 100.0f, im[i] = i2[i] = u(rng);
      FFT_Float_Process(re, im, inverse, inverse ? &inv : &fwd);
      textbookFft(r2, i2, inverse);
      for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(re[i], r2[i]) << "direction " << inverse << " bin " << i;
        ASSERT_EQ(im[i], i2[i]) << "direction " << inverse << " bin " << i;
      }
    }
}

TEST(CloneFft128, ForwardMatchesTheDftToTwiddlePrecisionAndInverseRoundTrips) {
  fft_instance_f32 fwd, inv;
  arm_rfft_init_f32(&fwd, 0);
  arm_rfft_init_f32(&inv, 1);
  EXPECT_EQ(fwd.len, 128);
  EXPECT_EQ(fwd.stages, 7);
  EXPECT_EQ(fwd.bitReverse[1], 64);
  EXPECT_EQ(fwd.bitReverse[6], 48);

  const auto x = noise(128, 5);
  // bins holds 128 interleaved real and imaginary pairs, the mirrored upper half included.
  std::vector<float> bins(256), back(128);
  arm_rfft_f32(&fwd, x.data(), bins.data());
  for (int k = 0; k < 128; ++k) {
    std::complex<double> want = 0.0;
    for (int n = 0; n < 128; ++n)
      want += static_cast<double>(x[n]) * std::polar(1.0, -2.0 * std::numbers::pi * k * n / 128.0);
    // 16-bit twiddles: errors of about 2^-16 per rotation, seven stages deep.
    ASSERT_NEAR(bins[2 * k], want.real(), 2e-3) << k;
    ASSERT_NEAR(bins[2 * k + 1], want.imag(), 2e-3) << k;
  }
  arm_rfft_f32(&inv, bins.data(), back.data());
  for (int n = 0; n < 128; ++n) ASSERT_NEAR(back[n], x[n], 1e-4) << n;
}

//==============================================================================
struct ConvCase {
  const char* name;
  int taps;
  // Taps divided by 64, rounded up: 65 taps need 2 partitions, and 1985 need 32.
  int parts;
};

class CloneConvolver : public testing::TestWithParam<ConvCase> {};

TEST_P(CloneConvolver, MatchesDirectConvolutionWithAPartialLastBlock) {
  const auto& c = GetParam();
  const auto h = noise(static_cast<std::size_t>(c.taps), 100 + static_cast<uint32_t>(c.taps));
  const auto x = noise(64 * 80 + 23, 9);  // more blocks than the delay line has slots
  Convolver conv;
  conv.load(h);
  EXPECT_EQ(conv.inst->numParts, c.parts);
  expectMatchesDirect(conv.run(x), directConvolution(x, h), 5e-4, c.name);
}

TEST_P(CloneConvolver, ImpulseAtTheStreamStartYieldsTheResponse) {
  const auto& c = GetParam();
  const auto h = noise(static_cast<std::size_t>(c.taps), 7);
  // The stream covers whole partitions, so the padding is checked too: with 65 taps, the last 63
  // of 128 outputs must be near zero.
  std::vector<float> x(static_cast<std::size_t>(c.parts) * 64, 0.0f);
  x[0] = 1.0f;
  Convolver conv;
  conv.load(h);
  const auto y = conv.run(x);
  for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], i < h.size() ? h[i] : 0.0f, 2e-4) << i;
}

TEST_P(CloneConvolver, ALongSignalSplitAcrossThreadsGivesTheSingleStreamsBits) {
  const auto& c = GetParam();
  const auto h = noise(static_cast<std::size_t>(c.taps), 11);
  const auto x = noise(64 * 5000 + 37, 12);
  Convolver conv;
  conv.load(h);
  const auto single = conv.run(x);
  auto split = x;
  tonelink::clone::convolveSignal(h.data(), c.taps, split.data(), static_cast<int>(split.size()));
  ASSERT_EQ(split.size(), single.size());
  for (std::size_t i = 0; i < split.size(); ++i) ASSERT_EQ(split[i], single[i]) << c.name << " sample " << i;
}

TEST_P(CloneConvolver, ReinitialisingRestartsTheStreamWithoutOverlap) {
  const auto& c = GetParam();
  const auto h = noise(static_cast<std::size_t>(c.taps), 3);
  const auto before = noise(64 * 40, 4), after = noise(64 * 40, 5);
  Convolver conv;
  // Its 32 partitions and the history from `before` must leave no trace, because the reference for
  // `after` assumes silence before its first sample.
  conv.load(noise(2048, 6));  // a different, longer response first
  (void)conv.run(before);
  conv.load(h);
  expectMatchesDirect(conv.run(after), directConvolution(after, h), 5e-4, c.name);
}

INSTANTIATE_TEST_SUITE_P(Clone, CloneConvolver,
                         testing::Values(ConvCase{"one_tap", 1, 1}, ConvCase{"shaping_filter_50", 50, 1},
                                         ConvCase{"one_partition_plus_one_tap", 65, 2},
                                         ConvCase{"input_eq_128", 128, 2},
                                         ConvCase{"thirty_one_partitions_plus_one_tap", 64 * 31 + 1, 32},
                                         ConvCase{"output_eq_2048", 2048, 32}),
                         caseName<ConvCase>);

//==============================================================================
TEST(CloneConvolverBlocks, UnitTapPassesEveryBlock) {
  Convolver conv;
  conv.load({1.0f});
  const auto x = noise(64 * 5, 8);
  const auto y = conv.run(x);
  // 16-bit twiddles are not exactly of unit modulus: a round trip scales by 1 +- 1e-4.
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-4f) << i;
}

TEST(CloneConvolverBlocks, ResponseDelayedByOneBlockShiftsTheStreamByOneBlock) {
  std::vector<float> h(65, 0.0f);
  // Tap 64 is the first of the second partition, which leaves the first partition all zero.
  h[64] = 1.0f;
  Convolver conv;
  conv.load(h);
  const auto x = noise(64 * 4, 2);
  const auto y = conv.run(x);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(y[i], 0.0f) << i;
  for (std::size_t i = 64; i < y.size(); ++i) ASSERT_NEAR(y[i], x[i - 64], 1e-4f) << i;
}

TEST(CloneConvolverBlocks, OverlongResponseIsCutToTwoThousandAndFortyEightTaps) {
  const auto h = noise(2100, 12);
  const std::vector<float> cut(h.begin(), h.begin() + 2048);
  // At 2560 samples the input outlasts the 2048 taps kept, so a surviving tap 2048 or later would
  // reach the output.
  const auto x = noise(64 * 40, 13);
  Convolver a, b;
  a.load(h);
  b.load(cut);
  EXPECT_EQ(a.run(x), b.run(x));
}

TEST(CloneConvolverBlocks, BlocksBeforeAnyResponseComeOutSilent) {
  auto inst = std::make_unique<ir_instance_f32>();
  // The input is not silent, so the zeros must be written by the convolver.
  auto block = noise(64, 1);
  convolverProcessMono(inst.get(), block.data());
  for (float v : block) ASSERT_EQ(v, 0.0f);
}

TEST(CloneConvolverBlocks, EmptyResponseGivesSilenceAndFreeClearsReady) {
  Convolver conv;
  convolverInit(conv.inst.get(), nullptr, 0);
  EXPECT_EQ(conv.inst->ready, 1);
  // 200 samples are three blocks and a partial one of 8, so both paths must give silence.
  const auto y = conv.run(noise(200, 1));
  for (float v : y) ASSERT_EQ(v, 0.0f);
  convolverFree(conv.inst.get());
  EXPECT_EQ(conv.inst->ready, 0);
  EXPECT_EQ(conv.inst->fwd.twiddle, nullptr);
  convolverFree(conv.inst.get());  // a second free is harmless
}
