// The 8840-byte clone data record: header, filter and shaper parameters, and
// both equalisers at the device's 44100 Hz, little-endian, CRC-protected.
#include "clone/record/RKCloneRecord.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <thread>

#include "audiofile/RKSampleRate.h"
#include "clone/analysis/RKFftw.h"
#include "clone/chain/RKKPA.h"
#include "clone/RKThreads.h"

namespace tonelink::clone {

uint16_t crc16Modbus(const uint8_t* data, std::size_t length) {
  uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>(crc ^ data[i]);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u) : crc >> 1;
  }
  return crc;
}

}  // namespace tonelink::clone

namespace {

constexpr int kDeviceRate = 44100;
constexpr int kIrDataOffset = 136;
constexpr int kIr1Slot = 128, kIr2Slot = 2048;
constexpr int kCrcFrom = 12;

// Byte-wise little-endian loads and stores: the layout does not depend on the host.
uint64_t getLE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v |= static_cast<uint64_t>(p[k]) << (8 * k);
  return v;
}
float getF32(const uint8_t* p) {
  const auto u = static_cast<uint32_t>(getLE(p, 4));
  float f = 0;
  std::memcpy(&f, &u, sizeof f);
  return f;
}
double getF64(const uint8_t* p) {
  const uint64_t u = getLE(p, 8);
  double d = 0;
  std::memcpy(&d, &u, sizeof d);
  return d;
}
void putLE(uint8_t* p, uint64_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}
void putF32(uint8_t* p, float f) {
  uint32_t u = 0;
  std::memcpy(&u, &f, sizeof u);
  putLE(p, u, 4);
}
void putF64(uint8_t* p, double d) {
  uint64_t u = 0;
  std::memcpy(&u, &d, sizeof u);
  putLE(p, u, 8);
}

// Minimum-phase equalisers move to 44100 Hz by design, not by resampling.
// Resampling an impulse response puts ringing before its first tap, which a
// causal slot cannot hold; dropping it costs up to 0.7 dB by 16 kHz (more for
// the short input equaliser). A minimum-phase equaliser is defined by its
// magnitude alone, so the record gets the minimum-phase response of the
// fitted magnitude sampled on the device's frequency grid. Other equalisers
// (whose phase was fitted) are resampled.
constexpr int kDesignPoints = 65536;

using Spectrum = std::vector<std::complex<double>>;

// The response's spectrum at k * rate / n for k = 0 ... n / 2 (taps at tapRate).
// Each bin is a rotation recurrence over the taps, a chain of dependent
// multiplies; eight bins advance side by side so that their chains overlap,
// and the two halves of the bins go to two threads when a conversion may
// split. Every bin gets exactly the arithmetic of its own loop.
Spectrum spectrumAt(const std::vector<float>& taps, double tapRate, double rate, int n) {
  Spectrum h(static_cast<std::size_t>(n / 2 + 1));
  constexpr int kLanes = 8;
  auto bins = [&](int from, int to) {
    for (int k0 = from; k0 < to; k0 += kLanes) {
      const int lanes = std::min(kLanes, to - k0);
      double stepRe[kLanes], stepIm[kLanes], rotRe[kLanes], rotIm[kLanes], sumRe[kLanes], sumIm[kLanes];
      for (int j = 0; j < kLanes; ++j) {
        const int k = k0 + std::min(j, lanes - 1);
        const double w = 2.0 * std::numbers::pi * (static_cast<double>(k) * rate / n) / tapRate;
        const std::complex<double> step = std::polar(1.0, -w);
        stepRe[j] = step.real(), stepIm[j] = step.imag();
        rotRe[j] = 1.0, rotIm[j] = 0.0, sumRe[j] = 0.0, sumIm[j] = 0.0;
      }
      for (float t : taps) {
        const double v = t;
        for (int j = 0; j < kLanes; ++j) {
          sumRe[j] += v * rotRe[j];
          sumIm[j] += v * rotIm[j];
          const double re = rotRe[j] * stepRe[j] - rotIm[j] * stepIm[j];
          const double im = rotRe[j] * stepIm[j] + rotIm[j] * stepRe[j];
          rotRe[j] = re, rotIm[j] = im;
        }
      }
      for (int j = 0; j < lanes; ++j) h[static_cast<std::size_t>(k0 + j)] = {sumRe[j], sumIm[j]};
    }
  };
  const int count = n / 2 + 1;
  if (tonelink::clone::conversionMaySplit() && static_cast<double>(count) * static_cast<double>(taps.size()) > 1e6) {
    const int mid = (count / 2 / kLanes) * kLanes;
    std::thread upper(bins, mid, count);
    bins(0, mid);
    upper.join();
  } else {
    bins(0, count);
  }
  return h;
}

