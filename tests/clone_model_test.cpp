// The device's amp chain as RKKPA runs it: initial state, biquads, half-band
// resamplers, waveshaper, model runs and the loading of recordings.
// WavFiles.h uses M_PI, which mingw-w64 declares only on request.
#define _USE_MATH_DEFINES
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>

#include "clone/chain/RKKPA.h"
#include "clone/RKThreads.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WavFiles.h"

using tonelink::test::sine;
using tonelink::test::WavFormat;
using tonelink::test::writeWav;

namespace {

// Names the rows of a parameter table after their `name` field.
template <class Case>
std::string caseName(const testing::TestParamInfo<Case>& p) {
  return p.param.name;
}

// Least-squares amplitude of a sine of hz in x[from, to).
double sineAmplitude(const std::vector<float>& x, std::size_t from, std::size_t to, double hz, double rate) {
  // Fits s and c parts together by the normal equations, so neither the phase of the tone nor a
  // window that holds a broken number of periods changes the result.
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate, s = std::sin(w), c = std::cos(w);
    ss += s * s, cc += c * c, sc += s * c, xs += x[i] * s, xc += x[i] * c;
  }
  // The determinant of the 2x2 system; an empty range or hz of 0 makes it zero and the result is
  // then not a finite amplitude.
  const double det = ss * cc - sc * sc;
  return std::hypot((xs * cc - xc * sc) / det, (xc * ss - xs * sc) / det);
}

// Gives the caller its own initialised object, so coefficients or filter memories that one test
// changes don't reach another.
std::unique_ptr<RKKPA> kpaAt(float rate) {
  auto kpa = std::make_unique<RKKPA>();
  kpa->init(rate);
  return kpa;
}

}  // namespace

//==============================================================================
TEST(CloneInit, LowCutAt48kHasTheDesignedCoefficients) {
  double b[3], a[2];
  RKKPA::designLowCut(48000.0f, b, a);
  EXPECT_NEAR(b[0], 0.9963044, 5e-8);
  EXPECT_NEAR(b[1], -1.9926088, 5e-8);
  // The numerator is b0 * (1, -2, 1): -2 * 0.9963044 = -1.9926088. Its sum is zero, which is what
  // blocks DC. The array a holds just the two feedback terms; the leading 1 is implied.
  EXPECT_EQ(b[2], b[0]);
  EXPECT_NEAR(a[0], -1.9925951, 5e-8);
  EXPECT_NEAR(a[1], 0.9926225, 5e-8);
}

TEST(CloneInit, StartsFromIdentityEqualisersUnitShaperAndPassThroughPreFilter) {
  const auto kpa = kpaAt(48000.0f);
  ASSERT_TRUE(kpa->initialised);
  EXPECT_EQ(kpa->nyquist, 24000.0f);
  EXPECT_EQ(kpa->nbins, 1025);
  EXPECT_EQ(kpa->nfft, 2048);
  // An eighth of a second: 48000 / 8 = 6000. At 44100 Hz the quotient is 5512.5, and the 5513
  // expected at the end of this test pins the rounding of the half upwards.
  EXPECT_EQ(kpa->segLen, 6000);
  EXPECT_EQ(kpa->h1.size(), 128u);
  EXPECT_EQ(kpa->h2.size(), 2048u);
  EXPECT_EQ(kpa->h1[0], 1.0f);
  EXPECT_EQ(std::accumulate(kpa->h2.begin(), kpa->h2.end(), 0.0f), 1.0f);
  for (float s : kpa->shaper) EXPECT_EQ(s, 1.0f);
  EXPECT_EQ(kpa->preB[0], 1.0);
  EXPECT_EQ(kpa->preB[1] + kpa->preB[2] + kpa->preA[0] + kpa->preA[1], 0.0);
  double b[3], a[2];
  RKKPA::designLowCut(48000.0f, b, a);
  EXPECT_EQ(kpa->lcB[1], b[1]);
  EXPECT_EQ(kpa->lcA[1], a[1]);
  // 70 s of samples plus 600 more, 3360600 in all. The buffer has its full size before any
  // recording is loaded, and the loading tests rely on that.
  EXPECT_EQ(kpa->inputSignal.size(), 70u * 48000 + 600);
  EXPECT_FALSE(kpa->inputLoaded || kpa->outputLoaded);
  EXPECT_EQ(kpaAt(44100.0f)->segLen, 5513);
}

