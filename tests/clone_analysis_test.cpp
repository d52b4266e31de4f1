// Clone analysis numerics: transfer-function estimates, smoothing,
// interpolation, mel-warped resampling and the minimum-phase design, checked
// against signals with known answers and against slow direct forms.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <numbers>
#include <complex>
#include <numeric>
#include <random>
#include <thread>

#include "clone/analysis/RKAnalysis.h"
#include "clone/chain/RKKPA.h"
#include "clone/RKThreads.h"

namespace {

// Names the rows of a parameter table after their `name` field.
template <class Case>
std::string caseName(const testing::TestParamInfo<Case>& p) {
  // GoogleTest accepts only letters, digits and underscores here and wants each name unique within
  // a suite, so the `name` fields must keep to that.
  return p.param.name;
}

// The seed fixes the sequence, so a failure can be repeated. The distribution may give other
// values with another standard library, so the tests compare against computed results and not
// stored ones.
std::vector<float> noise(std::size_t n, uint32_t seed, float amplitude = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amplitude, amplitude);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// The peak scales the tolerances of the minimum-phase tests. An empty vector gives 0.
float maxAbs(const std::vector<float>& v) {
  float m = 0.0f;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

// One instance serves the transfer-function tests and is set up on the first call, so they all run
// at 48 kHz. The check of `initialised` takes no lock: call this from the test thread.
RKKPA& kpaAt48k() {
  static RKKPA kpa;
  if (!kpa.initialised) kpa.init(48000.0f);
  return kpa;
}

// The library's direct O(N^2) form of the design: the slow reference.
std::vector<float> directMinPhase(const std::vector<float>& mag, int nOut) {
  std::vector<float> out(static_cast<std::size_t>(nOut));
  tonelink::clone::minPhaseIRDirect(mag.data(), static_cast<int>(mag.size()), nOut, out.data());
  return out;
}

// Sums in double, so the total adds hardly any rounding of its own to what the float samples
// carry.
double energyOf(const std::vector<float>& v) {
  double e = 0.0;
  for (float x : v) e += static_cast<double>(x) * x;
  return e;
}

}  // namespace

//==============================================================================
TEST(CloneSinCosTable, FollowsSineAndCosineWithAnExactlyNegatedSecondHalf) {
  // The sizes are even because the exact check below pairs entry k with entry k - n/2, half a turn
  // earlier.
  for (const int n : {254, 510, 2048, 4800}) {
    std::vector<float> s(n), c(n);
    tonelink::clone::computeSinCosTable(n, s.data(), c.data());
    for (int k = 0; k < n; ++k) {
      const double a = 2.0 * std::numbers::pi * k / n;
      ASSERT_NEAR(s[k], std::sin(a), 2e-6) << "n=" << n << " k=" << k;
      ASSERT_NEAR(c[k], std::cos(a), 2e-6) << "n=" << n << " k=" << k;
    }
    // Half a turn flips the sign of both functions, so for n = 254 entry 127 must be the negated
    // entry 0. The comparison is exact, where the one above allows 2e-6; 0 and -0 count as equal.
    for (int k = n / 2; k < n; ++k) {
      ASSERT_EQ(s[k], -s[k - n / 2]);
      ASSERT_EQ(c[k], -c[k - n / 2]);
    }
  }
}

//==============================================================================
struct SegmentCase {
  const char* name;
  // Signal length and segment length in samples, then the expected number of segments and the
  // expected start of the last one.
  int n, segLen, count, last;
};

class CloneTfSegments : public testing::TestWithParam<SegmentCase> {};

TEST_P(CloneTfSegments, HalfOverlapWithTheLastSegmentEndingAtTheSignalEnd) {
  const auto& c = GetParam();
  const auto starts = tonelink::clone::tfSegmentStarts(c.n, c.segLen);
  // Stops on a wrong count; as each row expects at least one segment, back() below then has an
  // element to return.
  ASSERT_EQ(static_cast<int>(starts.size()), c.count);
  EXPECT_EQ(starts.back(), c.last);
  // The final start is left out because it is set by the signal's end and may lie closer to its
  // neighbour. The step rounds up for odd lengths: 5513 - 2756 = 2757.
  for (std::size_t i = 1; i + 1 < starts.size(); ++i) EXPECT_EQ(starts[i] - starts[i - 1], c.segLen - c.segLen / 2);
}

// For 720000 samples the last start is 714000, which is 238 steps of 3000, so there are 239
// segments. With 5513 the steps reach 237 * 2757 = 653409, and one more segment is placed at
// 661500 - 5513 = 655987. With 6001 samples the second segment starts just one sample after the
// first.
INSTANTIATE_TEST_SUITE_P(
    Clone, CloneTfSegments,
    testing::Values(SegmentCase{"fifteen_seconds_at_48k", 720000, 6000, 239, 714000},
                    SegmentCase{"five_seconds_at_48k", 240000, 6000, 79, 234000},
                    SegmentCase{"fifteen_seconds_at_44k1_odd_segment", 661500, 5513, 239, 655987},
                    SegmentCase{"exactly_one_segment", 6000, 6000, 1, 0},
                    SegmentCase{"one_sample_more_moves_the_second_back", 6001, 6000, 2, 1}),
    caseName<SegmentCase>);

TEST(CloneTfSegmentsEdge, SignalShorterThanASegmentHasNone) {
  EXPECT_TRUE(tonelink::clone::tfSegmentStarts(5999, 6000).empty());
}

//==============================================================================
class CloneTfestimate : public testing::Test {
 protected:
  // A real transform of 2048 points has 2048 / 2 + 1 = 1025 bins, from DC to half the rate.
  static constexpr int kN = 48000, kNfft = 2048, kBins = 1025;
  // Magnitudes and frequencies cannot be negative, so a -1 that remains shows that nothing was
  // written. GoogleTest builds a new fixture for each test, so these marks are fresh every time.
  std::vector<float> x = noise(kN, 7), mag = std::vector<float>(kBins, -1.0f), freq = std::vector<float>(kBins, -1.0f);
  void estimate(const std::vector<float>& in, const std::vector<float>& out, int nbins = kBins) {
    kpaAt48k().tfestimate(in.data(), out.data(), kN, 6000, kNfft, nbins, mag.data(), freq.data());
  }
};

TEST_F(CloneTfestimate, IdenticalSignalsGiveOneAndTheBinFrequencies) {
  estimate(x, x);
  // Bin 0 is left out: with the mean taken from each segment, too little remains there for a
  // dependable ratio.
  for (int k = 1; k < kBins; ++k) ASSERT_NEAR(mag[k], 1.0f, 1e-5f) << k;
  // Bins lie 48000 / 2048 = 23.4375 Hz apart, which puts bin 1024 at 24000 Hz.
  for (int k = 0; k < kBins; ++k) ASSERT_FLOAT_EQ(freq[k], k * 48000.0f / kNfft);
}

TEST_F(CloneTfestimate, DoubledOutputGivesTwo) {
  std::vector<float> y(x);
  for (auto& v : y) v *= 2.0f;
  estimate(x, y);
  for (int k = 1; k < kBins; ++k) ASSERT_NEAR(mag[k], 2.0f, 2e-5f) << k;
}

TEST_F(CloneTfestimate, EachSegmentLosesItsOwnMean) {
  // An offset on the output only leaves the estimate at 1, even at the lowest bins.
  std::vector<float> y(x);
  // The offset is six times the noise peak of 0.5, so if the means stayed in, it would swamp the
  // lowest bins.
  for (auto& v : y) v += 3.0f;
  estimate(x, y);
  for (int k = 1; k < kBins; ++k) ASSERT_NEAR(mag[k], 1.0f, 0.01f) << k;
}

TEST_F(CloneTfestimate, SilentInputGivesZero) {
  // Input power is zero in each bin, so a plain quotient would give infinity or NaN; the estimate
  // has to be exactly 0 instead.
  estimate(std::vector<float>(kN, 0.0f), x);
  for (int k = 0; k < kBins; ++k) ASSERT_EQ(mag[k], 0.0f) << k;
}

TEST_F(CloneTfestimate, ShortFilterIsMeasuredAsItsMagnitudeResponse) {
  // y[t] = x[t] - 0.5 x[t-1]: |H(f)| = |1 - 0.5 e^(-i w)|.
  std::vector<float> y(x);
  // Reads x and not y, so the filter has no feedback. Sample 0 keeps x[0], as if silence came
  // before it.
  for (int t = kN - 1; t > 0; --t) y[t] = x[t] - 0.5f * x[t - 1];
  estimate(x, y);
  for (int k = 8; k < kBins; ++k) {
    const double w = 2.0 * std::numbers::pi * k / kNfft;
    // The expected curve rises from near 0.5 at the lowest bins through 1.118 at bin 512 to 1.5 at
    // bin 1024.
    ASSERT_NEAR(mag[k], std::abs(1.0 - 0.5 * std::polar(1.0, -w)), 0.02) << k;
  }
}

TEST_F(CloneTfestimate, MismatchedBinCountOrShortSignalWritesNothing) {
  // 1024 bins do not fit a 2048-point transform, which has 1025, so the call must return before it
  // touches either output.
  estimate(x, x, kBins - 1);
  EXPECT_EQ(mag[0], -1.0f);
  EXPECT_EQ(freq[0], -1.0f);
  // One sample short of a segment. The marks are still -1 from the call above, so the same check
  // serves both cases.
  kpaAt48k().tfestimate(x.data(), x.data(), 5999, 6000, kNfft, kBins, mag.data(), freq.data());
  EXPECT_EQ(mag[0], -1.0f);
}

// The fit's iterations reuse the response's segment transforms and, with a
// second core, transform the later half of the segments on a helper thread:
// neither may change a bit of the estimate.
TEST(CloneTfestimateReuse, CachedAndSplitEstimatesAreBitForBitTheDirectOne) {
  constexpr int kN = 20 * 48000, kNfft = 2048, kBins = 1025;  // 320 segments, as a fit pass
  const auto in = noise(kN, 11), out = noise(kN, 12);
  auto estimate = [&](int threads, bool cached) {
    // Needs a name: a temporary would end with this statement, before the transforms it is meant
    // to govern.
    const tonelink::clone::ConversionThreads limit(threads);
    std::vector<float> mag(kBins), freq(kBins);
    if (cached) {
      // Takes the same segment length and transform size as the direct call; with other values the
      // results could not agree bit for bit.
      const auto spectra = kpaAt48k().segmentSpectra(out.data(), kN, 6000, kNfft);
      kpaAt48k().tfestimate(in.data(), spectra, kBins, mag.data(), freq.data());
    } else {
      kpaAt48k().tfestimate(in.data(), out.data(), kN, 6000, kNfft, kBins, mag.data(), freq.data());
    }
    return mag;
  };
  // The reference runs with a setting of 1 and no cache. The lines below change the cache alone,
  // then both, then the thread setting alone, so a failure tells which one altered the result.
  const auto direct = estimate(1, false);
  EXPECT_EQ(estimate(1, true), direct);
  EXPECT_EQ(estimate(0, true), direct);
  EXPECT_EQ(estimate(0, false), direct);
}

//==============================================================================
struct SmoothCase {
  const char* name;
  // Signal length and window width, both in samples.
  int n, width;
};

class CloneSmoothdata : public testing::TestWithParam<SmoothCase> {};

TEST_P(CloneSmoothdata, ConstantStaysConstantUpToTheEnds) {
  const auto& c = GetParam();
  std::vector<float> src(c.n, 0.37f), dst(c.n, 0.0f);
  tonelink::clone::smoothdata(src.data(), dst.data(), c.n, c.width);
  // Holds only if the weights are normalised at each output, also where part of the window falls
  // outside. 1e-7 is about three float steps at 0.37.
  for (int i = 0; i < c.n; ++i) ASSERT_NEAR(dst[i], 0.37f, 1e-7f) << i;
}

INSTANTIATE_TEST_SUITE_P(Clone, CloneSmoothdata,
                         testing::Values(SmoothCase{"width1_n1025", 1025, 1}, SmoothCase{"width2_n1025", 1025, 2},
                                         SmoothCase{"width5_n1025", 1025, 5}, SmoothCase{"width16_n1025", 1025, 16},
                                         SmoothCase{"width4_n2401", 2401, 4}, SmoothCase{"width18_n2401", 2401, 18},
                                         SmoothCase{"width240_n2401", 2401, 240},
                                         SmoothCase{"window_wider_than_signal", 7, 240}),
                         caseName<SmoothCase>);

TEST(CloneSmoothdataShape, WidthOneCopiesAndWidthZeroActsAsOne) {
  const auto src = noise(1025, 3);
  // Widths below one are treated as one. The single weight is then divided by itself, so the copy
  // is exact and needs no tolerance.
  for (const int width : {1, 0, -3}) {
    std::vector<float> dst(src.size());
    tonelink::clone::smoothdata(src.data(), dst.data(), 1025, width);
    EXPECT_EQ(dst, src) << "width " << width;
  }
}

TEST(CloneSmoothdataShape, EvenWidthReachesOneSampleFurtherBack) {
  // An impulse at i0 reaches the outputs i whose window i-2 ... i+1 covers it.
  constexpr int n = 41, i0 = 20;
  std::vector<float> src(n, 0.0f), dst(n);
  src[i0] = 1.0f;
  tonelink::clone::smoothdata(src.data(), dst.data(), n, 4);
  // With i0 = 20, outputs 19 to 22 are non-zero: output 19 sees samples 17 to 20, and output 22
  // sees 20 to 23.
  for (int i = 0; i < n; ++i) EXPECT_EQ(dst[i] != 0.0f, i >= i0 - 1 && i <= i0 + 2) << i;
  // Gaussian weights exp(-0.5 (5k/4)^2) for k = -2 ... 1, normalised.
  const double g[4] = {std::exp(-0.5 * 6.25), std::exp(-0.5 * 1.5625), 1.0, std::exp(-0.5 * 1.5625)};
  const double sum = g[0] + g[1] + g[2] + g[3];
  // Output 22 meets the impulse at offset -2, the far end of the window: 0.0439 / 1.9595 = 0.0224.
  // Output 20 meets it at the centre and gets 0.5103.
  EXPECT_FLOAT_EQ(dst[i0 + 2], static_cast<float>(g[0] / sum));
  EXPECT_FLOAT_EQ(dst[i0], static_cast<float>(g[2] / sum));
  // Offsets +1 and -1 carry the same weight, so these two agree exactly although the window is
  // lopsided.
  EXPECT_EQ(dst[i0 - 1], dst[i0 + 1]);
}

TEST(CloneSmoothdataShape, EndsRenormaliseOverTheSamplesInside) {
  // At i = 0 with width 5 only offsets 0, 1, 2 exist: a ramp 0, 1, 2 ... gives
  // their weighted mean rather than a value pulled towards zero.
  std::vector<float> src(20), dst(20);
  std::iota(src.begin(), src.end(), 0.0f);
  tonelink::clone::smoothdata(src.data(), dst.data(), 20, 5);
  const double g1 = std::exp(-0.5), g2 = std::exp(-2.0);
  // In numbers (0.6065 + 2 * 0.1353) / 1.7419 = 0.504. Without dividing by the weights inside the
  // signal, the result would depend on how many samples are cut off.
  EXPECT_FLOAT_EQ(dst[0], static_cast<float>((g1 + 2 * g2) / (1 + g1 + g2)));
  // Away from the ends the odd window is symmetric, so a ramp passes through unchanged.
  EXPECT_FLOAT_EQ(dst[10], 10.0f);
}

//==============================================================================
TEST(CloneInterp1, ReturnsTheValuesAtTheKnotsAndLinesBetween) {
  const std::vector<float> x{10.0f, 20.0f, 25.0f, 100.0f}, y{1.0f, -3.0f, 7.0f, 7.5f};
  std::vector<float> q{10.0f, 20.0f, 25.0f, 100.0f, 15.0f, 22.5f, 62.5f}, out(q.size());
  tonelink::clone::interp1(x.data(), 4, y.data(), q.data(), static_cast<int>(q.size()), out.data());
  // The last three are midpoints: (1 - 3) / 2 = -1, (-3 + 7) / 2 = 2 and (7 + 7.5) / 2 = 7.25. The
  // knots are unevenly spaced, so an assumed constant step would miss them.
  const std::vector<float> expected{1.0f, -3.0f, 7.0f, 7.5f, -1.0f, 2.0f, 7.25f};
  for (std::size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(out[i], expected[i], 1e-5f) << q[i];
}

TEST(CloneInterp1, ExtendsTheLastSegmentAndGivesFltMaxBelowTheFirstKnot) {
  const std::vector<float> x{0.0f, 1.0f, 2.0f}, y{0.0f, 1.0f, 3.0f};
  // The first query lies past the last knot and follows the last line: 3 + 2 * (4 - 2) = 7. A NaN
  // compares false with each knot, so it finds none below it and ends like the query under the
  // first knot.
  std::vector<float> q{4.0f, -0.001f, std::nanf("")}, out(3);
  tonelink::clone::interp1(x.data(), 3, y.data(), q.data(), 3, out.data());
  EXPECT_FLOAT_EQ(out[0], 7.0f);
  EXPECT_EQ(out[1], 3.4028235e38f);
  EXPECT_EQ(out[2], 3.4028235e38f);
  // With no knots there is no line to follow, so each query gets the same marker value.
  tonelink::clone::interp1(x.data(), 0, y.data(), q.data(), 3, out.data());
  for (float v : out) EXPECT_EQ(v, FLT_MAX);
}

TEST(CloneInterp1, UnsortedKnotsUseTheNearestKnotBelowAndItsOwnLine) {
  // Lines by array order: knot 0 (0,0)-(2,2); knots 1 and 2 (2,2)-(1,10).
  const std::vector<float> x{0.0f, 2.0f, 1.0f}, y{0.0f, 2.0f, 10.0f};
  // 0.5 uses knot 0 with slope 1. 1.5 is nearest above x = 1, the last knot, whose line is the one
  // from knot 1, slope (10 - 2) / (1 - 2) = -8: 10 - 8 * 0.5 = 6. 2.5 is nearest above x = 2 and
  // takes the same line: 2 - 8 * 0.5 = -2.
  std::vector<float> q{0.5f, 1.5f, 2.5f}, out(3);
  tonelink::clone::interp1(x.data(), 3, y.data(), q.data(), 3, out.data());
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_FLOAT_EQ(out[1], 6.0f);
  EXPECT_FLOAT_EQ(out[2], -2.0f);
}

TEST(CloneInterp1, FarQueryTiedByRoundingTakesTheFirstKnot) {
  // 1e8 - x rounds to 1e8 for every knot, so knot 0's line (slope 1) wins over
  // the last segment's (slope 3).
  const std::vector<float> x{0.0f, 1.0f, 2.0f, 3.0f}, y{0.0f, 1.0f, 3.0f, 6.0f};
  // Floats near 1e8 are 8 apart, so taking off up to 3 changes nothing and the four distances tie.
  // A later knot must be strictly nearer to win; if ties went to the last one, the result would be
  // about 3e8.
  const float q = 1e8f;
  float out = 0.0f;
  tonelink::clone::interp1(x.data(), 4, y.data(), &q, 1, &out);
  EXPECT_EQ(out, 1e8f);
}

//==============================================================================
struct DsfCase {
  const char* name;
  // Number of input points and number of output points.
  int n, m;
};

class CloneDownSampleSmoothFreq : public testing::TestWithParam<DsfCase> {};

TEST_P(CloneDownSampleSmoothFreq, FlatResponseStaysFlatOnTheLinearGrid) {
  const auto& c = GetParam();
  std::vector<float> freq(c.n);
  // An even grid from 0 to 24000 Hz: 1025 points lie 23.4375 Hz apart, 2401 points 10 Hz.
  for (int k = 0; k < c.n; ++k) freq[k] = static_cast<float>(k) * 24000.0f / static_cast<float>(c.n - 1);
  for (const float level : {1.0f, 2.0f}) {
    std::vector<float> mag(c.n, level), out(c.m, -1.0f), outFreq(c.m, -1.0f);
    tonelink::clone::downSampleSmoothFreq(mag.data(), freq.data(), c.n, c.m, out.data(), outFreq.data());
    for (int i = 0; i < c.m; ++i) ASSERT_NEAR(out[i], level, level * 2e-6f) << i;
    // Both ends must equal the input's ends exactly, while the points between may drift by up to
    // 0.1 Hz.
    EXPECT_EQ(outFreq[0], freq[0]);
    EXPECT_EQ(outFreq[c.m - 1], freq[c.n - 1]);
    for (int i = 0; i < c.m; ++i) ASSERT_NEAR(outFreq[i], i * 24000.0 / (c.m - 1), 0.1) << i;  // float accumulation
  }
}

INSTANTIATE_TEST_SUITE_P(Clone, CloneDownSampleSmoothFreq,
                         testing::Values(DsfCase{"same_size_1025", 1025, 1025}, DsfCase{"bins_to_h1_taps", 1025, 128},
                                         DsfCase{"period_bins_to_256", 2401, 256},
                                         DsfCase{"period_bins_same_size", 2401, 2401}),
                         caseName<DsfCase>);

TEST(CloneDownSampleSmoothFreqGrid, OutputsMayOverwriteTheInputs) {
  constexpr int n = 1025;
  std::vector<float> freq(n), mag(n);
  // The magnitude ripples, unlike the flat case above, so a value overwritten before its last use
  // would change the result.
  for (int k = 0; k < n; ++k) freq[k] = k * 23.4375f, mag[k] = 1.0f + 0.5f * std::sin(k * 0.01f);
  std::vector<float> out(n), outFreq(n), inPlaceMag(mag), inPlaceFreq(freq);
  tonelink::clone::downSampleSmoothFreq(mag.data(), freq.data(), n, n, out.data(), outFreq.data());
  // Input and output are the same arrays here. The results must equal the separate ones bit for
  // bit, so overlap may not influence the arithmetic at all.
  tonelink::clone::downSampleSmoothFreq(inPlaceMag.data(), inPlaceFreq.data(), n, n, inPlaceMag.data(), inPlaceFreq.data());
  EXPECT_EQ(inPlaceMag, out);
  EXPECT_EQ(inPlaceFreq, outFreq);
}

//==============================================================================
struct MinPhaseCase {
  const char* name;
  // Magnitude bins from DC to half the rate, and taps wanted. The full response has N = 2 * nMag -
  // 2 taps, so 128 bins mean N = 254.
  int nMag, nOut;
};

class CloneMinPhaseIR : public testing::TestWithParam<MinPhaseCase> {};

TEST_P(CloneMinPhaseIR, FftDesignMatchesTheDirectSums) {
  const auto& c = GetParam();
  for (const uint32_t seed : {1u, 2u}) {
    auto mag = noise(static_cast<std::size_t>(c.nMag), seed, 1.0f);
    // Keeps magnitudes between 0.05 and 4.05, far above a hundred-thousandth of the peak, so the
    // floor plays no part in this comparison.
    for (auto& v : mag) v = 0.05f + std::fabs(v) * 4.0f;
    std::vector<float> out(c.nOut);
    tonelink::clone::minPhaseIR(mag.data(), c.nMag, c.nOut, out.data());
    const auto ref = directMinPhase(mag, c.nOut);
    // Float rounding of N-term sums: about eps sqrt(N) relative to the peak.
    const float tol = 2.0f * 1.1920929e-7f * std::sqrt(static_cast<float>(2 * c.nMag - 2)) * maxAbs(ref);
    for (int i = 0; i < c.nOut; ++i) ASSERT_NEAR(out[i], ref[i], tol) << "seed " << seed << " tap " << i;
  }
}

TEST_P(CloneMinPhaseIR, UnitMagnitudeIsAnImpulseWithItsDcRemoved) {
  const auto& c = GetParam();
  std::vector<float> mag(c.nMag, 1.0f), out(c.nOut);
  tonelink::clone::minPhaseIR(mag.data(), c.nMag, c.nOut, out.data());
  // h = delta, E = 1; after the mean 1/nOut is removed and the energy restored.
  const double n = c.nOut, scale = 1.0 / std::sqrt(1.0 - 1.0 / n);
  // Taking the mean off leaves the energy at 1 - 1/n, and `scale` brings it back to 1. For n = 2
  // the taps are 0.7071 and -0.7071.
  EXPECT_NEAR(out[0], (1.0 - 1.0 / n) * scale, 1e-5);
  for (int i = 1; i < c.nOut; ++i) ASSERT_NEAR(out[i], -scale / n, 1e-5) << i;
  EXPECT_NEAR(std::accumulate(out.begin(), out.end(), 0.0), 0.0, 1e-5);
  EXPECT_NEAR(energyOf(out), 1.0, 5e-5);  // single-precision energy sums
}

TEST_P(CloneMinPhaseIR, ZeroMagnitudeIsNotFlooredAndGivesAnEpsilonImpulse) {
  const auto& c = GetParam();
  std::vector<float> mag(c.nMag, 0.0f), out(c.nOut);
  tonelink::clone::minPhaseIR(mag.data(), c.nMag, c.nOut, out.data());
  // Every log is ln(eps), so h = eps delta: the unit case scaled by eps.
  const double eps = 1.1920929e-7, n = c.nOut, scale = eps / std::sqrt(1.0 - 1.0 / n);
  // Both sides are divided by eps so the tolerance is relative. Compared directly, a result of all
  // zeros would pass within 1e-4.
  EXPECT_NEAR(out[0] / eps, (1.0 - 1.0 / n) * scale / eps, 1e-4);
  EXPECT_NEAR(energyOf(out) / (eps * eps), 1.0, 1e-4);
}

TEST_P(CloneMinPhaseIR, TruncatedResponseHasNoDcAndTheFullEnergy) {
  const auto& c = GetParam();
  auto mag = noise(static_cast<std::size_t>(c.nMag), 11, 1.0f);
  // At least 0.2 against a peak of at most 1.2, so no bin is raised by the floor and the energy
  // sum below can use the magnitudes as they are.
  for (auto& v : mag) v = 0.2f + std::fabs(v);
  std::vector<float> out(c.nOut), full(2 * c.nMag - 2);
  tonelink::clone::minPhaseIR(mag.data(), c.nMag, c.nOut, out.data());
  EXPECT_NEAR(std::accumulate(out.begin(), out.end(), 0.0) / c.nOut, 0.0, 1e-6 * maxAbs(out));
  // Parseval: the full N-tap response has energy mean(|mag|^2) over the N bins.
  double e = 0.0;
  const int N = 2 * c.nMag - 2;
  for (int k = 0; k < N; ++k) {
    // Bins past the middle mirror the lower ones: with nMag = 128 and N = 254, k = 128 reads
    // mag[126]. DC and the middle bin are thus counted once, the others twice. The small term is
    // the epsilon that goes in before the logarithm.
    const double m = mag[k < c.nMag ? k : N - k] + 1.1920929e-7;
    e += m * m;
  }
  // Also holds when the response is cut, as with 700 of 2048 taps: the rescaling makes up for the
  // energy lost in the cut tail and in the removed mean.
  EXPECT_NEAR(energyOf(out), e / N, 1e-4 * e / N);
}

// The rows cover outputs shorter than N, one as long as N (2048), and the smallest design, where
// two bins give N = 2.
INSTANTIATE_TEST_SUITE_P(Clone, CloneMinPhaseIR,
                         testing::Values(MinPhaseCase{"input_eq_254", 128, 128},
                                         MinPhaseCase{"period_correction_510", 256, 256},
                                         MinPhaseCase{"output_eq_2048", 1025, 2048},
                                         MinPhaseCase{"output_eq_truncated", 1025, 700},
                                         MinPhaseCase{"smallest_2", 2, 2}),
                         caseName<MinPhaseCase>);

TEST(CloneMinPhaseIRFloor, BinsFarBelowThePeakAreRaisedToItsHundredThousandth) {
  // A floored spectrum designs the same filter as one given the floor itself.
  std::vector<float> mag(128, 1.0f), floored(128, 1.0f);
  // The peak is 1, so the floor is 1e-5. One bin is zero and one is tiny but not zero; both must
  // end up at the floor.
  mag[40] = 0.0f, mag[41] = 1e-9f;
  // The product is formed in double and then rounded to float. The two designs are compared bit
  // for bit, so even a floor one float step away could show.
  floored[40] = floored[41] = static_cast<float>(1.0 * 1e-5);
  std::vector<float> a(128), b(128);
  tonelink::clone::minPhaseIR(mag.data(), 128, 128, a.data());
  tonelink::clone::minPhaseIR(floored.data(), 128, 128, b.data());
  EXPECT_EQ(a, b);
}

TEST(CloneMinPhaseIRFloor, OutOfRangeArgumentsWriteNothingOrZeroPad) {
  std::vector<float> mag(4, 1.0f), out(10, -1.0f);
  // One bin would give N = 0, which leaves nothing to transform.
  tonelink::clone::minPhaseIR(mag.data(), 1, 4, out.data());
  EXPECT_EQ(out[0], -1.0f);
  tonelink::clone::minPhaseIR(mag.data(), 4, 10, out.data());  // N = 6: taps 6 ... 9 are zero before the DC removal
  EXPECT_NEAR(std::accumulate(out.begin(), out.end(), 0.0), 0.0, 1e-6);
  // Past N the taps start as equal zeros, and removing the mean and rescaling treat them alike, so
  // they must stay equal.
  EXPECT_EQ(out[6], out[9]);
}

TEST(CloneMinPhaseIRThreads, ConcurrentDesignsOfNewSizesMatchSequentialOnes) {
  // Both conversion workers may plan transforms of a size for the first time at once.
  const std::vector<int> sizes{301, 302, 303, 304};
  std::vector<std::vector<float>> mags, together(sizes.size()), alone(sizes.size());
  for (const int nMag : sizes) {
    auto m = noise(static_cast<std::size_t>(nMag), static_cast<uint32_t>(nMag), 1.0f);
    for (auto& v : m) v = 0.1f + std::fabs(v);
    mags.push_back(m);
  }
  // Touches element i alone, and the outer vectors already have their size, so the two threads
  // share no data they write.
  auto design = [&](std::size_t i, std::vector<float>& out) {
    out.assign(static_cast<std::size_t>(sizes[i]), 0.0f);
    tonelink::clone::minPhaseIR(mags[i].data(), sizes[i], sizes[i], out.data());
  };
  // Each thread takes two sizes, so the first use of a size on one can meet a design in progress
  // on the other.
  std::thread a([&] { design(0, together[0]), design(2, together[2]); });
  std::thread b([&] { design(1, together[1]), design(3, together[3]); });
  a.join();
  b.join();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // The designs made alone must come last: run first, they would already have used each size
    // once, and the threads would meet nothing new.
    design(i, alone[i]);
    EXPECT_EQ(together[i], alone[i]) << sizes[i];
  }
}
