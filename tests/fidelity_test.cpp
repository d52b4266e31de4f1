// Clone fidelity: the held-out material, and the ESR measurement against a
// model whose response is known exactly (the chain's own impulse response).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "clone/RKFftw.h"
#include "clone/RKFidelity.h"
#include "clone/RKNamRender.h"
#include "clone/RKTestSignal.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace tonelink::clone;

namespace {

double rms(const float* x, std::size_t n) {
  double e = 0.0;
  for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return n > 0 ? std::sqrt(e / static_cast<double>(n)) : 0.0;
}

// Share of the energy of x's first 2^18 samples (44100 Hz) between lo and hi Hz.
double bandShare(const std::vector<float>& x, double lo, double hi) {
  constexpr int n = 1 << 18;
  auto in = fftwFloats(n), out = fftwFloats(n + 2);
  std::copy_n(x.begin(), std::min<std::size_t>(x.size(), n), in.get());
  fftwf_execute_dft_r2c(realForwardPlan(n), in.get(), asComplex(out.get()));
  double band = 0.0, all = 0.0;
  for (int k = 1; k <= n / 2; ++k) {
    const double p = static_cast<double>(out[2 * k]) * out[2 * k] + static_cast<double>(out[2 * k + 1]) * out[2 * k + 1];
    const double hz = k * 44100.0 / n;
    all += p;
    if (hz >= lo && hz <= hi) band += p;
  }
  return band / all;
}

}  // namespace

TEST(HeldOutSignal, IsDeterministicGuitarMaterialAtPlayingLevels) {
  const auto x = makeHeldOutSignal(10.0);
  ASSERT_EQ(x.size(), 441000u);
  EXPECT_EQ(x, makeHeldOutSignal(10.0));

  float peak = 0.0f;
  for (float v : x) {
    ASSERT_TRUE(std::isfinite(v));
    peak = std::max(peak, std::abs(v));
  }
  EXPECT_NEAR(peak, 0.708f, 0.01f);
  EXPECT_GT(bandShare(x, 70.0, 6000.0), 0.97);

  // Dynamics: half-second windows span quiet and loud playing, and no
  // stretch longer than a note gap is silent.
  double quiet = 1.0, loud = 0.0;
  for (std::size_t w = 0; w + 22050 <= x.size(); w += 22050) {
    const double r = rms(x.data() + w, 22050);
    quiet = std::min(quiet, r), loud = std::max(loud, r);
  }
  EXPECT_GT(quiet, 0.003);
  EXPECT_GT(20.0 * std::log10(loud / quiet), 10.0);
}

TEST(HeldOutSignal, IsNotTheStimulusGuitarSegment) {
  const auto x = makeHeldOutSignal(10.0);
  const auto stimulus = makeTestSignal();
  const std::size_t from = static_cast<std::size_t>(TestSignalLayout::kGuitarStart * 44100);
  double cross = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) cross += static_cast<double>(x[i]) * stimulus[from + i];
  const double correlation = cross / (rms(x.data(), x.size()) * rms(stimulus.data() + from, x.size()) * x.size());
  EXPECT_LT(std::abs(correlation), 0.1);
}

class MeasureFidelity : public ::testing::Test {
 protected:
  static constexpr int kDelay = 48;  // 1 ms at 48 kHz: far more than the chain's own lag
  static constexpr int kTaps = 600;

  void SetUp() override {
    kpa.init(48000.0f);
    // A linear chain (the shaper far below its ceilings, no low-cut, whose long
    // tail a short model could not hold) with both equalisers doing something.
    const float shaper[4] = {100.0f, 100.0f, 0.01f, 0.01f};
    std::copy(std::begin(shaper), std::end(shaper), kpa.shaper);
    kpa.lcB[0] = 1.0, kpa.lcB[1] = kpa.lcB[2] = 0.0, kpa.lcA[0] = kpa.lcA[1] = 0.0;
    std::fill(kpa.h1.begin(), kpa.h1.end(), 0.0f);
    kpa.h1[0] = 0.6f, kpa.h1[1] = 0.3f;
    std::fill(kpa.h2.begin(), kpa.h2.end(), 0.0f);
    kpa.h2[0] = 0.9f, kpa.h2[40] = -0.4f;

    // The model: the chain's impulse response after kDelay samples, divided by
    // the render gain, so its aligned response is the chain's output.
    std::vector<float> ir(kTaps, 0.0f);
    ir[0] = 0.01f;
    kpa.runModel(ir.data(), kTaps, true, true);
    std::vector<float> weights(kDelay + kTaps, 0.0f);
    for (int i = 0; i < kTaps; ++i) weights[static_cast<std::size_t>(kDelay + i)] = ir[static_cast<std::size_t>(i)] * 100.0f / kResponseGain;
    const nlohmann::json model = {{"version", "0.5.4"},
                                  {"architecture", "Linear"},
                                  {"config", {{"receptive_field", kDelay + kTaps}, {"bias", false}}},
                                  {"weights", weights},
                                  {"sample_rate", 48000}};
    path = tonelink::test::testHome() / "fidelity" / "chain.nam";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << model.dump();
  }