TEST(CloneInit, MelGridRunsFromEightyHertzToTenKilohertzInEqualMelSteps) {
  const auto kpa = kpaAt(48000.0f);
  EXPECT_EQ(kpa->melGridHz[0], 80.0f);
  EXPECT_EQ(kpa->melGridHz[511], 10000.0f);
  for (int k = 1; k < 511; ++k) {
    ASSERT_GT(kpa->melGridHz[k], kpa->melGridHz[k - 1]);
    // 512 points make 511 steps. From melOfHz(80) = 121.956, k = 1 lies at 127.73 and k = 511
    // would reach 3073.22, the mel value of 10 kHz. The two ends are compared exactly above, so
    // the loop leaves them out.
    ASSERT_NEAR(tonelink::clone::melOfHz(kpa->melGridHz[k]), 121.95607 + 5.7754703 * k, 0.05) << k;
  }
}

TEST(CloneInit, SameRateKeepsFittedEqualisersButReselectsTheFilters) {
  const auto kpa = kpaAt(48000.0f);
  // Four marks that tell apart what init keeps and what it resets: a fitted tap, a coefficient of
  // each biquad and a resampler memory.
  kpa->h1[3] = 0.5f;
  kpa->preB[0] = 2.0;
  kpa->lcA[0] = 0.0;
  kpa->upState[0][0] = 1.0f;
  // Floats near 48000 are 1/256 apart, so this literal is stored as 48000.0039 and differs from
  // 48000. Init has to compare rates with a tolerance; an exact comparison would throw away the
  // fitted taps.
  kpa->init(48000.005f);
  EXPECT_EQ(kpa->h1[3], 0.5f);
  EXPECT_EQ(kpa->preB[0], 1.0);
  EXPECT_NE(kpa->lcA[0], 0.0);
  EXPECT_EQ(kpa->upState[0][0], 0.0f);
  kpa->init(44100.0f);  // another rate starts over, low-cut redesigned
  EXPECT_EQ(kpa->h1[3], 0.0f);
  double b[3], a[2];
  RKKPA::designLowCut(44100.0f, b, a);
  EXPECT_EQ(kpa->lcA[0], a[0]);
}

TEST(CloneInit, UnusableRatesAreIgnored) {
  // NAN compares false with everything, so a plain "rate <= 0" check would let it through. At 1e7
  // Hz, 70 s would need 700 million samples for one buffer.
  for (const float rate : {0.0f, -48000.0f, NAN, INFINITY, 1e7f}) {
    RKKPA kpa;
    kpa.init(rate);
    EXPECT_FALSE(kpa.initialised) << rate;
    EXPECT_TRUE(kpa.inputSignal.empty());
  }
}

//==============================================================================
TEST(CloneBiquad, ConstantThroughTheLowCutDecaysToZero) {
  const auto kpa = kpaAt(48000.0f);
  std::vector<float> x(48000, 0.8f);
  double state[3] = {};
  RKKPA::runBiquad(kpa->lcB, kpa->lcA, state, x.data(), static_cast<int>(x.size()));
  // With cleared memories the first output is b0 * 0.8 = 0.797, so the step passes almost whole
  // before it decays.
  EXPECT_GT(x[0], 0.79f);
  // The pole radius is sqrt(0.9926225), about 0.9963 per sample, so after 24000 samples the step
  // response has shrunk far below the bound.
  EXPECT_LT(std::fabs(x[24000]), 1e-6f);
  EXPECT_LT(std::fabs(x.back()), 1e-6f);
}

