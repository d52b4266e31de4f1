// Cloning from a recording: the lag of a re-amped response is found and
// trimmed, the fit is the one the aligned response gives, and what cannot be
// a response to the stimulus is refused with a reason.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "audiofile/RKSampleRate.h"
#include "clone/convert/RKCapture.h"
#include "clone/stimulus/RKNoise.h"
#include "clone/stimulus/RKTestSignal.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WavFiles.h"

namespace fs = std::filesystem;
using tonelink::clone::checkCapture;
using tonelink::clone::fitCapture;
using tonelink::test::WavFormat;
using tonelink::test::writeWav;

namespace {

constexpr int kRate = 48000;

// Built once and then shared, since the refusal cases ask for it repeatedly. The test signal is
// taken as 44.1 kHz and converted, so its sample count grows by 48000 / 44100.
const std::vector<float>& stimulusAt48k() {
  static const std::vector<float> x = [] {
    const auto s = tonelink::clone::makeTestSignal();
    auto b = std::make_unique<juce::AudioBuffer<float>>(1, static_cast<int>(s.size()));
    std::copy(s.begin(), s.end(), b->getWritePointer(0));
    // The converter takes ownership of the buffer, so `b` must not be used after this line.
    const auto y = convertSampleRate(std::move(b), 44100.0f, static_cast<float>(kRate));
    return std::vector<float>(y->getReadPointer(0), y->getReadPointer(0) + y->getNumSamples());
  }();
  return x;
}

// A small amp: one-pole low-pass into a hard-driven tanh, inverting.
std::vector<float> amp(const std::vector<float>& x, int lag) {
  // A positive lag lengthens the output, so the end of the response is kept and not cut off.
  std::vector<float> y(x.size() + static_cast<std::size_t>(std::max(lag, 0)), 0.0f);
  double z = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    z += 0.3 * (x[i] - z);
    // With a negative lag the first indices would wrap to huge values, and the size check below
    // would drop them.
    const std::size_t at = static_cast<std::size_t>(static_cast<long>(i) + lag);
    // The tanh keeps the output within 0.5 of zero, so writing it as 24-bit audio does not clip
    // it.
    if (at < y.size()) y[at] = static_cast<float>(-0.5 * std::tanh(6.0 * z));
  }
  return y;
}

// Files of an earlier run stay in place here; the tests write their inputs anew before reading
// them.
fs::path folder(const std::string& name) {
  const auto dir = tonelink::test::testHome() / "capture" / name;
  fs::create_directories(dir);
  return dir;
}

juce::String str(const fs::path& p) { return juce::String::fromUTF8(p.string().c_str()); }

}  // namespace

// A response recorded 37 ms late, in stereo, gives the record the aligned
// response gives: the lag is measured and trimmed, the first channel used.
TEST(CloneCapture, ALaggingStereoRecordingFitsAsTheAlignedOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "two whole fits, minutes when instrumented; the tool's fit step runs this path under the sanitizers";
#endif
  const auto dir = folder("lag");
  const fs::path stimulus = dir / "stimulus.wav";
  ASSERT_TRUE(tonelink::clone::writeTestSignal(juce::File(str(stimulus))));
  const int lag = 1776;  // 37 ms
  const auto late = amp(stimulusAt48k(), lag);
  // A steady level has nothing in common with the stimulus, so using this channel or mixing it in
  // would spoil the match.
  std::vector<float> other(late.size(), 0.3f);  // the second channel is not the response
  writeWav(dir / "late.wav", {late, other}, kRate, WavFormat::Int24);
  writeWav(dir / "aligned.wav", {amp(stimulusAt48k(), 0)}, kRate, WavFormat::Int24);

  const auto a = fitCapture(str(stimulus), str(dir / "late.wav"), juce::File(str(dir / "work-late")), {}, nullptr);
  // Checked ahead of the record, so a refused recording is reported with its reason and not just
  // as a missing record.
  ASSERT_TRUE(a.check.ok()) << a.check.problem.toStdString();
  // Not exact, because the amp's low-pass adds a delay of its own: 0.7 / 0.3, about 2.3 samples at
  // the lowest frequencies and less higher up.
  EXPECT_NEAR(a.check.lag, lag, 2);
  EXPECT_LT(a.check.correlation, -0.5) << "an inverting amp correlates negatively";
  ASSERT_NE(a.job.record, nullptr) << a.job.failure;
  const auto b = fitCapture(str(stimulus), str(dir / "aligned.wav"), juce::File(str(dir / "work-aligned")), {}, nullptr);
  ASSERT_NE(b.job.record, nullptr) << b.job.failure;
  EXPECT_NEAR(b.check.lag, 0, 2);
  // The amp's own delay is in both measurements and cancels, so the difference must be exactly
  // 1776. If it were one sample off, the two trimmed responses would not line up and the records
  // could differ.
  ASSERT_EQ(a.check.lag - b.check.lag, lag);
  EXPECT_EQ(a.job.analysis->responseDelay, b.job.analysis->responseDelay);
  // Compares the records' contents, not the pointers; both were checked for null above.
  EXPECT_EQ(*a.job.record, *b.job.record);
}

