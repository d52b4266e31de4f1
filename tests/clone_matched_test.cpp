// The matched fit, judged as the device will play it: each record's chain at
// 44100 Hz on held-out guitar material, against amps whose response is known
// (a device chain, a smooth saturating amp) and real WaveNet models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "clone/stimulus/RKFidelity.h"
#include "clone/chain/RKKPA.h"
#include "clone/convert/RKNamConvert.h"
#include "clone/stimulus/RKTestSignal.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace tonelink::clone;

namespace {

// Under the sanitizers (many times slower) the fit takes a few steps only and
// the held-out material is shorter; the pins there are the reduced fit's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr int kSteps = kSanitized ? 3 : 0;

// A minimum-phase FIR of n taps whose magnitude (1025 points, 0 Hz to the
// Nyquist of 44100 Hz) is gain(hz).
template <class F>
std::vector<float> minPhase(int n, F gain) {
  std::vector<float> mag(1025), out(static_cast<std::size_t>(n));
  for (int k = 0; k < 1025; ++k) mag[static_cast<std::size_t>(k)] = gain(22050.0f * static_cast<float>(k) / 1024.0f);
  tonelink::clone::minPhaseIR(mag.data(), 1025, n, out.data());
  return out;
}

float bell(float hz, float centre, float octaves, float db) {
  const float d = std::log2(std::max(hz, 1.0f) / centre) / octaves;
  return std::pow(10.0f, db * std::exp(-d * d) / 20.0f);
}

// A synthetic amp at 44100 Hz: y = amp(x) for the whole signal.
using Amp = std::function<void(std::vector<float>&)>;

Amp deviceChainAmp() {
  return [](std::vector<float>& x) {
    RKKPA chain;
    chain.init(44100.0f);
    const float shaper[4] = {0.5f, 0.35f, 6.0f, 9.0f};
    std::copy(shaper, shaper + 4, chain.shaper);
    chain.h1 = minPhase(128, [](float hz) { return 2.0f * bell(hz, 800.0f, 1.5f, 8.0f) / (1.0f + hz / 6000.0f); });
    chain.h2 = minPhase(2048, [](float hz) {
      return bell(hz, 120.0f, 1.0f, 4.0f) * bell(hz, 2500.0f, 1.0f, 6.0f) / (1.0f + std::pow(hz / 5000.0f, 4.0f));
    });
    chain.runModel(x.data(), static_cast<int>(x.size()), true, true);
  };
}

Amp smoothAmp() {
  return [](std::vector<float>& x) {
    // Two one-pole low-passes at 3 kHz into a tanh driven about 26 dB, then out.
    const double pole = std::exp(-2.0 * 3.14159265358979 * 3000.0 / 44100.0);
    double s1 = 0.0, s2 = 0.0;
    for (float& v : x) {
      s1 = (1.0 - pole) * v + pole * s1;
      s2 = (1.0 - pole) * s1 + pole * s2;
      v = static_cast<float>(0.4 * std::tanh(20.0 * s2));
    }
  };
}

Amp hardClipAmp() {
  return [](std::vector<float>& x) {
    // A hard clip: the waveshaper's rates run up to their bound.
    for (float& v : x) v = std::clamp(40.0f * v, -0.3f, 0.25f);
  };
}

struct Outcome {
  double exact = 0.0, matched = 0.0;  // ESR as is, each record as the device plays it
  int latency = 0;                    // of the delivered record, samples at 44100 Hz
  bool delivered = false;
  float shaper[4] = {};  // of the delivered record
};

// Fits `fitted` (recordings loaded) both ways and scores both records on
// held-out material x44 against the amp's response y44.
Outcome fitAndScore(RKKPA& fitted, const std::vector<float>& x44, const std::vector<float>& y44, const char* name) {
  const auto exact = fitted.startClone();
  EXPECT_NE(exact, nullptr);
  if (exact == nullptr) return {};
  struct Call {
    int step, steps;
    double validationEsr;
  };
  std::vector<Call> calls;
  const CloneRecord record = fitted.matchClone(
      *exact, [&](int step, int steps, double esr) { calls.push_back({step, steps, esr}); }, nullptr, kSteps);
  const auto& m = fitted.matched;
  // Progress: the validation error of the state before every step, then the
  // steps taken and the lowest validation error, the state delivered.
  // (A step that finds no better state is announced but not taken.)
  const auto taken = static_cast<std::size_t>(m.iterations);
  EXPECT_TRUE(calls.size() == taken + 1 || calls.size() == taken + 2) << name << ": " << calls.size() << " calls";
  for (std::size_t k = 0; k + 1 < calls.size() && k <= taken; ++k) {
    EXPECT_EQ(calls[k].step, static_cast<int>(k));
    EXPECT_FLOAT_EQ(static_cast<float>(calls[k].validationEsr), m.validationEsr[k]);
  }
  if (!calls.empty()) {
    EXPECT_EQ(calls.back().step, m.iterations);
    EXPECT_FLOAT_EQ(static_cast<float>(calls.back().validationEsr), m.validationEsr[static_cast<std::size_t>(m.bestIteration)]);
    for (const Call& c : calls) EXPECT_EQ(c.steps, calls.front().steps);
    EXPECT_LE(m.iterations, calls.front().steps);
  }
  // The matched record is kept for reports whether or not it is delivered.
  EXPECT_TRUE(m.record.has_value());
  if (m.record && m.delivered) {
    EXPECT_EQ(*m.record, record);
  }
  if (!m.delivered) {
    EXPECT_EQ(record, *exact);
  }
  Outcome o;
  o.exact = recordEsr(*exact, x44, y44, 0);
  const RecordFigures delivered = measureRecord(record, x44, y44);
  o.matched = delivered.esr;
  o.latency = delivered.latency;
  o.delivered = m.delivered;
  RKKPA player;
  EXPECT_TRUE(player.loadRecord(record));
  std::copy(player.shaper, player.shaper + 4, o.shaper);
  std::printf("[%s] delivered shaper: ceilings %.4g / %.4g, rates %.4g / %.4g\n", name, o.shaper[0], o.shaper[1], o.shaper[2],
              o.shaper[3]);
  std::printf("[%s] held-out ESR through the record: device-exact %.4f, matched %.4f (%s); slice %.4f -> %.4f;"
              " %d steps, %d evaluations, best %d, fit ESR %.4f -> %.4f, validation %.4f -> %.4f\n",
              name, o.exact, o.matched, m.delivered ? "delivered" : "device-exact kept", m.exactRecordEsr,
              m.matchedRecordEsr, m.iterations, m.evaluations, m.bestIteration, m.fitEsr.front(), m.fitEsr.back(),
              m.validationEsr.front(), m.validationEsr[static_cast<std::size_t>(m.bestIteration)]);
  return o;
}

//==============================================================================
struct SyntheticCase {
  const char* name;
  Amp (*amp)();
  double pin;           // matched ESR on held-out material stays below (measured figure in the table)
  double sanitizedPin;  // the same for the few-step fit; below 0: not run under the sanitizers
};

class CloneMatchedSynthetic : public testing::TestWithParam<SyntheticCase> {};

TEST_P(CloneMatchedSynthetic, RecordFollowsTheAmpOnHeldOutMaterial) {
  const auto& c = GetParam();
  if (kSanitized && c.sanitizedPin < 0.0) GTEST_SKIP() << "covered by the plain build";
  const Amp amp = c.amp();
  std::vector<float> x = makeTestSignal(), y = x;
  amp(y);
  RKKPA kpa;
  kpa.init(44100.0f);
  const int len = kpa.recordingLength();
  std::copy(x.begin(), x.begin() + (len - kRecordingTail), kpa.inputSignal.begin());
  std::copy(y.begin(), y.begin() + (len - kRecordingTail), kpa.outputSignal.begin());
  kpa.inputLoaded = kpa.outputLoaded = true;

  const auto held = makeHeldOutSignal(kSanitized ? 4.0 : 10.0);
  std::vector<float> heldResponse = held;
  amp(heldResponse);
  const Outcome o = fitAndScore(kpa, held, heldResponse, c.name);
  EXPECT_TRUE(o.delivered);
  EXPECT_LT(o.matched, kSanitized ? c.sanitizedPin : c.pin);
  EXPECT_LT(o.matched, o.exact);
  EXPECT_LE(std::abs(o.latency), 1) << "the record lines up with the amp";
  for (int i = 0; i < 4; ++i) EXPECT_GT(o.shaper[i], 0.0f) << i;
  EXPECT_LE(std::max(o.shaper[2], o.shaper[3]), 1e4f) << "rates stay bounded";
}

INSTANTIATE_TEST_SUITE_P(Amps, CloneMatchedSynthetic,
                         // Measured as is on the phrase's first 10 s (device-exact -> matched): 0.43 -> 0.0044,
                         // 1.03 -> 0.15, 1.03 -> 0.52. The smooth amp and the clipper answer at once, sooner
                         // than the device's chain can, so a record lined up with them trades tone for it.
                         testing::Values(SyntheticCase{"device_chain", deviceChainAmp, 0.008, 0.1},
                                         SyntheticCase{"smooth", smoothAmp, 0.25, -1.0},
                                         SyntheticCase{"hard_clip", hardClipAmp, 0.6, -1.0}),
                         [](const auto& p) { return std::string(p.param.name); });

//==============================================================================
struct WaveNetCase {
  const char* name;
  double pin;  // matched ESR as is on the built-in phrase stays below (the full fit; measured 0.49 and 0.20)
};

class CloneMatchedWaveNet : public testing::TestWithParam<WaveNetCase> {};

TEST_P(CloneMatchedWaveNet, HalvesTheDeviceExactErrorAndIsNeverWorse) {
  const char* name = GetParam().name;
  const fs::path model = fs::path(TONELINK_SHARED_DIR) / "fixtures" / "nam" / (std::string(name) + ".nam");
  if (!fs::exists(model)) GTEST_SKIP() << "shared fixtures not beside the checkout";
  // A figure for a real model, not a memory check: rendering 71 s of a WaveNet
  // fully instrumented costs ten minutes, and the synthetic amps take the
  // matched fit through the same code under the sanitizer.
  if (kSanitized) GTEST_SKIP() << "numeric target: checked in the uninstrumented builds";
  const fs::path dir = tonelink::test::testHome() / "matched";
  fs::create_directories(dir);
  const auto signal = dir / "signal.wav";
  if (!fs::exists(signal)) {
    ASSERT_TRUE(writeTestSignal(juce::File(juce::String::fromUTF8(tonelink::test::utf8(signal).c_str()))));
  }
  const auto response = dir / (std::string(name) + "-response.wav");
  auto job = convertModel(juce::String::fromUTF8(tonelink::test::utf8(signal).c_str()),
                          juce::String::fromUTF8(tonelink::test::utf8(response).c_str()), tonelink::test::utf8(model), {},
                          nullptr);
  ASSERT_NE(job.record, nullptr) << job.failure;
  const auto held = makeHeldOutSignal();
  const auto heldResponse = renderResponseAt44100(tonelink::test::utf8(model), held, static_cast<float>(job.rate));
  RKKPA& kpa = *job.analysis;
  const CloneRecord record = kpa.matchClone(*job.record, {}, nullptr, kSteps);
  const auto& m = kpa.matched;
  // Both records as the device plays them against the model as it is.
  const RecordFigures exact = measureRecord(*job.record, held, heldResponse);
  const RecordFigures matched = measureRecord(record, held, heldResponse);
  std::printf("[%s] built-in phrase, as is / after gain and lag / latency: device-exact %.4f / %.4f / %+.3f ms, "
              "matched %.4f / %.4f / %+.3f ms (%s); validation %.4f -> %.4f; %d steps, %d evaluations, best %d, "
              "fit ESR %.4f -> %.4f\n",
              name, exact.esr, exact.alignedEsr, exact.latencyMs(), matched.esr, matched.alignedEsr, matched.latencyMs(),
              m.delivered ? "delivered" : "device-exact kept", m.exactRecordEsr, m.matchedRecordEsr, m.iterations,
              m.evaluations, m.bestIteration, m.fitEsr.front(), m.fitEsr.back());
  EXPECT_TRUE(m.delivered);
  EXPECT_LT(matched.esr, 0.5 * exact.esr);
  EXPECT_LE(matched.esr, 1.25 * matched.alignedEsr) << "the matched record lines up with the model";
  EXPECT_LE(std::abs(matched.latency), 1);
  EXPECT_LT(matched.esr, GetParam().pin);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CloneMatchedWaveNet,
                         testing::Values(WaveNetCase{"wavenet_standard", 0.55}, WaveNetCase{"wavenet_standard_hg", 0.25}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