TEST(CloneBiquad, PassThroughReturnsTheInputUpToTheGainStagingRounding) {
  const auto kpa = kpaAt(48000.0f);
  auto x = sine(4800, 997.0, 48000, 0.9);
  const auto in = x;
  double state[3] = {};
  RKKPA::runBiquad(kpa->preB, kpa->preA, state, x.data(), static_cast<int>(x.size()));
  // The filter works in place, hence the copy in `in`. The tolerance is relative, about two float
  // epsilons, and the tiny constant keeps it above zero where the sine itself is zero.
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], in[i], 2.5e-7f * std::fabs(in[i]) + 1e-30f) << i;
}

//==============================================================================
struct HalfBandCase {
  const char* name;
  // Bounds on output amplitude over input amplitude for the whole up and down path.
  double hz, minGain, maxGain;
};

class CloneHalfBand : public testing::TestWithParam<HalfBandCase> {};

TEST_P(CloneHalfBand, InterpolatorThenDecimatorPassesTheSine) {
  const auto& c = GetParam();
  const auto kpa = kpaAt(48000.0f);
  const auto x = sine(48000, c.hz, 48000, 0.5);
  std::vector<float> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // One sample goes 48 to 96 to 192 kHz and back, stage 1 being the one next to 192 kHz. The
    // state arrays carry the filters from one sample to the next, so each stage must keep its own.
    float two[2], four[4];
    RKKPA::iirUpX2(&x[i], 1, two, kpa->upStages[0], kpa->upCoeffs[0], kpa->upState[0]);
    RKKPA::iirUpX2(two, 2, four, kpa->upStages[1], kpa->upCoeffs[1], kpa->upState[1]);
    // The count means input samples for iirUpX2 but output samples for iirDownX2: here four values
    // go in and 2 come out. The decimators also keep a delay value between calls.
    RKKPA::iirDownX2(four, two, 2, kpa->downStages[1], kpa->downCoeffs[1], kpa->downState[1], &kpa->downDelay[1]);
    RKKPA::iirDownX2(two, &y[i], 1, kpa->downStages[0], kpa->downCoeffs[0], kpa->downState[0],
                         &kpa->downDelay[0]);
  }
  // The first 4800 samples, 0.1 s, are left out so that the settling of the filters doesn't
  // disturb the fit. The fit ignores phase, so the delay of the filters needs no correction.
  const double gain = sineAmplitude(y, 4800, y.size(), c.hz, 48000.0) / 0.5;
  EXPECT_GE(gain, c.minGain);
  EXPECT_LE(gain, c.maxGain);
}

INSTANTIATE_TEST_SUITE_P(Clone, CloneHalfBand,
                         testing::Values(HalfBandCase{"sine_1kHz", 1000.0, 0.99, 1.0},
                                         HalfBandCase{"sine_100Hz", 100.0, 0.99995, 1.00005}),
                         caseName<HalfBandCase>);

TEST(CloneHalfBandImage, InterpolatorSuppressesTheImageOfALowTone) {
  // A 1 kHz tone upsampled to 96 kHz must not leave energy at its 47 kHz image.
  const auto kpa = kpaAt(48000.0f);
  const auto x = sine(9600, 1000.0, 48000, 0.5);
  std::vector<float> up(2 * x.size());
  RKKPA::iirUpX2(x.data(), static_cast<int>(x.size()), up.data(), kpa->upStages[0], kpa->upCoeffs[0],
                     kpa->upState[0]);
  // An amplitude of 0.5 at the doubled rate shows that the interpolator makes up for the halving
  // that inserted samples would cause. The fit starts at output sample 4800, which is input sample
  // 2400.
  EXPECT_NEAR(sineAmplitude(up, 4800, up.size(), 1000.0, 96000.0), 0.5, 0.005);
  // 1e-3 against the tone's 0.5 puts the image at least 54 dB down.
  EXPECT_LT(sineAmplitude(up, 4800, up.size(), 47000.0, 96000.0), 1e-3);
}

//==============================================================================
struct ShaperCase {
  const char* name;
  float v, expected;
};

class CloneShaper : public testing::TestWithParam<ShaperCase> {};

