// The clone fit's decisions: the response delay, the waveshaper search, the
// keep-best/back-off rule of a fit pass, and a whole fit on the project's
// stimulus with a response whose chain is known.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "clone/chain/RKKPA.h"
#include "clone/stimulus/RKTestSignal.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

//==============================================================================
struct DelayCase {
  const char* name;
  int at;       // sample after the onset that gets `value`; -1 for none
  float value;
  int expected;
};

class CloneResponseDelay : public testing::TestWithParam<DelayCase> {};

TEST_P(CloneResponseDelay, IsTheFirstSampleBeyondOneHundredthWithinSixHundred) {
  const auto& c = GetParam();
  constexpr int onset = 1000;
  std::vector<float> r(onset + 700, 0.005f);
  for (int i = 0; i < onset; ++i) r[i] = 0.9f;  // loud material before the onset is not looked at
  if (c.at >= 0) r[onset + c.at] = c.value;
  r[onset + 650] = 0.5f;  // beyond the search window
  EXPECT_EQ(RKKPA::findResponseDelay(r.data(), onset), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CloneResponseDelay,
                         testing::Values(DelayCase{"At37", 37, 0.02f, 37}, DelayCase{"Negative", 37, -0.02f, 37},
                                         DelayCase{"AtOnset", 0, 0.5f, 0}, DelayCase{"Last", 599, 0.011f, 599},
                                         DelayCase{"ExactlyOneHundredthIsQuiet", 37, 0.01f, 600},
                                         DelayCase{"NoneGives600", -1, 0.0f, 600}),
                         [](const auto& p) { return std::string(p.param.name); });

// The stimulus' own rise to 0.01 is not the response's lag.
TEST(CloneResponseDelay, TakesOffTheStimulusOwnRise) {
  constexpr int onset = 100;
  std::vector<float> x(onset + 700, 0.0f), y(onset + 700, 0.0f);
  x[onset + 2] = 0.02f;  // the stimulus passes 0.01 two samples in
  y[onset + 7] = 0.3f;
  EXPECT_EQ(RKKPA::findResponseDelay(y.data(), onset), 7);
  EXPECT_EQ(RKKPA::findResponseDelay(y.data(), onset, x.data()), 5);
  y[onset + 1] = 0.3f;  // a loud response passes earlier than its stimulus: no lag, never negative
  EXPECT_EQ(RKKPA::findResponseDelay(y.data(), onset, x.data()), 0);
  std::fill(y.begin(), y.end(), 0.0f);  // no response: 600 stays 600
  EXPECT_EQ(RKKPA::findResponseDelay(y.data(), onset, x.data()), 600);
}

//==============================================================================
// A level sweep as the stimulus has it: 50 windows of 0.1 s at rising levels.
std::vector<float> sweep(float fs) {
  const int n = static_cast<int>(5.0f * fs) + 10;
  std::vector<float> x(static_cast<std::size_t>(n));
  for (int t = 0; t < n; ++t) {
    const int w = std::min(49, static_cast<int>(static_cast<float>(t) / (fs * 0.1f)));
    const float level = std::pow(10.0f, (-48.0f + 48.0f * static_cast<float>(w) / 49.0f) / 20.0f);
    x[static_cast<std::size_t>(t)] = level * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(t) / fs);
  }
  return x;
}

TEST(CloneWaveshaperFit, RecoversAnExponentialCurveAndItsAsymmetry) {
  const float fs = 44100.0f;
  const auto x = sweep(fs);
  const float truth[4] = {0.6f, 0.45f, 2.0f, 3.0f};
  std::vector<float> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = RKKPA::shaperCurve(truth, x[i]);
  const auto fit = RKKPA::fitWaveshaper(x.data(), y.data(), fs);
  EXPECT_NEAR(fit.shaper[0], 0.6f * (1.0f - std::exp(-2.0f)), 1e-3f) << "ceiling = the loudest window's peak";
  EXPECT_NEAR(fit.shaper[1], 0.45f * (1.0f - std::exp(-3.0f)), 1e-3f);
  // Ceilings are the loudest measured peaks, so the fit matches the small-signal
  // slope and keeps the asymmetry rather than the asymptotes.
  for (float v : {0.01f, 0.05f}) {
    EXPECT_NEAR(RKKPA::shaperCurve(fit.shaper, v), RKKPA::shaperCurve(truth, v), 0.1f * RKKPA::shaperCurve(truth, v)) << v;
    EXPECT_NEAR(RKKPA::shaperCurve(fit.shaper, -v), RKKPA::shaperCurve(truth, -v), 0.1f * -RKKPA::shaperCurve(truth, -v)) << -v;
  }
  EXPECT_GT(fit.shaper[0], fit.shaper[1]);
  EXPECT_LT(fit.shaper[2], fit.shaper[3]);
  ASSERT_EQ(fit.curveX.size(), 100u);
  EXPECT_LT(fit.curveX.front(), -0.9f);
  EXPECT_GT(fit.curveX.back(), 0.9f);
}

TEST(CloneWaveshaperFit, WhenNoErrorIsANumberBothFactorsStayOne) {
  const float fs = 44100.0f;
  const auto x = sweep(fs);
  const std::vector<float> silent(x.size(), 0.0f);
  const auto fit = RKKPA::fitWaveshaper(x.data(), silent.data(), fs);
  EXPECT_EQ(fit.kPos, 1.0f);
  EXPECT_EQ(fit.kNeg, 1.0f);
  EXPECT_TRUE(std::isnan(fit.shaper[2]));
}

//==============================================================================
struct JudgeCase {
  const char* name;
  float err, best;
  RKKPA::FitStep expected;
};

class CloneFitPassRule : public testing::TestWithParam<JudgeCase> {};

