/*
 * Measures how closely a clone follows its neural model, either as a fitted chain at its own rate
 * or as a finished record at 44100 Hz. The test signal is a synthesised guitar phrase or a checked
 * recording, and it feeds both sides: NAM renders the reference and RKKPA plays the clone. For a
 * fit, measureFidelity does both in one call. For records, renderResponseAt44100 makes the
 * reference, which recordEsr and measureRecord then take along with the same signal. Errors are
 * energies relative to the model's energy, counted only after a lead-in that the spectra skip too.
 */
#include "clone/stimulus/RKFidelity.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "audiofile/RKNormalWav.h"
#include "audiofile/RKSampleRate.h"
#include "clone/convert/RKCapture.h"
#include "clone/analysis/RKFftw.h"
#include "clone/convert/RKNamRender.h"
#include "nam/activations.h"
#include "nam/nam.h"

#include "clone/stimulus/RKNoise.h"

namespace tonelink::clone {
namespace {

constexpr int kRate = 44100;

int sampleAt(double seconds) { return static_cast<int>(std::lround(seconds * kRate)); }

// Karplus-Strong string. Softer picks are darker (low-passed burst); the pick
// position notches the burst's harmonics; t60 sets ring-out vs palm mute.
void pluck(std::vector<double>& out, double at, double hz, double amplitude, double brightness, double pickPosition,
           double t60, double seconds, Noise& noise) {
  const int start = sampleAt(at);
  // A note that starts past the end returns before it draws any noise, so it does not shift the
  // random values of later notes.
  if (start >= static_cast<int>(out.size())) return;
  // The loop length in whole samples sets the pitch: 110 Hz gives 44100 / 110 = 400.9, so 401. At
  // least 2 keeps the notch offset below the period.
  const int period = std::max(2, static_cast<int>(std::lround(kRate / hz)));
  std::vector<double> burst(static_cast<std::size_t>(period)), line(static_cast<std::size_t>(period));
  double lp = 0.0;
  for (auto& v : burst) v = lp += brightness * (noise.next() - lp);
  // Subtracting a copy of the burst shifted by the pick position cancels the harmonics near
  // multiples of period / notch. With period 401 and position 0.2 the shift is 80 samples, so
  // about every fifth harmonic is weakened. The shift wraps round, which makes the line sum to
  // zero and keeps DC out of the loop.
  const int notch = std::max(1, static_cast<int>(pickPosition * period));
  for (int k = 0; k < period; ++k)
    line[static_cast<std::size_t>(k)] =
        amplitude * (burst[static_cast<std::size_t>(k)] - burst[static_cast<std::size_t>((k + notch) % period)]);
  // -60 dB after t60 seconds: one loss factor per trip round the loop.
  const double damping = std::pow(10.0, -3.0 * period / (t60 * kRate));
  const int n = std::min(sampleAt(seconds), static_cast<int>(out.size()) - start);
  const int release = std::min(n, sampleAt(0.01));  // a lifted finger, not a click
  double previous = 0.0;
  for (int i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i % period);
    const double v = line[k];
    // Averaging with the sample before it is a gentle low-pass on every trip, so high harmonics
    // die sooner than the t60 loss alone would make them. `previous` must hold the value read, not
    // the one just written back.
    line[k] = damping * 0.5 * (v + previous);
    previous = v;
    const int fromEnd = n - 1 - i;
    // Notes are added to the buffer, so overlapping strings mix. The last 10 ms (441 samples) fall
    // linearly and the final sample is multiplied by 0; a note cut short by the buffer's end fades
    // in the same way.
    out[static_cast<std::size_t>(start + i)] += fromEnd < release ? v * fromEnd / release : v;
  }
}

// The floor of 1e-20 turns zero power into -200 dB instead of minus infinity.
double db(double power) { return 10.0 * std::log10(std::max(power, 1e-20)); }

// Welch average over half-overlapping Hann segments from `from` on, scaled so
// a full-scale sine reads 0 dB; power of bins 1 ... seg / 2.
std::vector<double> welchPower(const std::vector<float>& x, std::size_t from, int seg) {
  // A real transform of seg points gives seg / 2 + 1 complex bins, hence seg + 2 floats.
  auto in = fftwFloats(seg), out = fftwFloats(seg + 2);
  std::vector<float> window(static_cast<std::size_t>(seg));
  double windowSum = 0.0;
  for (int i = 0; i < seg; ++i) {
    window[static_cast<std::size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / seg));
    windowSum += window[static_cast<std::size_t>(i)];
  }
  std::vector<double> power(static_cast<std::size_t>(seg / 2), 0.0);
  int segments = 0;
  // Only whole segments count. A signal with fewer than seg samples after `from` adds none, and
  // its power stays zero in every bin.
  for (std::size_t p = from; p + static_cast<std::size_t>(seg) <= x.size(); p += static_cast<std::size_t>(seg / 2), ++segments) {
    for (int i = 0; i < seg; ++i) in[i] = x[p + static_cast<std::size_t>(i)] * window[static_cast<std::size_t>(i)];
    fftwf_execute_dft_r2c(realForwardPlan(seg), in.get(), asComplex(out.get()));
    for (int k = 1; k <= seg / 2; ++k)
      power[static_cast<std::size_t>(k - 1)] +=
          static_cast<double>(out[2 * k]) * out[2 * k] + static_cast<double>(out[2 * k + 1]) * out[2 * k + 1];
  }
  // A unit sine centred on a bin has magnitude windowSum / 2 there, so its power is windowSum^2 /
  // 4 per segment; the factor 4 / windowSum^2 brings that to 1, which is 0 dB.
  const double scale = segments > 0 ? 4.0 / (windowSum * windowSum * segments) : 0.0;
  for (double& v : power) v *= scale;
  return power;
}

