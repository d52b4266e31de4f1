// The clone's numeric toolkit as free functions: smoothing, interpolation,
// mel-warped resampling and minimum-phase design. Both fits measure with
// these; the transfer-function estimate itself stays on RKKPA because it
// uses the object's transform choice. Every step keeps the device's
// precision and summation order (see RKAnalysis.cpp).
#pragma once

#include <vector>

namespace tonelink::clone {

/// The transformed segments of one side of a transfer-function estimate, kept
/// for estimates of several x against the same y (the fit's iterations).
struct SegmentSpectra {
  int segLength = 0, fftLen = 0;
  std::vector<int> starts;
  std::vector<float> bins;  ///< 2 (fftLen / 2 + 1) floats per segment
};

/// Segment starts of a transfer-function estimate for n samples and segments
/// of segLen: half-overlapping, the last one moved back to end at n.
std::vector<int> tfSegmentStarts(int n, int segLen);

/// Gaussian smoothing over `width` taps (5 standard deviations wide),
/// renormalised where the window leaves the ends. src and dst distinct;
/// a width below 1 acts as 1 (a copy).
void smoothdata(const float* src, float* dst, int n, int width);

/// Piecewise-linear interpolation of (x, y) at xq; beyond the last knot the
/// last segment extends, below the first every query gives FLT_MAX. One knot
/// gives a constant; none gives FLT_MAX everywhere.
void interp1(const float* x, int nx, const float* y, const float* xq, int nq, float* yq);

/// mel(f) = 2595 log10(1 + f / 700) and its inverse, single precision.
float melOfHz(float hz);
float hzOfMel(float mel);

/// Smooths the magnitude mag (n points at freq, positive) in dB on a mel-
/// warped axis and resamples it to m points on the linear grid outFreq from
/// freq[0] to freq[n - 1]. n, m >= 2; otherwise nothing is written.
void downSampleSmoothFreq(const float* mag, const float* freq, int n, int m, float* out, float* outFreq);

/// Minimum-phase FIR whose magnitude follows mag (nMag points, 0 Hz to
/// Nyquist; FFT length N = 2 nMag - 2): its first nOut taps, DC removed,
/// rescaled to the energy of the full N-tap response. Taps past N are zero.
/// nMag >= 2 and nOut >= 1; otherwise nothing is written.
void minPhaseIR(const float* mag, int nMag, int nOut, float* out);

/// The same design with its three transforms as direct O(N^2) sums over the
/// sine/cosine table: the slow reference that minPhaseIR replaces.
void minPhaseIRDirect(const float* mag, int nMag, int nOut, float* out);

/// sinTab[k] = sin(2 pi k / n), cosTab[k] = cos(2 pi k / n) for k < n, in
/// single precision; the second half repeats the first negated (n even).
void computeSinCosTable(int n, float* sinTab, float* cosTab);

}  // namespace tonelink::clone
