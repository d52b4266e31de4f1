// The conversion stimulus: the time ranges the fit reads hold what it needs.
#include <gtest/gtest.h>

#include <cmath>

#include "audiofile/RKSampleRate.h"
#include "clone/stimulus/RKTestSignal.h"

using tonelink::clone::makeTestSignal;
using L = tonelink::clone::TestSignalLayout;

namespace {

const std::vector<float>& signal() {
  static const std::vector<float> x = makeTestSignal();
  return x;
}
int at(double s) { return static_cast<int>(std::lround(s * L::kRate)); }
double rmsDb(double from, double to) {
  double e = 0;
  for (int i = at(from); i < at(to); ++i) e += double(signal()[static_cast<std::size_t>(i)]) * signal()[static_cast<std::size_t>(i)];
  return 10.0 * std::log10(e / (at(to) - at(from)) + 1e-30);
}
float peak(double from, double to) {
  float p = 0;
  for (int i = at(from); i < at(to); ++i) p = std::max(p, std::abs(signal()[static_cast<std::size_t>(i)]));
  return p;
}

}  // namespace

TEST(TestSignal, LengthAndDeterminism) {
  EXPECT_EQ(signal().size(), static_cast<std::size_t>(71 * 44100));
  EXPECT_EQ(makeTestSignal(), signal());
  EXPECT_LE(peak(0, 71), 1.0f);
}

TEST(TestSignal, LevelSweepHasWholeCyclesAtRisingLevels) {
  const int window = at(0.1);
  double previous = -1e9;
  for (int w = 0; w < L::kSweepWindows; ++w) {
    const double p = 20.0 * std::log10(peak(w * 0.1, (w + 1) * 0.1));
    const double expected = -48.0 + 48.0 * w / (L::kSweepWindows - 1);
    EXPECT_NEAR(p, expected, 0.01) << "window " << w;
    EXPECT_GT(p, previous);
    previous = p;
    // whole cycles: every window starts at a zero crossing going up
    EXPECT_EQ(signal()[static_cast<std::size_t>(w * window)], 0.0f);
    EXPECT_GT(signal()[static_cast<std::size_t>(w * window + 1)], 0.0f);
  }
  EXPECT_EQ(peak(5.0, 6.0), 0.0f) << "silence before the noise";
}

TEST(TestSignal, NoiseSegmentsStartAbruptlyAtTheirLevels) {
  EXPECT_NEAR(rmsDb(6.0, 21.0), -20.0, 0.1);
  EXPECT_NEAR(rmsDb(23.0, 28.0), -32.0, 0.1);
  // loud from its first samples: the response passes 0.01 well within 600 samples
  EXPECT_GT(peak(6.0, 6.0 + 300.0 / 44100), 0.05f);
  EXPECT_GE(peak(6.0, 6.0 + 3.0 / 44100), 0.01f);
  EXPECT_EQ(signal()[static_cast<std::size_t>(at(6.0) - 1)], 0.0f);
  EXPECT_EQ(peak(21.0 + 0.001, 23.0), 0.0f);
  EXPECT_EQ(peak(28.0 + 0.001, 30.0), 0.0f);
}

TEST(TestSignal, GuitarSegmentHasDynamics) {
  EXPECT_NEAR(20.0 * std::log10(peak(30.0, 50.0)), -3.0, 0.01);
  std::vector<double> levels;
  for (double t = 30.0; t < 49.5; t += 0.5) levels.push_back(rmsDb(t, t + 0.5));
  const auto [lo, hi] = std::minmax_element(levels.begin(), levels.end());
  EXPECT_GT(*hi - *lo, 12.0) << "quiet and loud passages";
  EXPECT_GT(*lo, -80.0) << "never silent";
}

TEST(TestSignal, LastSegmentRepeatsEveryTenthOfASecond) {
  const int period = at(0.1);
  for (int i = at(50.0); i + period < at(70.5); ++i)
    ASSERT_EQ(signal()[static_cast<std::size_t>(i)], signal()[static_cast<std::size_t>(i + period)]) << i;
  EXPECT_NEAR(rmsDb(50.0, 70.0), -18.0, 0.1);
}

// At a model's rate the silence before the first noise onset stays silent (a
// loud model must not lift converter ringing past the delay threshold before
// it) and the onset stays sharp: it passes 0.01 within two samples of that
// rate.
class TestSignalAtModelRate : public testing::TestWithParam<int> {};

TEST_P(TestSignalAtModelRate, StaysSilentBeforeTheOnsetAndRisesWithinTwoSamples) {
  const int rate = GetParam();
  // 4.9 - 7 s: the end of the sweep, the silence and the onset; whole samples at every rate.
  const int from = at(4.9), count = at(7.0) - from;
  auto buffer = std::make_unique<juce::AudioBuffer<float>>(1, count);
  std::copy_n(signal().begin() + from, count, buffer->getWritePointer(0));
  const auto y = convertSampleRate(std::move(buffer), 44100.0f, static_cast<float>(rate));
  const float* p = y->getReadPointer(0);
  const int onset = static_cast<int>(std::lround(1.1 * rate));
  float before = 0;
  for (int j = onset - rate / 2; j < onset; ++j) before = std::max(before, std::abs(p[j]));
  EXPECT_LT(before, 1e-4f);
  int first = onset;
  while (first < y->getNumSamples() && std::abs(p[first]) < 0.01f) ++first;
  EXPECT_LE(first - onset, 2);
}

INSTANTIATE_TEST_SUITE_P(Rates, TestSignalAtModelRate, testing::Values(48000, 88200, 96000));