std::vector<double> toDb(std::vector<double> power) {
  for (double& v : power) v = db(v);
  return power;
}

// Mean power over 1/6 octave around each bin (bins are k * step, k = 1 ...), in dB.
std::vector<double> sixthOctaveDb(const std::vector<double>& power) {
  std::vector<double> sum(power.size() + 1, 0.0);
  // Running sums make each band average one subtraction, however wide the band: bins lo to hi add
  // up to sum[hi] - sum[lo - 1].
  for (std::size_t i = 0; i < power.size(); ++i) sum[i + 1] = sum[i] + power[i];
  const double half = std::pow(2.0, 1.0 / 12.0);
  std::vector<double> smooth(power.size());
  for (std::size_t i = 0; i < power.size(); ++i) {
    const double k = static_cast<double>(i + 1);
    // The band reaches a twelfth of an octave to each side, rounded outwards. Bin 100 averages
    // bins 94 to 106 (100 / 1.0595 = 94.4, 100 * 1.0595 = 105.9), and bin 1 averages bins 1 and 2.
    // Power is averaged before the step to dB, so peaks weigh more than dips.
    const auto lo = static_cast<std::size_t>(std::max(1.0, std::floor(k / half)));
    const auto hi = std::min(power.size(), static_cast<std::size_t>(std::ceil(k * half)));
    smooth[i] = db((sum[hi] - sum[lo - 1]) / static_cast<double>(hi - lo + 1));
  }
  return smooth;
}

}  // namespace

