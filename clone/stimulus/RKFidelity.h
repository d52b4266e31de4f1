// Fidelity of a fitted clone: how closely the device's amp chain follows the
// model on guitar-like material the fit never saw.
#pragma once

#include <string>
#include <vector>

#include "clone/chain/RKKPA.h"

namespace nam {
struct dspData;
}

namespace tonelink::clone {

/// Length of the built-in held-out phrase.
constexpr double kHeldOutSeconds = 24.0;

/// The built-in held-out phrase, 44100 Hz mono, made in code and never read by
/// any fit, validation or step choice: single notes up and down the neck,
/// strummed chords, palm-muted chugs, a quiet fingerpicked passage about 30 dB
/// down, and a chord ringing out into silence; peaks at -1 dBFS. A shorter
/// `seconds` gives the phrase's beginning, faded out over its last 50 ms.
std::vector<float> makeHeldOutSignal(double seconds = kHeldOutSeconds);

/// What held-out figures are measured on: the built-in phrase, or the
/// player's own DI recording.
struct HeldOutMaterial {
  std::string name;           ///< "built-in phrase", or the file's name
  std::vector<float> signal;  ///< 44100 Hz mono
  double seconds() const { return static_cast<double>(signal.size()) / 44100.0; }
};

/// The built-in phrase as held-out material.
HeldOutMaterial builtInHeldOut();

/// Longest DI recording taken as held-out material.
constexpr double kHeldOutMaxSeconds = 600.0;

/// A DI recording as held-out material: its first channel at 44.1 - 96 kHz,
/// brought to 44100 Hz. False with the reason in `problem` when it cannot be
/// read, is at another rate, is shorter than a second or longer than
/// kHeldOutMaxSeconds, holds a value that is not finite, is silent (below
/// -60 dBFS RMS) or clipped (more than 0.1 % of its samples at full scale).
bool readHeldOut(const std::string& utf8Path, HeldOutMaterial& out, std::string& problem);

/// Seconds at the start of both responses that the ESR leaves out, so the
/// filters' start-up does not dominate it.
constexpr double kFidelityLeadIn = 0.1;

/// ESR (error-to-signal ratio): energy of (model - clone) over energy of the
/// model's response, sample by sample, so it counts phase as well as level and
/// tone. 0 is identical; 0.01 (-20 dB) is close; 1 is as far off as silence.
struct Fidelity {
  int rate = 0;                 // analysis rate both signals were compared at
  double esr = 0.0;             // sum (model - clone)^2 / sum model^2 over the compared span
  std::vector<float> model, clone;  // the two responses at `rate` (model already x kResponseGain, aligned)
};

/// Plays signal44k (resampled to the fitted object's rate) through the model at modelPath and through the fitted chain (both equalisers), aligns the model response by the fit's responseDelay, and measures the error-to-signal ratio. Throws what model loading throws.
/// The model response has its mean removed, as the fit cleans the response it
/// fits to (the chain's low-cut cannot follow a DC offset).
Fidelity measureFidelity(RKKPA& fitted, const std::string& modelPath, const std::vector<float>& signal44k);

/// The model's response to signal44k (44100 Hz) as the fit sees it: rendered
/// at the model's rate, x kResponseGain, mean removed, and brought back to
/// 44100 Hz. Throws what model loading throws.
std::vector<float> renderResponseAt44100(const std::string& modelPath, const std::vector<float>& signal44k, float modelRate);
/// The same from a model file already read (a fresh instance is built from it).
std::vector<float> renderResponseAt44100(const nam::dspData& model, const std::vector<float>& signal44k, float modelRate);

/// ESR of a clone record played as the device runs it (44100 Hz, both
/// equalisers) on signal44k against response44k read `lag` samples ahead,
/// leaving out the first kFidelityLeadIn seconds. Infinite for a record that
/// does not load or a silent response.
double recordEsr(const CloneRecord& record, const std::vector<float>& signal44k, const std::vector<float>& response44k,
                 int lag);

/// Welch spectra (dB, bins above DC) of two responses at `rate`, from
/// kFidelityLeadIn on, raw and smoothed over 1/6 octave, and the mean
/// |clone - model| of the smoothed ones from 80 Hz to 10 kHz with equal
/// weight per octave: a tone figure that, unlike the ESR, ignores phase.
struct SpectraComparison {
  std::vector<double> hz, model, clone, modelSmooth, cloneSmooth;
  double meanDifferenceDb = 0.0;
};
SpectraComparison compareSpectra(const std::vector<float>& model, const std::vector<float>& clone, int rate);

/// Half-width of the lag search of measureRecord: 2 ms at 44100 Hz.
constexpr int kRecordLagSearch = 88;

/// A clone record as the device plays it (44100 Hz, both equalisers) against
/// the model's response on the same input, as they are: no shift, no gain.
/// Every figure leaves out the first kFidelityLeadIn seconds.
struct RecordFigures {
  double esr = 0.0;          ///< as is: sum (model - clone)^2 / sum model^2, sample against sample
  double alignedEsr = 0.0;   ///< after the least-squares gain and the best lag within +-kRecordLagSearch
  double gain = 0.0;         ///< that gain on the clone's output; negative when its polarity is inverted
  int latency = 0;           ///< that lag in samples at 44100 Hz, positive when the clone is later than the model
  double levelDb = 0.0;      ///< clone RMS over model RMS (positive: the clone is louder)
  bool inverted = false;     ///< gain < 0
  SpectraComparison spectra; ///< model vs clone (spectra.meanDifferenceDb: the spectral difference)
  std::vector<float> model, clone;  ///< the two responses, sample against sample
  double latencyMs() const { return 1000.0 * latency / 44100.0; }
  bool ok() const { return !clone.empty(); }
};

/// Measures record on signal44k against response44k (the model's response at
/// 44100 Hz to the same samples). A record that does not load or a silent
/// response gives empty responses and infinite ESRs.
RecordFigures measureRecord(const CloneRecord& record, const std::vector<float>& signal44k,
                            const std::vector<float>& response44k, int maxShift = kRecordLagSearch);

}  // namespace tonelink::clone
