// What the device-exact fit (RKKPAClone.cpp, RKKPA::startClone and its steps)
// hands between its steps and leaves behind for reports and tests.
#pragma once

#include <vector>

namespace tonelink::clone {

/// From the two noise segments: the input equaliser's target H1 / H2 (H1:
/// loud noise through the chain without equalisers; H2: quiet noise through
/// the rate's shaping filter, smoothed and floored) and the bin frequencies.
struct SegmentEstimates {
  std::vector<float> target, freq;
};

/// The waveshaper fitted to the level sweep (the first 5 s of x and of the
/// aligned response y): ceilings from the 0.1 s window peaks, rates from the
/// small-signal slopes scaled by the best of nine factors 0.8 ... 1.2 (1.0
/// stays when no error is a number).
struct ShaperFit {
  float shaper[4] = {};  ///< posCeiling, negCeiling, posRate, negRate
  float kPos = 1.0f, kNeg = 1.0f;
  std::vector<float> curveX, curveY;  ///< measured curve: -peaks descending, then peaks ascending
};

/// What a fit pass does after an iteration that scored err, best so far best.
enum class FitStep { Keep, BackOff, Continue };

}  // namespace tonelink::clone
