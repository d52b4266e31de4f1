#include "clone/stimulus/RKTestSignal.h"

#include "audiofile/RKNormalWav.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <iterator>

#include "clone/stimulus/RKNoise.h"

namespace tonelink::clone {
namespace {

using L = TestSignalLayout;
constexpr double kPi = 3.14159265358979323846;

// Second-order Butterworth sections (bilinear transform).
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
  static Biquad make(double hz, bool highpass, double q = 1.0 / std::sqrt(2.0)) {
    const double k = std::tan(kPi * hz / L::kRate);
    const double norm = 1.0 / (1.0 + k / q + k * k);
    Biquad f;
    f.b0 = (highpass ? 1.0 : k * k) * norm;
    f.b1 = (highpass ? -2.0 : 2.0) * f.b0;
    f.b2 = f.b0;
    f.a1 = 2.0 * (k * k - 1.0) * norm;
    f.a2 = (1.0 - k / q + k * k) * norm;
    return f;
  }
  double run(double x) {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

int at(double seconds) { return static_cast<int>(std::lround(seconds * L::kRate)); }
double dbToGain(double db) { return std::pow(10.0, db / 20.0); }

void sweep(std::vector<float>& x) {
  const int window = at(L::kSweepWindow);  // 4410 samples: exactly 22 cycles of 220 Hz
  for (int w = 0; w < L::kSweepWindows; ++w) {
    const double db = L::kSweepLowDb * (1.0 - static_cast<double>(w) / (L::kSweepWindows - 1));
    const double gain = dbToGain(db);
    for (int i = 0; i < window; ++i)
      x[static_cast<std::size_t>(w * window + i)] =
          static_cast<float>(gain * std::sin(2.0 * kPi * L::kSweepHz * i / L::kRate));
  }
}

// Noise segments start abruptly at their onset, as the delay search expects.
// An abrupt start of content near the top of the band rings through the
// linear-phase converter that takes the stimulus to a model's rate, before the
// onset, where a loud model lifts that ringing past the delay threshold. So
// the noise is cut off steeply above 16 kHz (an 8th-order Butterworth, whose
// level at the converter's band edge is under -120 dB), fades in over
// kFadeIn, and a segment that marks an onset starts with kOnsetPulse.
constexpr double kFadeIn = 0.002;

// The onset pulse: the minimum-phase form of a 127-tap Kaiser low-pass
// (15 kHz, beta 14, stop band from about 16.6 kHz), delayed by half a sample,
// peak 0.3, kept from the onset on and its tail tapered over 16 samples.
// Minimum phase puts its energy right after the onset, and with nothing near
// the converter's band edge the silence before it stays below 1e-4 at 48, 88.2
// and 96 kHz while it passes 0.01 within two samples at each of those rates
// (a symmetric pulse smooth enough for the first rises too slowly for the
// second). At 44100 Hz the silence stays exactly zero.
constexpr double kOnsetPulse[] = {
    0.0010375880537, 0.018578446610, 0.095464071030, 0.23835137978, 0.30, 0.11302840721,
    -0.14195354019, -0.10067717957, 0.10728512073, 0.056736189901, -0.10135713912, -0.0054347253592,
    0.085663282898, -0.041571156322, -0.047625978818, 0.065863399742, -0.0037350588169, -0.054414196755,
    0.043716598278, 0.014037794446, -0.049632443147, 0.028007532579, 0.020669131299, -0.042432379768,
    0.018256319451, 0.021806734208, -0.035664324301, 0.012611018728, 0.020371056151, -0.029940187470,
    0.0095275588280, 0.017800114423, -0.024965492558, 0.0076743802009, 0.013699491537, -0.018392397206,
    0.0057395422011, 0.0085085630147, -0.011241183662, 0.0036846744572, 0.0040391833215, -0.0052794234503,
    0.0017805782732, 0.0012570233343, -0.0015313722905, 0.00045280674429, 0.00013956400943, -0.000078506817958};
constexpr int kOnsetPulseLength = static_cast<int>(std::size(kOnsetPulse));

void bandNoise(std::vector<float>& x, double from, double to, double db, uint32_t seed, bool onsetPulse) {
  Noise noise(seed);
  Biquad hp1 = Biquad::make(40.0, true), hp2 = Biquad::make(40.0, true);
  Biquad lp1 = Biquad::make(10000.0, false), lp2 = Biquad::make(10000.0, false);
  Biquad top[4] = {Biquad::make(16000.0, false, 0.50979558), Biquad::make(16000.0, false, 0.60134489),
                   Biquad::make(16000.0, false, 0.89997622), Biquad::make(16000.0, false, 2.5629154)};
  auto next = [&] {
    double v = lp2.run(lp1.run(hp2.run(hp1.run(noise.next()))));
    for (auto& f : top) v = f.run(v);
    return v;
  };
  const int begin = at(from), end = at(to);
  std::vector<double> y(static_cast<std::size_t>(end - begin));
  // Run the filters in on noise first, so the segment starts at full level.
  for (int i = 0; i < L::kRate; ++i) next();
  double energy = 0;
  for (auto& v : y) {
    v = next();
    energy += v * v;
  }
  const double gain = dbToGain(db) / std::sqrt(energy / static_cast<double>(y.size()));
  const int fadeIn = at(kFadeIn), fadeOut = at(0.005);
  for (std::size_t i = 0; i < y.size(); ++i) {
    const int fromEnd = static_cast<int>(y.size() - 1 - i);
    double f = fromEnd < fadeOut ? static_cast<double>(fromEnd) / fadeOut : 1.0;
    if (static_cast<int>(i) < fadeIn) f *= 0.5 - 0.5 * std::cos(kPi * static_cast<double>(i) / fadeIn);
    double v = y[i] * gain * f;
    if (onsetPulse && static_cast<int>(i) < kOnsetPulseLength) v += kOnsetPulse[i];
    x[static_cast<std::size_t>(begin) + i] = static_cast<float>(std::clamp(v, -1.0, 1.0));
  }
}

// Karplus-Strong strings: a noise burst circulating in a damped delay line.
void pluck(std::vector<double>& out, int start, double hz, double amplitude, double seconds, Noise& noise) {
  const int period = std::max(2, static_cast<int>(std::lround(L::kRate / hz)));
  std::vector<double> line(static_cast<std::size_t>(period));
  for (auto& v : line) v = noise.next() * amplitude;
  const int n = std::min(at(seconds), static_cast<int>(out.size()) - start);
  double previous = 0;
  for (int i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i % period);
    const double v = line[k];
    line[k] = 0.996 * 0.5 * (v + previous);
    previous = v;
    out[static_cast<std::size_t>(start + i)] += v;
  }
}

void guitar(std::vector<float>& x) {
  const int begin = at(L::kGuitarStart), end = at(L::kGuitarEnd);
  std::vector<double> y(static_cast<std::size_t>(end - begin), 0.0);
  Noise noise(2024);
  // (time s, root Hz, chord?, dynamics) - single notes, power chords and full strums.
  struct Event {
    double t, hz;
    int voices;
    double level;
  };
  const double e2 = 82.41, a2 = 110.0, d3 = 146.83, g3 = 196.0, b3 = 246.94, e4 = 329.63;
  const Event events[] = {{0.0, e2, 6, 0.8},  {1.5, a2, 1, 0.3},  {2.0, d3, 1, 0.35}, {2.5, g3, 1, 0.4},
                          {3.0, b3, 1, 0.45}, {3.5, e4, 1, 0.5},  {4.5, a2, 3, 0.6},  {6.0, d3, 3, 0.25},
                          {7.5, g3, 6, 0.9},  {9.0, e4, 1, 0.2},  {9.4, b3, 1, 0.3},  {9.8, g3, 1, 0.4},
                          {10.5, e2, 3, 1.0}, {12.0, a2, 6, 0.5}, {13.5, d3, 1, 0.15}, {14.0, e4, 1, 0.7},
                          {15.0, e2, 6, 0.35}, {16.5, g3, 3, 0.85}, {18.0, a2, 6, 0.6}};
  const double ratios[] = {1.0, 1.5, 2.0, 2.52, 3.0, 4.0};  // open-chord voicing above the root
  for (const Event& e : events)
    for (int v = 0; v < e.voices; ++v)
      pluck(y, at(e.t + 0.012 * v), e.hz * ratios[v], e.level / std::sqrt(static_cast<double>(e.voices)), 4.0, noise);
  double peak = 0;
  for (double v : y) peak = std::max(peak, std::abs(v));
  const double gain = peak > 0 ? dbToGain(-3.0) / peak : 0.0;
  const int fade = at(0.05);
  for (std::size_t i = 0; i < y.size(); ++i) {
    const int fromEnd = static_cast<int>(y.size() - 1 - i);
    const double f = fromEnd < fade ? static_cast<double>(fromEnd) / fade : 1.0;
    x[static_cast<std::size_t>(begin) + i] = static_cast<float>(y[i] * gain * f);
  }
}

void multisine(std::vector<float>& x) {
  const int period = at(L::kPeriod);  // 4410 samples
  std::vector<double> one(static_cast<std::size_t>(period), 0.0);
  Noise noise(77);
  for (int k = 2; k <= 1000; ++k) {  // 20 Hz ... 10 kHz on the 10 Hz grid
    const double phase = kPi * noise.next();
    const double amplitude = 1.0 / std::sqrt(static_cast<double>(k));  // pinkish, like guitar spectra
    for (int i = 0; i < period; ++i) one[static_cast<std::size_t>(i)] += amplitude * std::sin(2.0 * kPi * k * i / period + phase);
  }
  double energy = 0;
  for (double v : one) energy += v * v;
  const double gain = dbToGain(-18.0) / std::sqrt(energy / period);
  const int begin = at(L::kPeriodicStart);
  const int fadeIn = at(0.005);
  for (int i = begin; i < static_cast<int>(x.size()); ++i) {
    const double v = one[static_cast<std::size_t>((i - begin) % period)] * gain;
    const int fromEnd = static_cast<int>(x.size()) - 1 - i;
    // Starts abruptly so every 0.1 s period from 50 s on is identical; only the margin's end fades.
    const double f = fromEnd < fadeIn ? static_cast<double>(fromEnd) / fadeIn : 1.0;
    x[static_cast<std::size_t>(i)] = static_cast<float>(std::clamp(v * f, -1.0, 1.0));
  }
}

}  // namespace

std::vector<float> makeTestSignal() {
  std::vector<float> x(static_cast<std::size_t>(at(L::kSeconds)), 0.0f);
  sweep(x);
  bandNoise(x, L::kNoiseAStart, L::kNoiseAEnd, L::kNoiseADb, 1, true);
  bandNoise(x, L::kNoiseBStart, L::kNoiseBEnd, L::kNoiseBDb, 2, false);
  guitar(x);
  multisine(x);
  return x;
}

bool writeTestSignal(const juce::File& file, juce::String* reason) { return writeSignal44100(file, makeTestSignal(), reason); }

bool writeSignal44100(const juce::File& file, std::vector<float> x, juce::String* reason) {
  float* channels[1] = {x.data()};
  const juce::AudioBuffer<float> buffer(channels, 1, static_cast<int>(x.size()));
  return tonelink::audiofile::writeWavFile(file, buffer, L::kRate, 24, reason);
}

}  // namespace tonelink::clone
