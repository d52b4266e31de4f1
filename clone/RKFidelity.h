// Fidelity of a fitted clone: how closely the device's amp chain follows the
// model on guitar-like material the fit never saw.
#pragma once

#include <string>
#include <vector>

#include "clone/RKKPA.h"

namespace tonelink::clone {

/// Guitar-like material the fit never sees: plucked-string notes and chords at realistic dynamics, with a different seed and note set from the stimulus. 44100 Hz mono.
std::vector<float> makeHeldOutSignal(double seconds = 10.0);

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

/// ESR of a clone record played as the device runs it (44100 Hz, both
/// equalisers) on signal44k against response44k read `lag` samples ahead,
/// leaving out the first kFidelityLeadIn seconds. Infinite for a record that
/// does not load or a silent response.
double recordEsr(const CloneRecord& record, const std::vector<float>& signal44k, const std::vector<float>& response44k,
                 int lag);

}  // namespace tonelink::clone
