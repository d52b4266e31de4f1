// The 8840-byte clone data record: layout, CRC and the equalisers at 44100 Hz.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <cstring>
#include <limits>

#include "clone/record/RKCloneRecord.h"
#include "clone/chain/RKKPA.h"
#include "clone/RKThreads.h"

using tonelink::clone::CloneRecord;
using tonelink::clone::crc16Modbus;

namespace {

uint32_t u32At(const CloneRecord& r, std::size_t at) {
  return static_cast<uint32_t>(r[at]) | static_cast<uint32_t>(r[at + 1]) << 8 | static_cast<uint32_t>(r[at + 2]) << 16 |
         static_cast<uint32_t>(r[at + 3]) << 24;
}
float f32At(const CloneRecord& r, std::size_t at) {
  const uint32_t u = u32At(r, at);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
double f64At(const CloneRecord& r, std::size_t at) {
  const uint64_t u = static_cast<uint64_t>(u32At(r, at)) | static_cast<uint64_t>(u32At(r, at + 4)) << 32;
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}
float irAt(const CloneRecord& r, int index) { return f32At(r, 136 + 4 * static_cast<std::size_t>(index)); }

// An object with every record field set to something recognisable.
std::unique_ptr<RKKPA> fittedAt(float rate) {
  auto kpa = std::make_unique<RKKPA>();
  kpa->init(rate);
  const double pre[5] = {0.5, -0.25, 0.125, -0.0625, 0.03125};
  std::copy(pre, pre + 3, kpa->preB);
  std::copy(pre + 3, pre + 5, kpa->preA);
  const float shaper[4] = {0.9f, 0.7f, 2.5f, 3.25f};
  std::copy(shaper, shaper + 4, kpa->shaper);
  for (int i = 0; i < 128; ++i) kpa->h1[i] = 0.01f * static_cast<float>(i % 7) - 0.02f;
  for (int i = 0; i < 2048; ++i)
    kpa->h2[i] = 0.1f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / rate));
  return kpa;
}

}  // namespace

TEST(CloneCrc, ModbusCheckValueAndEmptyInput) {
  const char* text = "123456789";
  EXPECT_EQ(crc16Modbus(reinterpret_cast<const uint8_t*>(text), 9), 0x4B37);
  EXPECT_EQ(crc16Modbus(nullptr, 0), 0xFFFF);
}

TEST(CloneRecordLayout, HeaderFiltersShaperAndSlotsAreWhereTheDeviceReadsThem) {
  const auto kpa = fittedAt(48000.0f);
  const CloneRecord r = kpa->buildRecord();
  EXPECT_EQ(std::memcmp(r.data(), "ROVO", 4), 0);
  EXPECT_EQ(u32At(r, 4), 8840u);
  for (int i = 10; i < 20; ++i) EXPECT_EQ(r[i], 0) << i;
  EXPECT_EQ(u32At(r, 20), 8704u);
  const double pre[5] = {0.5, -0.25, 0.125, -0.0625, 0.03125};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f64At(r, 24 + 8 * i), pre[i]) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f64At(r, 64 + 8 * i), kpa->lcB[i]) << i;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(f64At(r, 88 + 8 * i), kpa->lcA[i]) << i;
  EXPECT_NEAR(f64At(r, 64), 0.9963044, 5e-8);  // biquads stay at the analysis rate
  const float shaper[4] = {0.9f, 0.7f, 2.5f, 3.25f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f32At(r, 104 + 4 * i), shaper[i]) << i;
  EXPECT_EQ(u32At(r, 120), 0u);
  EXPECT_EQ(u32At(r, 124), 128u);
  EXPECT_EQ(u32At(r, 128), 128u);
  EXPECT_EQ(u32At(r, 132), 2048u);
}

TEST(CloneRecordLayout, CrcCoversBytesTwelveOnwardsStoredHighByteFirst) {
  const auto kpa = fittedAt(48000.0f);
  CloneRecord r = kpa->buildRecord();
  const uint16_t crc = crc16Modbus(r.data() + 12, 8840 - 12);
  EXPECT_EQ(r[8], crc >> 8);
  EXPECT_EQ(r[9], crc & 0xFF);
  // Bytes 0 ... 11 are outside the CRC; any byte after them is inside.
  r[0] ^= 0xFF;
  EXPECT_EQ(crc16Modbus(r.data() + 12, 8840 - 12), crc);
  r[8839] ^= 1;
  EXPECT_NE(crc16Modbus(r.data() + 12, 8840 - 12), crc);
}