std::vector<float> makeHeldOutSignal(double seconds) {
  // Longer requests are cut to the phrase's full length, and negative ones give an empty signal.
  const int length = std::max(0, sampleAt(std::min(seconds, kHeldOutSeconds)));
  std::vector<float> x(static_cast<std::size_t>(length), 0.0f);
  if (length == 0) return x;
  // The whole phrase is made, then cut, so a shorter piece is its beginning.
  std::vector<double> y(static_cast<std::size_t>(sampleAt(kHeldOutSeconds)), 0.0);
  // The fixed seed makes the phrase the same on each call. All notes draw from this one generator
  // in turn, so adding, removing or reordering a note changes the random details of those after
  // it.
  Noise noise(0x5eed1234u);
  auto note = [&](double at, double hz, double level, double t60, double ring) {
    // Harder notes are also brighter: level 1 gives a low-pass coefficient of 0.43, and the
    // arpeggio's 0.022 gives about 0.09.
    pluck(y, at, hz, level, 0.08 + 0.35 * std::min(1.0, level), noise.between(0.1, 0.25), t60, ring, noise);
  };
  auto strum = [&](double at, const std::vector<double>& hz, double level, double t60, double ring, bool down) {
    // Dividing by the root of the string count keeps a chord's total power about the same however
    // many strings it has: six strings at level 1 get 0.41 each. The spread is the delay from one
    // string to the next.
    const double spread = noise.between(0.006, 0.018), each = level / std::sqrt(static_cast<double>(hz.size()));
    for (std::size_t s = 0; s < hz.size(); ++s)
      note(at + spread * static_cast<double>(s), hz[down ? s : hz.size() - 1 - s], each * noise.between(0.85, 1.15), t60, ring);
  };
  auto semitone = [](double hz, int n) { return hz * std::pow(2.0, n / 12.0); };
  constexpr double kE2 = 82.41, kA2 = 110.0;

  // 0.2 - 5.4 s: single notes up the neck and back down (A minor pentatonic,
  // two octaves), each a little louder on the way up and softer going down.
  const int scale[] = {0, 3, 5, 7, 10, 12, 15, 17, 19, 22, 24};
  double t = 0.2;
  for (int i = 0; i < 21; ++i) {
    // Steps run 0 to 10 and back to 0, so the top note, 24 semitones above A2 (440 Hz), is played
    // once.
    const int step = i <= 10 ? i : 20 - i;
    note(t, semitone(kA2, scale[step]), 0.25 + 0.05 * step * noise.between(0.9, 1.1), 1.2, 0.6);
    t += 0.24;
  }
  // 5.5 - 9.1 s: open chords strummed hard, down and up (G, C, D, E minor).
  const std::vector<std::vector<double>> chords = {
      {98.0, 123.47, 146.83, 196.0, 246.94, 392.0},  {130.81, 164.81, 196.0, 261.63, 329.63},
      {146.83, 220.0, 293.66, 369.99},                {kE2, 123.47, 164.81, 196.0, 246.94, 329.63}};
  t = 5.5;
  for (int i = 0; i < 8; ++i) {
    strum(t, chords[static_cast<std::size_t>(i / 2)], i % 2 == 0 ? 1.0 : 0.7, 2.5, 0.45, i % 2 == 0);
    t += 0.45;
  }
  // 9.2 - 12.4 s: palm-muted chugs on low power chords, accented every fourth.
  for (int i = 0; i < 20; ++i) {
    // The last eight of the twenty chugs move up three semitones, from E2 to about 98 Hz; the
    // second string is a fifth above the root.
    const double root = i < 12 ? kE2 : semitone(kE2, 3);
    strum(9.2 + 0.16 * i, {root, root * 1.5}, i % 4 == 0 ? 0.95 : 0.6, 0.12, 0.15, true);
  }
  // 12.6 - 16.8 s: a quiet fingerpicked arpeggio, about 30 dB below the chords.
  const double arpeggio[] = {kA2, 164.81, 220.0, 261.63, 329.63, 261.63, 220.0, 164.81};
  for (int i = 0; i < 16; ++i) note(12.6 + 0.26 * i, arpeggio[i % 8], 0.022 * noise.between(0.8, 1.2), 1.5, 0.6);
  // 17.2 s on: one chord left to ring out into silence.
  strum(17.2, chords[3], 0.9, 3.0, kHeldOutSeconds - 17.2, true);

  // The pickup and cable roll the top end off (one pole near 5 kHz).
  const double pole = std::exp(-2.0 * std::numbers::pi * 5000.0 / kRate);
  double state = 0.0, peak = 0.0;
  for (double& s : y) {
    s = state = (1.0 - pole) * s + pole * state;
    // The peak is taken after the filter and over the whole phrase, not just the part asked for. A
    // shorter piece therefore has the same level as the start of the full one.
    peak = std::max(peak, std::abs(s));
  }
  const double gain = peak > 0.0 ? std::pow(10.0, -1.0 / 20.0) / peak : 0.0;  // peaks at -1 dBFS
  // The cut may fall in the middle of a note, so the last 50 ms fade to zero; a piece shorter than
  // that fades over its whole length.
  const int fade = std::min(length, sampleAt(0.05));
  for (int i = 0; i < length; ++i) {
    const int fromEnd = length - 1 - i;
    const double f = fromEnd < fade ? static_cast<double>(fromEnd) / fade : 1.0;
    x[static_cast<std::size_t>(i)] = static_cast<float>(y[static_cast<std::size_t>(i)] * gain * f);
  }
  return x;
}

