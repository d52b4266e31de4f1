#include "clone/convert/RKCapture.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "audiofile/RKNormalWav.h"
#include "bridge/RKFileLog.h"
#include "clone/RKThreads.h"
#include "clone/analysis/RKFftw.h"
#include "clone/stimulus/RKTestSignal.h"

namespace tonelink::clone {
namespace {

using L = TestSignalLayout;

// The lag is measured on the first 0.5 s of the loud noise segment: its onset
// pulse and the noise after it tie one lag down, whatever the amp's tone.
constexpr double kOnsetWindow = 0.5;
// Where the fit's own delay search starts looking: the trim leaves the
// response this much early, so an amp whose sound builds up before the
// correlation peak keeps its leading edge.
constexpr double kTrimMargin = 0.002;
// The fit reads 70 s plus a short tail of each recording.
constexpr double kFittedSeconds = 70.0;

int nextPowerOfTwo(int n) {
  int p = 1;
  while (p < n) p *= 2;
  return p;
}

double rms(const float* x, int n) {
  double e = 0.0;
  for (int i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return n > 0 ? std::sqrt(e / n) : 0.0;
}

// Normalised cross-correlation of the stimulus' onset window with the response
// at lags -lead ... +lag: the lag of the largest magnitude and its value.
std::pair<int, double> correlateOnset(const std::vector<float>& x, const std::vector<float>& y, int onset, int window,
                                      int lead, int lag) {
  const int span = window + lead + lag;
  const int n = nextPowerOfTwo(window + span);
  auto a = fftwFloats(2 * n), b = fftwFloats(2 * n);
  for (int i = 0; i < window; ++i) a[2 * i] = x[static_cast<std::size_t>(onset + i)];
  const int from = onset - lead;
  for (int i = 0; i < span; ++i) {
    const int j = from + i;
    b[2 * i] = j >= 0 && j < static_cast<int>(y.size()) ? y[static_cast<std::size_t>(j)] : 0.0f;
  }
  // The shared plans are out of place.
  auto fa = fftwFloats(2 * n), fb = fftwFloats(2 * n);
  const fftwf_plan forward = complexPlan(n, FFTW_FORWARD), backward = complexPlan(n, FFTW_BACKWARD);
  fftwf_execute_dft(forward, asComplex(a.get()), asComplex(fa.get()));
  fftwf_execute_dft(forward, asComplex(b.get()), asComplex(fb.get()));
  for (int k = 0; k < n; ++k) {  // conj(A) * B
    const float ar = fa[2 * k], ai = fa[2 * k + 1], br = fb[2 * k], bi = fb[2 * k + 1];
    a[2 * k] = ar * br + ai * bi;
    a[2 * k + 1] = ar * bi - ai * br;
  }
  fftwf_execute_dft(backward, asComplex(a.get()), asComplex(b.get()));
  // Energy of each response window, from running sums.
  std::vector<double> prefix(static_cast<std::size_t>(span) + 1, 0.0);
  for (int i = 0; i < span; ++i) {
    const int j = from + i;
    const double v = j >= 0 && j < static_cast<int>(y.size()) ? y[static_cast<std::size_t>(j)] : 0.0;
    prefix[static_cast<std::size_t>(i) + 1] = prefix[static_cast<std::size_t>(i)] + v * v;
  }
  const double ex = std::pow(rms(x.data() + onset, window), 2) * window;
  int best = 0;
  double bestValue = 0.0;
  for (int k = 0; k <= lead + lag; ++k) {
    const double ey = prefix[static_cast<std::size_t>(k + window)] - prefix[static_cast<std::size_t>(k)];
    if (ey <= 0.0 || ex <= 0.0) continue;
    const double r = static_cast<double>(b[2 * k]) / n / std::sqrt(ex * ey);
    if (std::abs(r) > std::abs(bestValue)) best = k, bestValue = r;
  }
  return {best - lead, bestValue};
}

bool writeFloatWav(const juce::File& file, const float* x, int n, double rate) {
  float* channels[1] = {const_cast<float*>(x)};  // only read: the buffer is const
  const juce::AudioBuffer<float> buffer(channels, 1, n);
  return tonelink::audiofile::writeWavFile(file, buffer, rate, 32);
}

}  // namespace

std::vector<float> readFirstChannel(const juce::File& file, double& rate) {
  auto reader = tonelink::audiofile::openAudioReader(file);
  if (reader == nullptr || reader->lengthInSamples <= 0) return {};
  rate = reader->sampleRate;
  // A header may claim more frames than the file holds; no frame is smaller than a byte.
  const auto frames = std::min<juce::int64>({reader->lengthInSamples, file.getSize(), std::numeric_limits<int>::max() / 2});
  juce::AudioBuffer<float> buffer(1, static_cast<int>(frames));
  buffer.clear();
  if (!reader->read(&buffer, 0, static_cast<int>(frames), 0, true, false)) return {};
  return {buffer.getReadPointer(0), buffer.getReadPointer(0) + frames};
}

CaptureCheck checkCapture(const std::vector<float>& stimulus, const std::vector<float>& response, double rate) {
  CaptureCheck c;
  c.rate = rate;
  if (!(rate >= 44099.5 && rate <= 96000.5)) {
    c.problem = "the response is at " + juce::String(rate, 1) + " Hz; a response must be recorded at 44.1 to 96 kHz";
    return c;
  }
  const int onset = static_cast<int>(std::lround(L::kNoiseAStart * rate));
  const int window = static_cast<int>(kOnsetWindow * rate);
  const int lead = static_cast<int>(kCaptureMaxLeadSeconds * rate), maxLag = static_cast<int>(kCaptureMaxLagSeconds * rate);
  const int fitted = static_cast<int>(kFittedSeconds * rate);
  if (static_cast<int>(stimulus.size()) < fitted) {
    c.problem = "the stimulus is shorter than 70 s";
    return c;
  }
  if (static_cast<int>(response.size()) < std::max(fitted - lead, onset + window + maxLag)) {
    c.problem = "the response is " + juce::String(static_cast<double>(response.size()) / rate, 1) +
                " s long; it must hold the whole stimulus (70 s, plus the interface's delay)";
    return c;
  }
  const int n = std::min(static_cast<int>(response.size()), fitted);
  const double level = rms(response.data(), n);
  if (level < 1e-4) {
    c.problem = "the response is silent (" + juce::String(20.0 * std::log10(level + 1e-12), 1) + " dBFS RMS)";
    return c;
  }
  // Samples at the file's full scale: an amp that clips on its own stays
  // below it, an interface or a render that clipped sits on it.
  int atFullScale = 0;
  for (int i = 0; i < n; ++i) atFullScale += std::abs(response[static_cast<std::size_t>(i)]) >= 0.999f;
  // Silence and quiet passages make up a good part of the stimulus: a response
  // at full scale for a quarter of it was clipped all along.
  c.clipped = static_cast<double>(atFullScale) / n;
  if (c.clipped > 0.25) {
    c.problem = "the response is clipped throughout (" + juce::String(100.0 * c.clipped, 0) +
                " % of samples at full scale); record it again at a lower level";
    return c;
  }
  const auto [lag, r] = correlateOnset(stimulus, response, onset, window, lead, maxLag);
  c.lag = lag;
  c.correlation = r;
  if (std::abs(r) < 0.1) {
    c.problem = "the response does not follow the stimulus (correlation " + juce::String(std::abs(r), 2) +
                " on its first noise onset); was it recorded from tonelink's stimulus?";
    return c;
  }
  if (static_cast<int>(response.size()) < fitted + std::max(0, lag)) {
    c.problem = "the response ends " + juce::String((fitted + lag - static_cast<double>(response.size())) / rate, 2) +
                " s before the stimulus does (after its " + juce::String(1000.0 * lag / rate, 1) + " ms delay)";
    return c;
  }
  return c;
}

Capture fitCapture(const juce::String& stimulusPath, const juce::String& responsePath, const juce::File& workDir,
                   const std::function<void(int, int)>& progress, const std::atomic<bool>* cancel,
                   const ConversionOptions& options, const std::function<void(int, int, double)>& matchProgress) {
  const ConversionThreads threads(options.threads);
  const FitMode mode = options.mode;
  Capture out;
  out.job.mode = mode;
  const double t0 = juce::Time::getMillisecondCounterHiRes();
  auto step = [&](int done) {
    if (progress) progress(done, 4);
    return cancel == nullptr || !cancel->load();
  };
  auto refuse = [&](const juce::String& why) {
    out.check.problem = why;
    out.job.failure = why;
    RKFileLog::instance()->Log("Clone capture refused: " + why + "-----", 0);
    return std::move(out);
  };
  double rate = 0.0;
  std::vector<float> response = readFirstChannel(juce::File(responsePath), rate);
  if (response.empty()) return refuse("the response cannot be read: " + responsePath);
  if (!(rate >= 44099.5 && rate <= 96000.5)) return refuse(checkCapture({}, response, rate).problem);
  if (!workDir.createDirectory()) return refuse("cannot write to " + workDir.getFullPathName());
  const juce::File stimulusFile = workDir.getChildFile("stimulus.wav"), responseFile = workDir.getChildFile("response.wav");
  if (!tonelink::audiofile::writeNormalWav(juce::File(stimulusPath), stimulusFile, rate))
    return refuse("the stimulus cannot be read: " + stimulusPath);
  double stimulusRate = 0.0;
  const std::vector<float> stimulus = readFirstChannel(stimulusFile, stimulusRate);
  if (!step(1)) return out;

  out.check = checkCapture(stimulus, response, rate);
  if (!out.check.ok()) return refuse(out.check.problem);
  // Trim the lag (less a margin the fit's own delay search finds); a response
  // that leads is padded with silence.
  const int start = out.check.lag - static_cast<int>(kTrimMargin * rate);
  const int length = static_cast<int>(response.size()) - start;
  std::vector<float> trimmed(static_cast<std::size_t>(length), 0.0f);
  for (int i = std::max(0, -start); i < length; ++i) trimmed[static_cast<std::size_t>(i)] = response[static_cast<std::size_t>(start + i)];
  std::vector<float>().swap(response);
  if (!writeFloatWav(responseFile, trimmed.data(), length, rate))
    return refuse("cannot write " + responseFile.getFullPathName());
  std::vector<float>().swap(trimmed);
  if (!step(2)) return out;

  out.job.rate = static_cast<int>(std::lround(rate));
  out.job.signalAtRate = stimulusFile.getFullPathName();
  out.job.analysis = std::make_unique<RKKPA>();
  RKKPA& kpa = *out.job.analysis;
  kpa.init(static_cast<float>(rate));
  kpa.responseOffset = out.check.lag - start;
  kpa.setInputSignalPath(stimulusFile.getFullPathName());
  kpa.setOutputSignalPath(responseFile.getFullPathName());
  if (!step(3)) return out;
  out.job.record = kpa.startClone();
  out.job.fitSeconds = (juce::Time::getMillisecondCounterHiRes() - t0) / 1000.0;
  if (out.job.record == nullptr) return refuse("the recordings could not be loaded at " + juce::String(rate, 0) + " Hz");
  if (!kpa.parametersFinite()) {
    out.job.record.reset();
    return refuse("the fit gave non-finite values (silent or degenerate response)");
  }
  if (mode == FitMode::Matched) {
    const double t1 = juce::Time::getMillisecondCounterHiRes();
    out.job.exactRecord = std::make_unique<CloneRecord>(*out.job.record);
    *out.job.record = kpa.matchClone(*out.job.record, matchProgress, cancel, options.maxSteps);
    out.job.matchSeconds = (juce::Time::getMillisecondCounterHiRes() - t1) / 1000.0;
    out.job.fitSeconds = (juce::Time::getMillisecondCounterHiRes() - t0) / 1000.0;
  }
  step(4);
  return out;
}

}  // namespace tonelink::clone