// The first `count` taps of the minimum-phase response whose magnitude is |h|
// (n / 2 + 1 bins of an n-point grid), by folding the real cepstrum.
std::vector<float> minimumPhase(const Spectrum& h, int n, int count) {
  using tonelink::clone::asComplex;
  auto a = tonelink::clone::fftwFloats(2 * n), b = tonelink::clone::fftwFloats(2 * n);
  double peak = 0.0;
  for (const auto& v : h) peak = std::max(peak, std::abs(v));
  const double floor = std::max(peak, 1e-30) * 1e-7;  // -140 dB: a DC-blocking zero stays finite
  for (int k = 0; k < n; ++k) {
    const auto& v = h[static_cast<std::size_t>(k <= n / 2 ? k : n - k)];
    a[2 * k] = static_cast<float>(std::log(std::max(std::abs(v), floor)));
    a[2 * k + 1] = 0.0f;
  }
  fftwf_execute_dft(tonelink::clone::complexPlan(n, FFTW_BACKWARD), asComplex(a.get()), asComplex(b.get()));
  for (int i = 0; i < n; ++i) {  // real cepstrum, folded onto positive quefrencies
    const float fold = i == 0 || i == n / 2 ? 1.0f : (i < n / 2 ? 2.0f : 0.0f);
    b[2 * i] *= fold / static_cast<float>(n);
    b[2 * i + 1] = 0.0f;
  }
  fftwf_execute_dft(tonelink::clone::complexPlan(n, FFTW_FORWARD), asComplex(b.get()), asComplex(a.get()));
  for (int k = 0; k < n; ++k) {
    const std::complex<double> v = std::exp(std::complex<double>(a[2 * k], a[2 * k + 1]));
    a[2 * k] = static_cast<float>(v.real());
    a[2 * k + 1] = static_cast<float>(v.imag());
  }
  fftwf_execute_dft(tonelink::clone::complexPlan(n, FFTW_BACKWARD), asComplex(a.get()), asComplex(b.get()));
  std::vector<float> out(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = b[2 * i] / static_cast<float>(n);
  return out;
}

// True when the taps are close to the minimum-phase response of their own
// magnitude. Fitted minimum-phase designs are off by a few per cent (the fit
// truncates them and takes out their mean); a fitted polarity is off by far
// more, and a fitted lag leaves the first taps without their energy.
bool isMinimumPhase(const std::vector<float>& taps) {
  int n = 1024;
  while (n < 8 * static_cast<int>(taps.size())) n *= 2;
  const auto m = minimumPhase(spectrumAt(taps, 1.0, 1.0, n), n, static_cast<int>(taps.size()));
  double error = 0.0, energy = 0.0, head = 0.0, minimumHead = 0.0;
  for (std::size_t i = 0; i < taps.size(); ++i) {
    error += (m[i] - taps[i]) * static_cast<double>(m[i] - taps[i]);
    energy += static_cast<double>(taps[i]) * taps[i];
    if (i < 4) head += static_cast<double>(taps[i]) * taps[i], minimumHead += static_cast<double>(m[i]) * m[i];
  }
  return energy > 0.0 && error <= 0.1 * energy && head >= 0.8 * minimumHead;
}

// Writes the impulse response at 44100 Hz into a slot of `slot` floats (cut or zero-filled).
void putResponse(uint8_t* p, std::vector<float> response, float fromRate, int slot) {
  std::vector<float> converted;
  if (!response.empty() && fromRate > 0.0f && fromRate != static_cast<float>(kDeviceRate) && isMinimumPhase(response)) {
    converted = minimumPhase(spectrumAt(response, fromRate, kDeviceRate, kDesignPoints), kDesignPoints, slot);
  } else if (!response.empty() && fromRate > 0.0f) {
    auto buffer = std::make_unique<juce::AudioBuffer<float>>(1, static_cast<int>(response.size()));
    std::copy(response.begin(), response.end(), buffer->getWritePointer(0));
    auto out = convertSampleRate(std::move(buffer), fromRate, static_cast<float>(kDeviceRate));
    converted.assign(out->getReadPointer(0), out->getReadPointer(0) + out->getNumSamples());
    // The resampler keeps a signal's level, but an impulse response sampled
    // fewer times per second sums fewer taps: scaling by fromRate / 44100
    // keeps the equaliser's gain the one that was fitted.
    if (fromRate != static_cast<float>(kDeviceRate)) {
      const double gain = static_cast<double>(fromRate) / kDeviceRate;
      for (float& v : converted) v = static_cast<float>(v * gain);
    }
  }
  converted.resize(static_cast<std::size_t>(slot), 0.0f);
  for (int i = 0; i < slot; ++i) putF32(p + 4 * i, converted[static_cast<std::size_t>(i)]);
}

}  // namespace