HeldOutMaterial builtInHeldOut() { return {"built-in phrase", makeHeldOutSignal()}; }

// Returns true with `out` filled, or false with the reason in `problem` and `out` untouched. The
// checks run on the file's own samples, before any rate conversion could smear clipped peaks or
// spread a value that is not finite.
bool readHeldOut(const std::string& utf8Path, HeldOutMaterial& out, std::string& problem) {
  const juce::File file(juce::String::fromUTF8(utf8Path.c_str()));
  const std::string name = file.getFileName().toStdString();
  double rate = 0.0;
  if (!file.existsAsFile()) {
    problem = "the held-out recording '" + utf8Path + "' is not a file";
    return false;
  }
  // The header's rate and length first: a long file at a wrong rate is never read.
  if (auto reader = audiofile::openAudioReader(file)) {
    rate = reader->sampleRate;
    // The header's length gets one second of slack here; the exact limit is applied below to the
    // samples actually read.
    if (rate > 0.0 && static_cast<double>(reader->lengthInSamples) / rate > kHeldOutMaxSeconds + 1.0) {
      problem = "the held-out recording '" + name + "' lasts more than " + juce::String(kHeldOutMaxSeconds, 0).toStdString() + " s";
      return false;
    }
  }
  std::vector<float> x = rate >= 44099.5 && rate <= 96000.5 ? readFirstChannel(file, rate) : std::vector<float>{};
  // A rate still at 0 means that no reader opened the file or its header gave no rate. This is
  // reported as unreadable before the range test could complain about 0 Hz.
  if (x.empty() && rate == 0.0) {
    problem = "the held-out recording '" + utf8Path + "' cannot be read as audio";
    return false;
  }
  // Written as a negated range so that a rate that is not a number is refused too.
  if (!(rate >= 44099.5 && rate <= 96000.5)) {
    problem = "the held-out recording '" + name + "' is at " + juce::String(rate, 0).toStdString() +
              " Hz; 44100 to 96000 Hz are taken";
    return false;
  }
  if (x.empty()) {
    problem = "the held-out recording '" + utf8Path + "' cannot be read as audio";
    return false;
  }
  const double seconds = static_cast<double>(x.size()) / rate;
  if (seconds < 1.0 || seconds > kHeldOutMaxSeconds) {
    problem = "the held-out recording '" + name + "' lasts " + juce::String(seconds, 1).toStdString() +
              " s; 1 to " + juce::String(kHeldOutMaxSeconds, 0).toStdString() + " s are taken";
    return false;
  }
  double energy = 0.0;
  std::size_t clipped = 0;
  for (float v : x) {
    if (!std::isfinite(v)) {
      problem = "the held-out recording '" + name + "' holds values that are not finite";
      return false;
    }
    energy += static_cast<double>(v) * v;
    clipped += std::abs(v) >= 0.9999f;
  }
  // The tiny offset keeps the logarithm finite when every sample is zero.
  if (10.0 * std::log10(energy / static_cast<double>(x.size()) + 1e-30) < -60.0) {
    problem = "the held-out recording '" + name + "' is silent (below -60 dBFS RMS)";
    return false;
  }
  // Up to 0.1 % of the samples may sit at full scale, about 441 in ten seconds at 44100 Hz, so a
  // few isolated peaks do not reject a recording.
  if (static_cast<double>(clipped) > 0.001 * static_cast<double>(x.size())) {
    problem = "the held-out recording '" + name + "' is clipped (" +
              juce::String(100.0 * static_cast<double>(clipped) / static_cast<double>(x.size()), 2).toStdString() +
              " % of its samples at full scale)";
    return false;
  }
  if (rate != 44100.0) {
    auto buffer = std::make_unique<juce::AudioBuffer<float>>(1, static_cast<int>(x.size()));
    std::copy(x.begin(), x.end(), buffer->getWritePointer(0));
    // Frees the samples before the conversion, so that a long recording is not held in memory an
    // extra time.
    std::vector<float>().swap(x);
    const auto at44 = convertSampleRate(std::move(buffer), static_cast<float>(rate), static_cast<float>(kRate));
    x.assign(at44->getReadPointer(0), at44->getReadPointer(0) + at44->getNumSamples());
  }
  out = {name, std::move(x)};
  return true;
}

