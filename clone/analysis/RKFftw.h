// Shared single-precision FFTW plans for the clone analysis.
//
// FFTW's planner is not thread-safe while its execute-with-new-arrays calls
// are, so each plan is made once per process under a lock and then executed
// by any thread on its own buffers. Plans use FFTW_ESTIMATE (no timing runs),
// which makes the chosen algorithm, and so the rounding, the same on every
// run. Buffers must come from fftwFloats() so they share the plans' SIMD
// alignment.
#pragma once

#include <fftw3.h>

#include <memory>

namespace tonelink::clone {

struct FftwFree {
  void operator()(float* p) const noexcept { fftwf_free(p); }
};
using FftwFloats = std::unique_ptr<float[], FftwFree>;

/// n zeroed floats, SIMD-aligned (a complex array of k bins needs 2k floats).
FftwFloats fftwFloats(int n);

inline fftwf_complex* asComplex(float* p) { return reinterpret_cast<fftwf_complex*>(p); }

/// Out-of-place real-to-complex transform of n real samples (n/2 + 1 bins,
/// kernel e^(-2 pi i k t / n), unnormalised).
fftwf_plan realForwardPlan(int n);

/// Out-of-place complex-to-real transform: n/2 + 1 bins to n real samples
/// (kernel e^(+2 pi i k t / n), unnormalised). It overwrites its input.
fftwf_plan realInversePlan(int n);

/// Out-of-place complex transform of n points; sign FFTW_FORWARD (e^-i) or
/// FFTW_BACKWARD (e^+i), unnormalised.
fftwf_plan complexPlan(int n, int sign);

}  // namespace tonelink::clone