TEST_P(CloneShaper, UnitShaperFollowsOneMinusExponential) {
  const auto& c = GetParam();
  const float unit[4] = {1, 1, 1, 1};
  // With all four values 1 the curve is 1 - exp(-v) for positive v and its mirror image for
  // negative v: v = 1 gives 0.63212 and v = -1 gives -0.63212.
  EXPECT_NEAR(RKKPA::shaperCurve(unit, c.v), c.expected, 1e-7f);
  // A held level settles through interpolator, shaper and decimator (unity at DC).
  const auto kpa = kpaAt(48000.0f);
  float y = 0.0f;
  // Earlier outputs still hold the transient of the resamplers, so just the last of the 400 is
  // compared.
  for (int i = 0; i < 400; ++i) y = kpa->shapeOversampled(c.v);
  EXPECT_NEAR(y, c.expected, 2e-6f);
}

INSTANTIATE_TEST_SUITE_P(Clone, CloneShaper,
                         testing::Values(ShaperCase{"zero_stays_zero", 0.0f, 0.0f},
                                         ShaperCase{"small_positive", 0.01f, 0.00995017f},
                                         ShaperCase{"positive", 1.0f, 0.63212056f},
                                         ShaperCase{"large_positive_saturates", 8.0f, 0.99966454f},
                                         ShaperCase{"negative", -1.0f, -0.63212056f},
                                         ShaperCase{"large_negative_saturates", -8.0f, -0.99966454f}),
                         caseName<ShaperCase>);

TEST(CloneShaperSlopes, CeilingsAndRatesActOnTheirOwnSide) {
  // Order of the values: positive ceiling, negative ceiling, positive rate, negative rate. Near
  // zero the slope is ceiling times rate, 2 * 3 = 6 above and 0.5 * 4 = 2 below; far out the
  // exponential vanishes and the ceiling is left.
  const float s[4] = {2.0f, 0.5f, 3.0f, 4.0f};
  const float dv = 1e-4f;
  EXPECT_NEAR(RKKPA::shaperCurve(s, dv) / dv, 2.0f * 3.0f, 0.01f);
  EXPECT_NEAR(RKKPA::shaperCurve(s, -dv) / -dv, 0.5f * 4.0f, 0.01f);
  EXPECT_NEAR(RKKPA::shaperCurve(s, 50.0f), 2.0f, 1e-6f);
  EXPECT_NEAR(RKKPA::shaperCurve(s, -50.0f), -0.5f, 1e-6f);
}

//==============================================================================
TEST(CloneModelRun, SmallSignalPassesTheIdentityChainAndEqualisersApplyInOrder) {
  const auto kpa = kpaAt(48000.0f);
  // At 0.001 the shaper is almost linear: 1 - exp(-v) differs from v by about v * v / 2 = 5e-7.
  // The run can therefore be compared with the plain sine.
  const auto x = sine(24000, 1000.0, 48000, 0.001);
  auto plain = x, withEqs = x;
  kpa->runModel(plain.data(), static_cast<int>(plain.size()), false, false);
  kpa->runModel(withEqs.data(), static_cast<int>(withEqs.size()), true, true);
  EXPECT_NEAR(sineAmplitude(plain, 4800, plain.size(), 1000.0, 48000.0), 0.001, 2e-5);
  // Identity equalisers through the 16-bit-twiddle convolver: within 3e-4 of the level.
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(withEqs[i], plain[i], 3e-7f) << i;

  // h2 after the low-cut: a pure delay of 100 samples shifts the whole run.
  std::fill(kpa->h2.begin(), kpa->h2.end(), 0.0f);
  // The taps are changed between runs of one object, so runModel has to work from the present h2
  // and not from a spectrum kept from the run before.
  kpa->h2[100] = 1.0f;
  auto delayed = x;
  kpa->runModel(delayed.data(), static_cast<int>(delayed.size()), false, true);
  for (std::size_t i = 100; i < x.size(); ++i) ASSERT_NEAR(delayed[i], plain[i - 100], 3e-7f) << i;
}