Fidelity measureFidelity(RKKPA& fitted, const std::string& modelPath, const std::vector<float>& signal44k) {
  if (!fitted.initialised) throw std::invalid_argument("the clone object has no analysis rate");
  Fidelity result;
  result.rate = static_cast<int>(fitted.sampleRate);

  // Render first: a model that cannot be loaded throws before any other work.
  // Same tanh approximation as the rendering the fit was made from.
  useRenderActivations();
  nam::dspData data;
  std::unique_ptr<nam::DSP> model = nam::get_dsp(modelPath, data);
  // An empty signal returns only after the model has loaded, so a model that cannot be loaded
  // still throws.
  if (signal44k.empty()) return result;

  const int inLength = static_cast<int>(signal44k.size());
  auto in = std::make_unique<juce::AudioBuffer<float>>(1, inLength);
  std::copy(signal44k.begin(), signal44k.end(), in->getWritePointer(0));
  const auto atRate = convertSampleRate(std::move(in), static_cast<float>(kRate), fitted.sampleRate);
  const int n = atRate->getNumSamples();
  const float* x = atRate->getReadPointer(0);

  std::vector<float> response(static_cast<std::size_t>(n));
  model->Reset(static_cast<double>(fitted.sampleRate), kRenderBlock);
  std::vector<float> blockIn(kRenderBlock), blockOut(kRenderBlock);
  for (int p = 0; p < n; p += kRenderBlock) {
    const int k = std::min(kRenderBlock, n - p);
    // The model is always given full blocks. Clearing first pads the last one with zeros instead
    // of leftovers from the block before, and only its k real samples are kept.
    std::fill(blockIn.begin(), blockIn.end(), 0.0f);
    std::copy(x + p, x + p + k, blockIn.begin());
    model->process(blockIn.data(), blockOut.data(), kRenderBlock);
    for (int i = 0; i < k; ++i) response[static_cast<std::size_t>(p + i)] = blockOut[static_cast<std::size_t>(i)] * kResponseGain;
  }

  // runModel works in place, so the chain gets its own copy of the input.
  std::vector<float> chain(x, x + n);
  fitted.runModel(chain.data(), n, true, true);

  // The fit scores chain(stimulus)[t] against response[t + delay].
  const int delay = std::clamp(fitted.responseDelay, 0, n);
  const int m = n - delay;
  result.model.assign(response.begin() + delay, response.end());
  result.clone.assign(chain.begin(), chain.begin() + m);
  double mean = 0.0;
  for (float v : result.model) mean += v;
  mean = m > 0 ? mean / m : 0.0;
  // Only the model's side loses its mean, so any offset in the clone's output still counts as
  // error.
  for (float& v : result.model) v = static_cast<float>(v - mean);

  double error = 0.0, energy = 0.0;
  for (int i = std::min(m, static_cast<int>(std::lround(kFidelityLeadIn * fitted.sampleRate))); i < m; ++i) {
    const double a = result.model[static_cast<std::size_t>(i)], b = result.clone[static_cast<std::size_t>(i)];
    error += (a - b) * (a - b);
    energy += a * a;
  }
  // Error energy over model energy: 0.02 against 2 gives 0.01. With a silent model the result is 0
  // if the clone is silent as well and infinity otherwise. A signal that ends within the lead-in
  // also gives 0, since nothing is summed.
  result.esr = energy > 0.0 ? error / energy : (error > 0.0 ? std::numeric_limits<double>::infinity() : 0.0);
  return result;
}

std::vector<float> renderResponseAt44100(const std::string& modelPath, const std::vector<float>& signal44k,
                                        float modelRate) {
  return renderResponseAt44100(nam::readModelFile(modelPath), signal44k, modelRate);
}

