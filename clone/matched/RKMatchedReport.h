// What the last matched fit (RKKPAMatched.cpp, RKKPA::matchClone) did.
#pragma once

#include <optional>
#include <vector>

#include "clone/record/RKCloneRecord.h"

namespace tonelink::clone {

/// For logs, reports and tests. Errors are ESRs: sum (response - chain)^2 /
/// sum response^2.
struct MatchedReport {
  bool delivered = false;    ///< the matched record was delivered (else the device-exact one)
  int iterations = 0;        ///< accepted steps
  int evaluations = 0;       ///< chain runs over the fitting window (steps tried)
  std::vector<float> fitEsr;         ///< at the analysis rate: entry, then every accepted step
  std::vector<float> validationEsr;  ///< the same on the plucked-string slice the fit does not use
  int bestIteration = 0;             ///< entry of the lowest validation error (0: the device-exact state)
  float exactRecordEsr = 0.0f;       ///< device-exact record as played, on the validation slice at 44100 Hz, as is
  float matchedRecordEsr = 0.0f;     ///< matched record, the same
  int exactLag44 = 0;    ///< samples the device-exact record answers ahead of the response at 44100 Hz
  /// The matched record, delivered or not, for reports that compare both
  /// fits; none when the refinement could not run.
  std::optional<CloneRecord> record;
};

}  // namespace tonelink::clone