TEST(CloneModelRun, TheUnrolledWaveshaperStageGivesTheSampleBySampleBits) {
  // Two objects with the same settings, since both ways of running change the filter memories.
  RKKPA a, b;
  for (RKKPA* k : {&a, &b}) {
    k->init(48000.0f);
    const float shaper[4] = {0.45f, 0.3f, 7.0f, 11.0f};
    std::copy(shaper, shaper + 4, k->shaper);
  }
  std::vector<float> x(4000), y;
  // The squared index modulo 977 makes the level jump between samples and reach 1.2 on both sides.
  // Every 500th sample is zero, which exercises the point where the curve changes sides.
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = 1.2f * std::sin(0.013f * static_cast<float>(i * i % 977)) * (i % 500 == 0 ? 0.0f : 1.0f);
  y = x;
  a.shapeBlock(x.data(), 1500);  // two blocks: the memories carry over
  a.shapeBlock(x.data() + 1500, 2500);
  for (float& v : y) v = b.shapeOversampled(v);
  // Equality is exact, so shapeBlock may not reorder float operations in a way that rounds
  // differently.
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(x[i], y[i]) << i;
}

TEST(CloneModelRun, RunsStartFromClearedMemories) {
  const auto kpa = kpaAt(48000.0f);
  // Changing just the positive side makes the curve asymmetric, and the run ends in the middle of
  // a signal. Memories left over from the first run would therefore alter the start of the second.
  kpa->shaper[0] = 0.7f, kpa->shaper[2] = 2.0f;
  const auto x = sine(5000, 440.0, 48000, 0.8);
  auto first = x, second = x;
  kpa->runModel(first.data(), static_cast<int>(first.size()), true, false);
  kpa->runModel(second.data(), static_cast<int>(second.size()), true, false);
  EXPECT_EQ(first, second);
}

// A long run with the input equaliser splits into two stages on two threads
// that hand chunks over: the samples are those of the one-thread run.
TEST(CloneModelRun, TwoThreadsRunTheOneThreadSamples) {
  const auto kpa = kpaAt(48000.0f);
  kpa->shaper[0] = 0.7f, kpa->shaper[2] = 2.0f;
  // The 123 extra samples make the length no multiple of 4096, so a short remainder at the end is
  // covered too.
  const auto x = sine(20 * 4096 + 123, 440.0, 48000, 0.8);
  auto one = x, two = x;
  {
    // The limit object lives just for this block; the second run below starts after it is gone.
    const tonelink::clone::ConversionThreads limit(1);
    kpa->runModel(one.data(), static_cast<int>(one.size()), true, true);
  }
  kpa->runModel(two.data(), static_cast<int>(two.size()), true, true);
  EXPECT_EQ(two, one);
}

//==============================================================================
namespace {

std::filesystem::path recordingsDir() { return tonelink::test::testHome() / "clone_recordings"; }

// Written once per run: the fixtures are large (70 s) and shared by the table.
std::filesystem::path recording(const std::string& name, int rate, double seconds, int channels) {
  const auto path = recordingsDir() / (name + ".wav");
  // The name alone decides whether a file is reused. A name must therefore stand for one rate,
  // length and channel count, or a test would get the file of another.
  if (!std::filesystem::exists(path)) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<std::vector<float>> ch;
    // Channel 0 carries 440 Hz and channel 1 carries 880 Hz, so reading or mixing in the wrong
    // channel shows in the samples.
    for (int c = 0; c < channels; ++c) ch.push_back(sine(frames, 440.0 * (c + 1), rate, 0.5));
    // Past 70 s the file holds a marker level that must not reach the buffer.
    for (auto& v : ch)
      for (std::size_t i = static_cast<std::size_t>(70.0 * rate); i < frames; ++i) v[i] = 0.25f;
    writeWav(path, ch, rate, WavFormat::Int16);
  }
  return path;
}

juce::String pathText(const std::filesystem::path& p) { return juce::String(p.string()); }

}  // namespace

struct LoadCase {
  const char* name;
  // A function rather than a string, so that the large file is written when its test runs and not
  // while the table is being built.
  std::function<juce::String()> path;
  bool loads;
};

class CloneRecordingLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(CloneRecordingLoad, AcceptsOnlySeventySecondsAtTheObjectsRate) {
  const auto& c = GetParam();
  const auto kpa = kpaAt(48000.0f);
  kpa->setInputSignalPath(c.path());
  kpa->setOutputSignalPath(c.path());
  EXPECT_EQ(kpa->inputLoaded, c.loads);
  EXPECT_EQ(kpa->outputLoaded, c.loads);
  if (!c.loads) {
    // A refused file must leave the buffer at its full length and all zero, as init made it; a
    // partly copied file would fail here.
    EXPECT_EQ(std::count(kpa->inputSignal.begin(), kpa->inputSignal.end(), 0.0f),
              static_cast<long>(kpa->inputSignal.size()));
    return;
  }
  // Channel 0 only, 16-bit accurate, then exactly 600 zeros.
  const auto left = sine(70 * 48000, 440.0, 48000, 0.5);
  // The tolerance is one 16-bit step. Checking every 997th sample still covers the full 70 s with
  // about 3400 comparisons.
  for (std::size_t i = 0; i < left.size(); i += 997) ASSERT_NEAR(kpa->inputSignal[i], left[i], 1.0 / 32767) << i;
  // In the 71 s file the samples after 70 s are 0.25, so copying past the limit would show up
  // here.
  for (std::size_t i = left.size(); i < kpa->inputSignal.size(); ++i) ASSERT_EQ(kpa->inputSignal[i], 0.0f) << i;
  EXPECT_EQ(kpa->outputSignal, kpa->inputSignal);
}

INSTANTIATE_TEST_SUITE_P(
    Clone, CloneRecordingLoad,
    testing::Values(LoadCase{"seventy_seconds_loads", [] { return pathText(recording("mono70", 48000, 70.0, 1)); },
                             true},
                    LoadCase{"stereo_loads_its_left_channel_and_ignores_the_rest",
                             [] { return pathText(recording("stereo71", 48000, 71.0, 2)); }, true},
                    LoadCase{"sixty_nine_point_nine_seconds_is_refused",
                             [] { return pathText(recording("mono69_9", 48000, 69.9, 1)); }, false},
                    LoadCase{"another_rate_is_refused",
                             [] { return pathText(recording("mono70_44k", 44100, 70.0, 1)); }, false},
                    LoadCase{"missing_file_is_refused", [] { return pathText(recordingsDir() / "absent.wav"); }, false},
                    LoadCase{"text_file_is_refused",
                             [] {
                               // The name ends in .wav, so the refusal has to come from the
                               // content.
                               const auto p = recordingsDir() / "notes.wav";
                               std::filesystem::create_directories(p.parent_path());
                               // The temporary stream closes at the end of this statement, so the
                               // text is written out before the path is used.
                               std::ofstream(p) << "not audio at all";
                               return pathText(p);
                             },
                             false},
                    LoadCase{"relative_path_is_refused", [] { return juce::String("mono70.wav"); }, false},
                    LoadCase{"empty_path_is_refused", [] { return juce::String(); }, false}),
    caseName<LoadCase>);

TEST(CloneRecordingLoadOrder, RefusedFileKeepsTheEarlierRecordingAndNothingLoadsBeforeInit) {
  // Without init the object has no rate to compare the file with, so even a recording that loads
  // elsewhere is refused.
  RKKPA fresh;
  fresh.setInputSignalPath(pathText(recording("mono70", 48000, 70.0, 1)));
  EXPECT_FALSE(fresh.inputLoaded);

  const auto kpa = kpaAt(48000.0f);
  kpa->setInputSignalPath(pathText(recording("mono70", 48000, 70.0, 1)));
  ASSERT_TRUE(kpa->inputLoaded);
  // A full copy is compared because both files hold the same sine: they differ just in the last
  // 0.1 s, from sample 3355200 on.
  const auto before = kpa->inputSignal;
  kpa->setInputSignalPath(pathText(recording("mono69_9", 48000, 69.9, 1)));
  EXPECT_TRUE(kpa->inputLoaded);
  EXPECT_EQ(kpa->inputSignal, before);
}