void tonelink::clone::setRecordChain(uint8_t* record, const float shaper[4], const float* h1, const float* h2) {
  for (int i = 0; i < 4; ++i) putF32(record + 104 + 4 * i, shaper[i]);
  for (int i = 0; i < kIr1Slot; ++i) putF32(record + kIrDataOffset + 4 * i, h1[i]);
  for (int i = 0; i < kIr2Slot; ++i) putF32(record + kIrDataOffset + 4 * (kIr1Slot + i), static_cast<float>(h2[i] * 4.0));
  const uint16_t crc = crc16Modbus(record + kCrcFrom, kCloneRecordSize - kCrcFrom);
  record[8] = static_cast<uint8_t>(crc >> 8);
  record[9] = static_cast<uint8_t>(crc & 0xFF);
}

tonelink::clone::CloneRecord RKKPA::buildRecord() const {
  using namespace tonelink::clone;
  CloneRecord r{};
  uint8_t* p = r.data();
  std::memcpy(p, "ROVO", 4);
  putLE(p + 4, kCloneRecordSize, 4);
  putLE(p + 20, kCloneRecordSize - kIrDataOffset, 4);
  for (int i = 0; i < 3; ++i) putF64(p + 24 + 8 * i, preB[i]);
  for (int i = 0; i < 2; ++i) putF64(p + 48 + 8 * i, preA[i]);
  for (int i = 0; i < 3; ++i) putF64(p + 64 + 8 * i, lcB[i]);
  for (int i = 0; i < 2; ++i) putF64(p + 88 + 8 * i, lcA[i]);
  for (int i = 0; i < 4; ++i) putF32(p + 104 + 4 * i, shaper[i]);
  putLE(p + 120, 0, 4);
  putLE(p + 124, kIr1Slot, 4);
  putLE(p + 128, kIr1Slot, 4);
  putLE(p + 132, kIr2Slot, 4);

  // The device's output stage expects the output equaliser at 4x gain.
  std::vector<float> h2x4(h2);
  for (float& v : h2x4) v = static_cast<float>(v * 4.0);
  putResponse(p + kIrDataOffset, h1, sampleRate, kIr1Slot);
  putResponse(p + kIrDataOffset + 4 * kIr1Slot, std::move(h2x4), sampleRate, kIr2Slot);

  const uint16_t crc = crc16Modbus(p + kCrcFrom, kCloneRecordSize - kCrcFrom);
  p[8] = static_cast<uint8_t>(crc >> 8);
  p[9] = static_cast<uint8_t>(crc & 0xFF);
  return r;
}

bool RKKPA::loadRecord(const tonelink::clone::CloneRecord& record) {
  using namespace tonelink::clone;
  const uint8_t* p = record.data();
  const uint16_t crc = crc16Modbus(p + kCrcFrom, kCloneRecordSize - kCrcFrom);
  if (std::memcmp(p, "ROVO", 4) != 0 || getLE(p + 4, 4) != kCloneRecordSize ||
      getLE(p + 20, 4) != kCloneRecordSize - kIrDataOffset || getLE(p + 124, 4) != kIr1Slot ||
      getLE(p + 128, 4) != kIr1Slot || getLE(p + 132, 4) != kIr2Slot ||
      p[8] != static_cast<uint8_t>(crc >> 8) || p[9] != static_cast<uint8_t>(crc & 0xFF))
    return false;
  double pb[3], pa[2], lb[3], la[2];
  float sh[4];
  for (int i = 0; i < 3; ++i) pb[i] = getF64(p + 24 + 8 * i), lb[i] = getF64(p + 64 + 8 * i);
  for (int i = 0; i < 2; ++i) pa[i] = getF64(p + 48 + 8 * i), la[i] = getF64(p + 88 + 8 * i);
  for (int i = 0; i < 4; ++i) sh[i] = getF32(p + 104 + 4 * i);
  std::vector<float> ir1(kIr1Slot), ir2(kIr2Slot);
  for (int i = 0; i < kIr1Slot; ++i) ir1[static_cast<std::size_t>(i)] = getF32(p + kIrDataOffset + 4 * i);
  for (int i = 0; i < kIr2Slot; ++i)
    ir2[static_cast<std::size_t>(i)] = getF32(p + kIrDataOffset + 4 * (kIr1Slot + i)) / 4.0f;
  auto finite = [](const auto& values) {
    return std::all_of(std::begin(values), std::end(values), [](auto v) { return std::isfinite(v); });
  };
  if (!finite(pb) || !finite(pa) || !finite(lb) || !finite(la) || !finite(sh) || !finite(ir1) || !finite(ir2))
    return false;
  initRate(static_cast<float>(kDeviceRate), false);
  if (!initialised) return false;
  std::copy(pb, pb + 3, preB);
  std::copy(pa, pa + 2, preA);
  std::copy(lb, lb + 3, lcB);
  std::copy(la, la + 2, lcA);
  std::copy(sh, sh + 4, shaper);
  h1.assign(ir1.begin(), ir1.end());
  h1.resize(static_cast<std::size_t>(h1Len), 0.0f);
  h2.assign(ir2.begin(), ir2.end());
  h2.resize(static_cast<std::size_t>(nfft), 0.0f);
  return true;
}