// One response that must be turned down, the rate it claims, and a piece of the message expected
// in return.
struct Refusal {
  const char* name;
  // A function and not the samples themselves: the table is built when the tests are registered,
  // and this way the long signals are made only when a case runs.
  std::function<std::vector<float>()> response;
  double rate;
  const char* says;
};

class CloneCaptureRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(CloneCaptureRefuses, WhatCannotBeAResponseToTheStimulus) {
  const auto& c = GetParam();
  // Works on samples in memory, so these refusals depend on no file and start no fit.
  const auto check = checkCapture(stimulusAt48k(), c.response(), c.rate);
  EXPECT_FALSE(check.ok());
  // Looks for the particular reason, since a response refused on other grounds would satisfy the
  // check above as well.
  EXPECT_TRUE(check.problem.contains(c.says)) << check.problem.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloneCaptureRefuses,
    testing::Values(
        Refusal{"RateTooLow", [] { return amp(stimulusAt48k(), 0); }, 22050.0, "44.1 to 96 kHz"},
        Refusal{"TooShort", [] { return std::vector<float>(10 * kRate, 0.1f); }, kRate, "must hold the whole stimulus"},
        Refusal{"Silent", [] { return std::vector<float>(stimulusAt48k().size(), 0.0f); }, kRate, "silent"},
        Refusal{"ClippedThroughout",
                [] {
                  auto y = stimulusAt48k();
                  // Any sample beyond 1/300 of full scale, about 0.0033, ends up at exactly 1 or
                  // -1.
                  for (float& v : y) v = std::clamp(300.0f * v, -1.0f, 1.0f);
                  return y;
                },
                kRate, "clipped throughout"},
        Refusal{"Unrelated",
                [] {
                  // Length, rate and level are all plausible, so the content alone can give this
                  // response away.
                  tonelink::clone::Noise noise(99);
                  std::vector<float> y(stimulusAt48k().size());
                  for (float& v : y) v = static_cast<float>(0.1 * noise.next());
                  return y;
                },
                kRate, "does not follow the stimulus"},
        Refusal{"EndsBeforeTheStimulus",
                [] {
                  auto y = amp(stimulusAt48k(), 4800);  // 100 ms late, cut at 70 s
                  // 70 * 48000 = 3360000 samples remain. The cut takes away the delayed end, while
                  // the long part before it still follows the stimulus.
                  y.resize(70 * kRate);
                  return y;
                },
                kRate, "before the stimulus does"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CloneCapture, UnreadableOrOutOfRangeFilesAreRefusedWithoutARecord) {
  const auto dir = folder("refused");
  const fs::path stimulus = dir / "stimulus.wav";
  ASSERT_TRUE(tonelink::clone::writeTestSignal(juce::File(str(stimulus))));
  // A proper WAV file, unlike the next one, but with a rate below the accepted range and just two
  // seconds long.
  writeWav(dir / "low.wav", {std::vector<float>(22050 * 2, 0.1f)}, 22050, WavFormat::Int16);
  // The unnamed stream closes at the end of the statement, so the text is on disk before the file
  // is opened for reading.
  std::ofstream(dir / "text.wav") << "not audio";
  for (const char* name : {"low.wav", "text.wav", "missing.wav"}) {
    const auto c = fitCapture(str(stimulus), str(dir / name), juce::File(str(dir / "work")), {}, nullptr);
    // Both halves of the result must report the refusal: no record and a failure text in the job,
    // and a check that is not ok.
    EXPECT_EQ(c.job.record, nullptr) << name;
    EXPECT_FALSE(c.check.ok()) << name;
    EXPECT_FALSE(c.job.failure.isEmpty()) << name;
  }
}