  RKKPA kpa;
  fs::path path;
};

TEST_F(MeasureFidelity, ChainAgainstItselfScoresNearZeroOnlyWhenAlignedAsTheFit) {
  const auto signal = makeHeldOutSignal(2.0);
  struct Case {
    int delay;
    bool close;
  };
  for (const Case c : {Case{kDelay, true}, Case{0, false}, Case{2 * kDelay, false}}) {
    SCOPED_TRACE(c.delay);
    kpa.responseDelay = c.delay;
    const Fidelity f = measureFidelity(kpa, tonelink::test::utf8(path), signal);
    EXPECT_EQ(f.rate, 48000);
    ASSERT_EQ(f.model.size(), f.clone.size());
    EXPECT_EQ(f.model.size(), 96000u - static_cast<std::size_t>(c.delay));
    if (c.close)
      EXPECT_LT(f.esr, 1e-3);
    else
      EXPECT_GT(f.esr, 0.3);
  }
}

TEST_F(MeasureFidelity, AnUnreadableModelThrows) {
  kpa.responseDelay = kDelay;
  EXPECT_ANY_THROW(measureFidelity(kpa, tonelink::test::utf8(path.parent_path() / "missing.nam"), makeHeldOutSignal(1.0)));
}

// A record measured against its own output, scaled and shifted: the figures
// must name the scale as level and polarity and take the shift out.
TEST(MeasureRecord, SeparatesLevelPolarityAndLagFromTheError) {
  RKKPA kpa;
  kpa.init(44100.0f);
  const float shaper[4] = {0.9f, 0.7f, 2.5f, 3.25f};
  std::copy(std::begin(shaper), std::end(shaper), kpa.shaper);
  std::fill(kpa.h1.begin(), kpa.h1.end(), 0.0f);
  kpa.h1[0] = 0.6f, kpa.h1[1] = 0.3f;
  std::fill(kpa.h2.begin(), kpa.h2.end(), 0.0f);
  kpa.h2[0] = 0.9f, kpa.h2[40] = -0.4f;
  const CloneRecord record = kpa.buildRecord();
  const auto signal = makeHeldOutSignal(2.0);
  RKKPA player;
  ASSERT_TRUE(player.loadRecord(record));
  std::vector<float> out(signal);
  player.runModel(out.data(), static_cast<int>(out.size()), true, true);

  struct Case {
    float scale;
    int delay;       // samples the model's response lags the record's output
    int lag;         // the lag the figures are measured at
    double levelDb;  // clone over model
    bool inverted;
  };
  for (const Case c : {Case{-0.5f, 3, 0, 6.02, true}, Case{2.0f, -2, 0, -6.02, false}, Case{1.0f, 5, 5, 0.0, false}}) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", delay " << c.delay);
    std::vector<float> response(out.size(), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto j = static_cast<std::ptrdiff_t>(i) + c.delay;
      if (j >= 0 && j < static_cast<std::ptrdiff_t>(out.size())) response[static_cast<std::size_t>(j)] = c.scale * out[i];
    }
    const RecordFigures f = measureRecord(record, signal, response, c.lag);
    ASSERT_TRUE(f.ok());
    EXPECT_NEAR(f.esr, recordEsr(record, signal, response, c.lag), 1e-9);
    EXPECT_LT(f.alignedEsr, 1e-6);
    EXPECT_EQ(f.lagShift, c.delay - c.lag);
    EXPECT_NEAR(f.gain, c.scale, 1e-3);
    EXPECT_EQ(f.inverted, c.inverted);
    EXPECT_NEAR(f.levelDb, c.levelDb, 0.05);
    EXPECT_NEAR(f.spectra.meanDifferenceDb, std::abs(c.levelDb), 0.05);
    if (c.delay == c.lag) EXPECT_LT(f.esr, 1e-6);
    else EXPECT_GT(f.esr, 0.1);
  }

  // Nothing to compare with: no figures, rather than a polarity or a level.
  const RecordFigures silent = measureRecord(record, signal, std::vector<float>(signal.size(), 0.0f), 0);
  EXPECT_FALSE(silent.ok());
  EXPECT_TRUE(std::isinf(silent.esr));
}