std::vector<float> renderResponseAt44100(const nam::dspData& parsed, const std::vector<float>& signal44k,
                                        float modelRate) {
  useRenderActivations();
  // get_dsp works on a copy, so the caller's parsed model stays as it was and can be rendered
  // again.
  nam::dspData data = parsed;
  std::unique_ptr<nam::DSP> model = nam::get_dsp(data);
  if (signal44k.empty()) return {};
  auto in = std::make_unique<juce::AudioBuffer<float>>(1, static_cast<int>(signal44k.size()));
  std::copy(signal44k.begin(), signal44k.end(), in->getWritePointer(0));
  auto atRate = convertSampleRate(std::move(in), static_cast<float>(kRate), modelRate);
  const int n = atRate->getNumSamples();
  float* x = atRate->getWritePointer(0);
  model->Reset(static_cast<double>(modelRate), kRenderBlock);
  std::vector<float> blockIn(kRenderBlock), blockOut(kRenderBlock);
  double mean = 0.0;
  for (int p = 0; p < n; p += kRenderBlock) {
    const int k = std::min(kRenderBlock, n - p);
    std::fill(blockIn.begin(), blockIn.end(), 0.0f);
    std::copy(x + p, x + p + k, blockIn.begin());
    model->process(blockIn.data(), blockOut.data(), kRenderBlock);
    // The output overwrites the input buffer. This works because the block was copied to blockIn
    // first, and later blocks read only samples further on.
    for (int i = 0; i < k; ++i) mean += (x[p + i] = blockOut[static_cast<std::size_t>(i)] * kResponseGain);
  }
  mean = n > 0 ? mean / n : 0.0;
  for (int i = 0; i < n; ++i) x[i] = static_cast<float>(x[i] - mean);
  const auto back = convertSampleRate(std::move(atRate), modelRate, static_cast<float>(kRate));
  std::vector<float> out(back->getReadPointer(0), back->getReadPointer(0) + back->getNumSamples());
  // Two rate conversions can change the length by rounding; cutting or padding to the input's
  // length keeps one response sample for each signal sample. The model's delay is not removed
  // here, which is why the callers that compare records take a lag or a search range.
  out.resize(signal44k.size(), 0.0f);
  return out;
}

double recordEsr(const CloneRecord& record, const std::vector<float>& signal44k, const std::vector<float>& response44k,
                 int lag) {
  RKKPA player;
  // A record that fails its checks scores infinity, so it loses against any usable one. Loading
  // also sets the player to 44100 Hz, the rate of both signals.
  if (!player.loadRecord(record)) return std::numeric_limits<double>::infinity();
  std::vector<float> clone(signal44k);
  player.runModel(clone.data(), static_cast<int>(clone.size()), true, true);
  double error = 0.0, energy = 0.0;
  for (int i = sampleAt(kFidelityLeadIn); i < static_cast<int>(clone.size()); ++i) {
    const int j = i + lag;
    // The clone at i is compared with the response at i + lag; positions outside the response
    // count as silence.
    const double a = j >= 0 && j < static_cast<int>(response44k.size()) ? response44k[static_cast<std::size_t>(j)] : 0.0;
    error += (a - clone[static_cast<std::size_t>(i)]) * (a - clone[static_cast<std::size_t>(i)]);
    energy += a * a;
  }
  // Unlike measureFidelity, a silent response gives infinity even when the clone is silent too,
  // and so does a signal that ends within the lead-in.
  return energy > 0.0 ? error / energy : std::numeric_limits<double>::infinity();
}

SpectraComparison compareSpectra(const std::vector<float>& model, const std::vector<float>& clone, int rate) {
  constexpr int kSegment = 4096;
  const std::size_t leadIn = static_cast<std::size_t>(std::lround(kFidelityLeadIn * rate));
  const auto modelPower = welchPower(model, leadIn, kSegment);
  const auto clonePower = welchPower(clone, leadIn, kSegment);
  SpectraComparison c;
  // Entry i belongs to bin i + 1, as DC is left out; at 44100 Hz the bins are 10.8 Hz apart.
  for (int k = 1; k <= kSegment / 2; ++k) c.hz.push_back(k * static_cast<double>(rate) / kSegment);
  c.model = toDb(modelPower);
  c.clone = toDb(clonePower);
  c.modelSmooth = sixthOctaveDb(modelPower);
  c.cloneSmooth = sixthOctaveDb(clonePower);
  double weighted = 0.0, weights = 0.0;
  for (std::size_t i = 0; i < c.hz.size(); ++i)
    if (c.hz[i] >= 80.0 && c.hz[i] <= 10000.0) {
      // Bins are evenly spaced in Hz, so a weight of 1 / f gives each octave an equal say: 1 to 2
      // kHz holds ten times the bins of 100 to 200 Hz, each at a tenth of the weight.
      weighted += std::abs(c.cloneSmooth[i] - c.modelSmooth[i]) / c.hz[i];
      weights += 1.0 / c.hz[i];
    }
  c.meanDifferenceDb = weights > 0.0 ? weighted / weights : 0.0;
  return c;
}