TEST(CloneRecordEqualisers, AtTheDeviceRateTheyPassUnchangedWithTheOutputOneTimesFour) {
  const auto kpa = fittedAt(44100.0f);
  const CloneRecord r = kpa->buildRecord();
  for (int i = 0; i < 128; ++i) ASSERT_EQ(irAt(r, i), kpa->h1[i]) << i;
  for (int i = 0; i < 2048; ++i) ASSERT_EQ(irAt(r, 128 + i), 4.0f * kpa->h2[i]) << i;
}

TEST(CloneRecordEqualisers, AtAnotherRateTheyAreResampledTo44100AndZeroFilled) {
  const auto kpa = fittedAt(48000.0f);
  const CloneRecord r = kpa->buildRecord();
  // 128 taps at 48 kHz are 117 at 44.1 kHz, 2048 are 1881; the rest of each slot is zero.
  for (int i = 117; i < 128; ++i) ASSERT_EQ(irAt(r, i), 0.0f) << i;
  for (int i = 1881; i < 2048; ++i) ASSERT_EQ(irAt(r, 128 + i), 0.0f) << i;
  EXPECT_NE(irAt(r, 116), 0.0f);
  // h2 is a 1 kHz sine of 0.1: in the record, the same tone at 44.1 kHz, times 4
  // for the output stage and 48000/44100 for the fewer taps per second.
  const double amplitude = 0.4 * 48000.0 / 44100.0;
  for (int j = 200; j < 1700; ++j)
    ASSERT_NEAR(irAt(r, 128 + j), amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * j / 44100.0), 2e-3) << j;
}

// Magnitude in dB of an impulse response sampled at fs, at frequency f.
double magnitudeDb(const float* h, int n, double fs, double f) {
  double re = 0.0, im = 0.0;
  for (int k = 0; k < n; ++k) {
    re += h[k] * std::cos(2.0 * std::numbers::pi * f * k / fs);
    im -= h[k] * std::sin(2.0 * std::numbers::pi * f * k / fs);
  }
  return 10.0 * std::log10(re * re + im * im);
}

// The record holds the equalisers that were fitted. A minimum-phase one is
// re-designed at 44100 Hz from its magnitude (resampled, it lost its gain to
// the fewer taps per second, and the ringing before its first tap, which a
// causal slot cannot hold, cost up to 0.7 dB by 16 kHz); one whose phase was
// fitted is resampled, scaled by the rate ratio.
TEST(CloneRecordEqualisers, KeepTheFittedMagnitudeAtEveryAnalysisRate) {
  for (const float rate : {48000.0f, 88200.0f, 96000.0f}) {
    SCOPED_TRACE(rate);
    auto kpa = fittedAt(rate);
    // Minimum-phase designs of the shapes a fit gives: a falling, cabinet-like
    // output equaliser and a short, rising input one.
    const int nMag = 1025;
    std::vector<float> mag2(nMag), mag1(nMag);
    for (int k = 0; k < nMag; ++k) {
      const double f = 0.5 * rate * k / (nMag - 1);
      mag2[k] = static_cast<float>(0.8 / std::sqrt(1.0 + std::pow(f / 5000.0, 4.0)) + 0.02);
      mag1[k] = static_cast<float>(2.0 + 3.0 * f / (f + 2000.0));
    }
    tonelink::clone::minPhaseIR(mag2.data(), nMag, 2048, kpa->h2.data());
    tonelink::clone::minPhaseIR(mag1.data(), nMag, 128, kpa->h1.data());
    const CloneRecord r = kpa->buildRecord();
    std::vector<float> h1(128), h2(2048);
    for (int i = 0; i < 128; ++i) h1[i] = irAt(r, i);
    for (int i = 0; i < 2048; ++i) h2[i] = irAt(r, 128 + i) / 4.0f;
    for (double f = 50.0; f <= 16000.0; f *= 1.05) {
      ASSERT_NEAR(magnitudeDb(h2.data(), 2048, 44100.0, f), magnitudeDb(kpa->h2.data(), 2048, rate, f), 0.1) << f << " Hz";
      ASSERT_NEAR(magnitudeDb(h1.data(), 128, 44100.0, f), magnitudeDb(kpa->h1.data(), 128, rate, f), 0.1) << f << " Hz";
    }
  }
}