TEST_P(CloneFitPassRule, KeepsTheBestBacksOffAboveTwentyPercentWorse) {
  const auto& c = GetParam();
  EXPECT_EQ(RKKPA::judgeIteration(c.err, c.best), c.expected);
}

using Step = RKKPA::FitStep;
INSTANTIATE_TEST_SUITE_P(Cases, CloneFitPassRule,
                         testing::Values(JudgeCase{"FirstBelowHundred", 0.5f, 100.0f, Step::Keep},
                                         JudgeCase{"SecondWorseByForty", 0.7f, 0.5f, Step::BackOff},
                                         JudgeCase{"SlightlyWorseContinues", 0.55f, 0.5f, Step::Continue},
                                         JudgeCase{"ExactlyTwentyPercentContinues", 0.6f, 0.5f, Step::Continue},
                                         JudgeCase{"EqualIsNotBetter", 0.5f, 0.5f, Step::Continue},
                                         JudgeCase{"NaNContinues", kNaN, 0.5f, Step::Continue},
                                         JudgeCase{"InfinityBacksOff", kInf, 100.0f, Step::BackOff}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(CloneFitPass, APassWithoutAnyFiniteErrorKeepsItsEntryValues) {
  RKKPA kpa;
  kpa.init(8000.0f);
  kpa.ampWeight.assign(1025, 1.0f);
  const int n = 8000;
  std::vector<float> x(n, kNaN), y(n, 0.1f), target(1025), correction(1025), freq(1025);
  for (int k = 0; k < 1025; ++k)
    target[k] = 1.0f + 0.001f * static_cast<float>(k), correction[k] = 1.0f, freq[k] = static_cast<float>(k) * 8000.0f / 2048.0f;
  std::vector<float> eq1(128, 0.0f), eq2(2048, 0.0f);
  eq1[0] = 0.5f, eq2[0] = 0.25f;
  const auto target0 = target, eq10 = eq1, eq20 = eq2;
  kpa.iterAmpCoeff(x.data(), y.data(), n, 3, 1025.0f, 2048.0f, target.data(), correction.data(), freq.data(), eq1.data(),
                   eq2.data());
  ASSERT_EQ(kpa.fitSteps.size(), 3u);
  for (auto s : kpa.fitSteps) EXPECT_EQ(s, Step::Continue);
  EXPECT_EQ(target, target0);
  EXPECT_EQ(correction, std::vector<float>(1025, 1.0f));
  EXPECT_EQ(eq1, eq10);
  EXPECT_EQ(eq2, eq20);
  EXPECT_EQ(kpa.h1, eq10) << "the object's equalisers follow what the pass keeps";
}

//==============================================================================
// A whole fit against a response made by the device's own chain.
std::unique_ptr<RKKPA> fitWithDelay(const std::vector<float>& x, const std::vector<float>& y, int delay) {
  auto kpa = std::make_unique<RKKPA>();
  kpa->init(44100.0f);
  const int len = kpa->recordingLength();
  kpa->inputSignal.assign(x.begin(), x.begin() + len - 600);
  kpa->inputSignal.resize(static_cast<std::size_t>(len), 0.0f);
  kpa->outputSignal.assign(static_cast<std::size_t>(len), 0.0f);
  std::copy(y.begin(), y.begin() + (len - 600), kpa->outputSignal.begin() + delay);
  kpa->inputLoaded = kpa->outputLoaded = true;
  return kpa;
}

// A fit that ends with a NaN or an infinity anywhere in the chain is not a
// record the device may load: the conversion refuses it on this check.
TEST(CloneFit, AnyNonFiniteChainValueFailsTheFiniteCheck) {
  RKKPA kpa;
  kpa.init(48000.0f);
  ASSERT_TRUE(kpa.parametersFinite());
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (float* value : {&kpa.h1[3], &kpa.h2[2000], &kpa.shaper[2]}) {
    for (const float bad : {nan, inf, -inf}) {
      const float kept = *value;
      *value = bad;
      EXPECT_FALSE(kpa.parametersFinite());
      *value = kept;
    }
  }
  kpa.lcA[1] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(kpa.parametersFinite());
}

TEST(CloneFit, ADelayedResponseIsReadThatMuchLaterAndFitsTheSame) {
  const auto x = tonelink::clone::makeTestSignal();
  RKKPA chain;
  chain.init(44100.0f);
  const float truth[4] = {0.5f, 0.4f, 3.0f, 4.0f};
  std::copy(truth, truth + 4, chain.shaper);
  std::vector<float> y(x);
  chain.runModel(y.data(), static_cast<int>(y.size()), false, false);

  auto direct = fitWithDelay(x, y, 0);
  auto delayed = fitWithDelay(x, y, 37);
  const auto a = direct->startClone(), b = delayed->startClone();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const int d0 = direct->responseDelay;
  ASSERT_LT(d0, 100) << "the stimulus' noise starts abruptly at 6 s";
  EXPECT_EQ(delayed->responseDelay, d0 + 37);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(delayed->shaper[i], direct->shaper[i], 1e-4f * std::abs(direct->shaper[i])) << i;
  EXPECT_EQ(delayed->fitSteps, direct->fitSteps);
  ASSERT_EQ(direct->fitErrors.size(), 10u) << "passes of 3, 2 and 5 iterations";
  for (std::size_t i = 0; i < direct->fitErrors.size(); ++i)
    EXPECT_NEAR(delayed->fitErrors[i], direct->fitErrors[i], 1e-3f) << i;
  // A response the chain can make is fitted closely (mean |ln| residual over 80 Hz - 10 kHz).
  EXPECT_LT(direct->fitError, 0.2f);
}

}  // namespace