RecordFigures measureRecord(const CloneRecord& record, const std::vector<float>& signal44k,
                            const std::vector<float>& response44k, int maxShift) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  RecordFigures f;
  f.esr = f.alignedEsr = kInf;
  RKKPA player;
  // A refused record or an empty signal returns both errors as infinity and leaves the signals and
  // spectra empty.
  if (!player.loadRecord(record) || signal44k.empty()) return f;
  std::vector<float> clone(signal44k);
  const int n = static_cast<int>(clone.size());
  player.runModel(clone.data(), n, true, true);
  const int responseLength = static_cast<int>(response44k.size());
  auto response = [&](int j) { return j >= 0 && j < responseLength ? static_cast<double>(response44k[static_cast<std::size_t>(j)]) : 0.0; };

  // Energies and cross terms over the compared span for every lag tried; the
  // least-squares gain g = <m, c> / <c, c> leaves <m, m> - <m, c>^2 / <c, c>.
  const int from = std::min(n, sampleAt(kFidelityLeadIn));
  double cloneEnergy = 0.0;
  for (int i = from; i < n; ++i) cloneEnergy += static_cast<double>(clone[static_cast<std::size_t>(i)]) * clone[static_cast<std::size_t>(i)];
  double bestResidual = kInf;
  double modelEnergyAtLag = 0.0, errorAtLag = 0.0;
  // A negative range becomes 0, so lag 0 is always tried; the plain error and the level depend on
  // it.
  maxShift = std::max(0, maxShift);
  for (int s = -maxShift; s <= maxShift; ++s) {
    double cross = 0.0, energy = 0.0, error = 0.0;
    for (int i = from; i < n; ++i) {
      const double a = response(i + s), c = clone[static_cast<std::size_t>(i)];
      cross += a * c;
      energy += a * a;
      if (s == 0) error += (a - c) * (a - c);
    }
    if (s == 0) modelEnergyAtLag = energy, errorAtLag = error;
    if (!(energy > 0.0)) continue;
    const double gain = cloneEnergy > 0.0 ? cross / cloneEnergy : 0.0;
    // For a model equal to -0.5 times the clone, with clone energy C, cross is -0.5 C and energy
    // 0.25 C. The gain is then -0.5 and the residual 0. The max removes small negative results
    // from rounding.
    const double residual = std::max(0.0, energy - gain * cross) / energy;
    // On a tie the first lag tried wins, which is the most negative one.
    if (residual < bestResidual) {
      bestResidual = residual;
      f.alignedEsr = residual;
      f.gain = gain;
      // If the best s is -3, the clone at i matches the model at i - 3: the clone is 3 samples
      // late and the latency is 3.
      f.latency = -s;  // the clone at i follows the model at i + s
    }
  }
  // If the response is silent at lag 0, esr stays infinite and there are no spectra, but
  // alignedEsr, gain and latency keep what another lag may have found.
  if (!(modelEnergyAtLag > 0.0)) return f;
  f.esr = errorAtLag / modelEnergyAtLag;
  f.inverted = f.gain < 0.0;
  // Positive when the clone is louder: twice the amplitude gives +6 dB. This uses the energies at
  // lag 0, without the fitted gain.
  f.levelDb = 10.0 * std::log10(std::max(cloneEnergy, 1e-30) / modelEnergyAtLag);

  f.model.resize(clone.size());
  // The returned signals are not shifted or scaled to the best fit; the model is only cut or
  // zero-padded to the clone's length.
  for (int i = 0; i < n; ++i) f.model[static_cast<std::size_t>(i)] = static_cast<float>(response(i));
  f.clone = std::move(clone);
  f.spectra = compareSpectra(f.model, f.clone, kRate);
  return f;
}

}  // namespace tonelink::clone