// Building a record spreads the equalisers' spectra over two threads when
// a conversion may: the bytes are those of the one-thread build.
TEST(CloneRecordEqualisers, TwoThreadsBuildTheOneThreadBytes) {
  for (const float rate : {48000.0f, 96000.0f}) {
    SCOPED_TRACE(rate);
    const auto kpa = fittedAt(rate);
    std::vector<float> mag(1025);  // a minimum-phase output equaliser: the design path
    for (int k = 0; k < 1025; ++k) mag[k] = static_cast<float>(0.8 / (1.0 + k / 200.0) + 0.02);
    tonelink::clone::minPhaseIR(mag.data(), 1025, 2048, kpa->h2.data());
    const CloneRecord one = [&] {
      const tonelink::clone::ConversionThreads limit(1);
      return kpa->buildRecord();
    }();
    EXPECT_EQ(kpa->buildRecord(), one);
  }
}

// An equaliser whose polarity or lag was fitted is not re-designed: the
// record keeps its sign and its delay.
TEST(CloneRecordEqualisers, AFittedPolarityOrLagIsKept) {
  auto kpa = fittedAt(48000.0f);
  std::vector<float> mag(1025, 0.5f);
  for (int k = 0; k < 1025; ++k) mag[k] = static_cast<float>(0.5 / (1.0 + k / 100.0));
  std::vector<float> shape(2048);
  tonelink::clone::minPhaseIR(mag.data(), 1025, 2048, shape.data());
  for (int i = 0; i < 2048; ++i) kpa->h2[i] = -shape[i];
  kpa->h1.assign(128, 0.0f);
  kpa->h1[20] = 1.0f;  // a pure 20-sample lag at 48 kHz
  const CloneRecord r = kpa->buildRecord();
  const int peak2 = static_cast<int>(std::max_element(shape.begin(), shape.end(), [](float a, float b) { return std::abs(a) < std::abs(b); }) - shape.begin());
  EXPECT_LT(irAt(r, 128 + peak2), 0.0f) << "polarity";
  int peak1 = 0;
  for (int i = 0; i < 128; ++i)
    if (std::abs(irAt(r, i)) > std::abs(irAt(r, peak1))) peak1 = i;
  EXPECT_NEAR(peak1, 20 * 44100 / 48000, 1) << "lag";
}

// A record loads back into the chain it was built from (at 44100 Hz the
// equalisers pass unchanged) and plays a signal exactly as that chain does;
// bytes that are not a record leave the object untouched.
TEST(CloneRecordLoad, PlaysAsTheChainItWasBuiltFromAndRefusesWhatIsNotARecord) {
  const auto fitted = fittedAt(44100.0f);
  const CloneRecord r = fitted->buildRecord();
  RKKPA loaded;
  ASSERT_TRUE(loaded.loadRecord(r));
  EXPECT_EQ(loaded.sampleRate, 44100.0f);
  EXPECT_EQ(loaded.h1, fitted->h1);
  EXPECT_EQ(loaded.h2, fitted->h2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(loaded.shaper[i], fitted->shaper[i]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loaded.preB[i], fitted->preB[i]);

  std::vector<float> a(20000), b;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.5f * static_cast<float>(std::sin(0.013 * static_cast<double>(i * i % 7919)));
  b = a;
  fitted->runModel(a.data(), static_cast<int>(a.size()), true, true);
  loaded.runModel(b.data(), static_cast<int>(b.size()), true, true);
  EXPECT_EQ(a, b);

  // A player holds no recordings; set up for a fit again, it has them.
  EXPECT_TRUE(loaded.inputSignal.empty());
  EXPECT_TRUE(loaded.outputSignal.empty());
  loaded.init(44100.0f);
  EXPECT_EQ(loaded.inputSignal.size(), static_cast<std::size_t>(loaded.recordingLength()));
  EXPECT_EQ(loaded.outputSignal.size(), static_cast<std::size_t>(loaded.recordingLength()));

  auto withCrc = [](CloneRecord x) {
    const uint16_t crc = crc16Modbus(x.data() + 12, x.size() - 12);
    x[8] = static_cast<uint8_t>(crc >> 8);
    x[9] = static_cast<uint8_t>(crc & 0xFF);
    return x;
  };
  CloneRecord badMagic = r, badCrc = r, nonFinite = r, badSlot = r;
  badMagic[0] = 'X';
  badCrc[5000] ^= 1;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(nonFinite.data() + 104, &nan, 4);
  badSlot[132] = 0x10;
  for (const CloneRecord& bad : {badMagic, badCrc, withCrc(nonFinite), withCrc(badSlot)}) {
    RKKPA fresh;
    EXPECT_FALSE(fresh.loadRecord(bad));
    EXPECT_EQ(fresh.sampleRate, 0.0f) << "a refused record changed the object";
  }
}
