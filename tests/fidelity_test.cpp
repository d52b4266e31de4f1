// Clone fidelity: the held-out material, and the ESR measurement against a
// model whose response is known exactly (the chain's own impulse response).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "clone/analysis/RKFftw.h"
#include "clone/stimulus/RKFidelity.h"
#include "clone/convert/RKNamRender.h"
#include "clone/stimulus/RKTestSignal.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WavFiles.h"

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

TEST(HeldOutSignal, IsADeterministicGuitarPhraseOverThirtyDecibels) {
  const auto x = makeHeldOutSignal();
  ASSERT_GE(x.size(), 20u * 44100u);
  EXPECT_EQ(x, makeHeldOutSignal());
  const auto head = makeHeldOutSignal(10.0);
  ASSERT_EQ(head.size(), 441000u);
  EXPECT_TRUE(std::equal(head.begin(), head.begin() + 400000, x.begin())) << "a shorter piece is the phrase's beginning";

  float peak = 0.0f;
  for (float v : x) {
    ASSERT_TRUE(std::isfinite(v));
    peak = std::max(peak, std::abs(v));
  }
  EXPECT_NEAR(peak, 0.891f, 0.01f) << "peaks near full scale";
  EXPECT_GT(bandShare(x, 70.0, 6000.0), 0.97);

  // Dynamics over quarter-second windows: loud strums and a quiet passage of
  // notes at least 30 dB below them, and the last chord rings out into silence.
  constexpr std::size_t w = 11025;
  double loud = 0.0, quietPlayed = 1.0;
  for (std::size_t at = 0; at + w <= x.size() - 2 * 44100; at += w) {
    const double r = rms(x.data() + at, w);
    loud = std::max(loud, r);
    if (r > 1e-4) quietPlayed = std::min(quietPlayed, r);
  }
  EXPECT_GT(20.0 * std::log10(loud / quietPlayed), 30.0);
  EXPECT_LT(20.0 * std::log10(rms(x.data() + x.size() - w, w) / loud), -60.0);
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
    double levelDb;  // clone over model
    bool inverted;
  };
  for (const Case c : {Case{-0.5f, 3, 6.02, true}, Case{2.0f, -2, -6.02, false}, Case{1.0f, 0, 0.0, false}}) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", delay " << c.delay);
    std::vector<float> response(out.size(), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto j = static_cast<std::ptrdiff_t>(i) + c.delay;
      if (j >= 0 && j < static_cast<std::ptrdiff_t>(out.size())) response[static_cast<std::size_t>(j)] = c.scale * out[i];
    }
    const RecordFigures f = measureRecord(record, signal, response);
    ASSERT_TRUE(f.ok());
    // As is: sample against sample, no gain, from the lead-in on.
    double error = 0.0, energy = 0.0;
    for (std::size_t i = 4410; i < out.size(); ++i) {
      error += (static_cast<double>(response[i]) - out[i]) * (static_cast<double>(response[i]) - out[i]);
      energy += static_cast<double>(response[i]) * response[i];
    }
    EXPECT_NEAR(f.esr, error / energy, 1e-6 * error / energy);
    EXPECT_NEAR(f.esr, recordEsr(record, signal, response, 0), 1e-9);
    EXPECT_LT(f.alignedEsr, 1e-6);
    EXPECT_EQ(f.latency, -c.delay) << "positive when the clone is later than the model";
    EXPECT_NEAR(f.gain, c.scale, 1e-3);
    EXPECT_EQ(f.inverted, c.inverted);
    EXPECT_NEAR(f.levelDb, c.levelDb, 0.05);
    EXPECT_NEAR(f.spectra.meanDifferenceDb, std::abs(c.levelDb), 0.05);
    if (c.delay == 0 && c.scale == 1.0f) EXPECT_LT(f.esr, 1e-6);
    else EXPECT_GT(f.esr, 0.1);
  }

  // Nothing to compare with: no figures, rather than a polarity or a level.
  const RecordFigures silent = measureRecord(record, signal, std::vector<float>(signal.size(), 0.0f));
  EXPECT_FALSE(silent.ok());
  EXPECT_TRUE(std::isinf(silent.esr));
}

// A player's own DI recording as held-out material: taken at 44.1-96 kHz
// (first channel, brought to 44100 Hz), refused with the reason otherwise.
TEST(HeldOutRecording, TakesADiRecordingAndRefusesWhatCannotServe) {
  using tonelink::test::WavFormat;
  const fs::path dir = tonelink::test::testHome() / "heldout";
  fs::create_directories(dir);
  const auto notes = makeHeldOutSignal(2.0);
  std::vector<float> at48(96000);
  for (std::size_t i = 0; i < at48.size(); ++i) at48[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  tonelink::test::writeWav(dir / "di48.wav", {at48, std::vector<float>(at48.size(), 0.0f)}, 48000, WavFormat::Int24);
  HeldOutMaterial taken;
  std::string problem;
  ASSERT_TRUE(readHeldOut(tonelink::test::utf8(dir / "di48.wav"), taken, problem)) << problem;
  EXPECT_EQ(taken.name, "di48.wav");
  EXPECT_NEAR(static_cast<double>(taken.signal.size()), 88200.0, 2.0);
  EXPECT_NEAR(rms(taken.signal.data() + 4410, 80000), 0.5 / std::sqrt(2.0), 0.01) << "the first channel";

  std::vector<float> clipped(notes);
  for (std::size_t i = 0; i < clipped.size(); i += 100) clipped[i] = 1.0f;
  tonelink::test::writeWav(dir / "silent.wav", {std::vector<float>(88200, 1e-5f)}, 44100, WavFormat::Int24);
  tonelink::test::writeWav(dir / "clipped.wav", {clipped}, 44100, WavFormat::Float32);
  tonelink::test::writeWav(dir / "at32k.wav", {notes}, 32000, WavFormat::Int16);
  tonelink::test::writeWav(dir / "short.wav", {std::vector<float>(notes.begin(), notes.begin() + 20000)}, 44100, WavFormat::Int16);
  std::ofstream(dir / "text.wav") << "not audio";
  struct Case {
    const char* file;
    const char* reason;
  };
  for (const Case c : {Case{"silent.wav", "silent"}, Case{"clipped.wav", "clipped"}, Case{"at32k.wav", "32000 Hz"},
                       Case{"short.wav", "lasts 0.5 s"}, Case{"text.wav", "cannot be read"}, Case{"missing.wav", "not a file"}}) {
    problem.clear();
    EXPECT_FALSE(readHeldOut(tonelink::test::utf8(dir / c.file), taken, problem)) << c.file;
    EXPECT_NE(problem.find(c.reason), std::string::npos) << c.file << ": " << problem;
  }
}
