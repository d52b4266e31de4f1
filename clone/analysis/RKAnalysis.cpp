// The clone's numeric toolkit: transfer-function estimate, smoothing,
// interpolation, mel-warped resampling and minimum-phase design. Every step
// keeps the precision and summation order of the device's own analysis, so
// the fit lands on the same parameters.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <thread>
#include <vector>

#include "clone/analysis/RKAnalysis.h"
#include "clone/analysis/RKFftw.h"
#include "clone/chain/RKKPA.h"
#include "clone/RKThreads.h"

using tonelink::clone::asComplex;
using tonelink::clone::fftwFloats;

namespace {

constexpr float kEps = 1.1920929e-7f;  // FLT_EPSILON, written as the device does

// n points from a to b: each the previous plus (b - a) / (n - 1) in single
// precision, the last set to b so the end is exact.
std::vector<float> accumulatedGrid(float a, float b, int n) {
  std::vector<float> g(static_cast<std::size_t>(n));
  const float step = (b - a) / static_cast<float>(n - 1);
  g[0] = a;
  for (int i = 1; i < n; ++i) g[i] = g[i - 1] + step;
  g[n - 1] = b;
  return g;
}

}  // namespace

void tonelink::clone::computeSinCosTable(int n, float* sinTab, float* cosTab) {
  if (n <= 0 || sinTab == nullptr || cosTab == nullptr) return;
  const int h = static_cast<int>(0.5f * static_cast<float>(n));
  const float step = 6.2831855f / static_cast<float>(n);
  for (int k = 0; k < h; ++k) {
    const float angle = static_cast<float>(k) * step;
    sinTab[k] = std::sin(angle);
    cosTab[k] = std::cos(angle);
  }
  for (int k = h; k < n; ++k) {
    sinTab[k] = -sinTab[k - h];
    cosTab[k] = -cosTab[k - h];
  }
}

namespace tonelink::clone {

float melOfHz(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }

float hzOfMel(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

std::vector<int> tfSegmentStarts(int n, int segLen) {
  std::vector<int> starts;
  if (segLen < 1 || n < segLen) return starts;
  const int hop = segLen - static_cast<int>(segLen * 0.5);
  for (int s = 0; s < n; s += hop) {
    if (s >= n - segLen) {
      starts.push_back(n - segLen);
      break;
    }
    starts.push_back(s);
  }
  return starts;
}

}  // namespace tonelink::clone

namespace {

// One estimate segment, scaled by 1000, mean removed, Hamming-windowed,
// folded onto fftLen points and transformed: fftLen / 2 + 1 bins, in a buffer
// of the transform's own (FFTW's aligned arrays; the caller copies them out).
struct SegmentTransform {
  SegmentTransform(int segmentLength, int transformLength)
      : segLength(segmentLength), fftLen(transformLength), w(static_cast<std::size_t>(segLength)), a(w.size()),
        A(fftwFloats(fftLen)), X(fftwFloats(2 * (fftLen / 2 + 1))), plan(tonelink::clone::realForwardPlan(fftLen)) {
    for (int l = 0; l < segLength; ++l)
      w[l] = 0.54f - 0.46f * std::cos(6.2831855f * static_cast<float>(l) / static_cast<float>(segLength - 1));
  }
  const float* operator()(const float* x) {
    float sum = 0.0f;
    for (int l = 0; l < segLength; ++l) {
      a[l] = 1000.0f * x[l];
      sum += a[l];
    }
    const float mean = sum / static_cast<float>(segLength);
    for (int l = 0; l < segLength; ++l) a[l] = (a[l] - mean) * w[l];
    std::fill(A.get(), A.get() + fftLen, 0.0f);
    for (int start = 0; start < segLength; start += fftLen) {
      const int count = std::min(fftLen, segLength - start);
      for (int k = 0; k < count; ++k) A[k] += a[start + k];
    }
    fftwf_execute_dft_r2c(plan, A.get(), asComplex(X.get()));
    return X.get();
  }
  const int segLength, fftLen;
  std::vector<float> w, a;
  tonelink::clone::FftwFloats A, X;
  fftwf_plan plan;
};

// Adds one segment's cross and auto spectra, bin by bin.
void accumulate(const float* X, const float* Y, int binCount, float* pxx, float* pxyRe, float* pxyIm) {
  for (int k = 0; k < binCount; ++k) {
    const float xr = X[2 * k], xi = X[2 * k + 1], yr = Y[2 * k], yi = Y[2 * k + 1];
    pxx[k] += xr * xr + xi * xi;
    pxyRe[k] += xr * yr + xi * yi;
    pxyIm[k] += xr * yi - xi * yr;
  }
}

}  // namespace

void RKKPA::tfestimate(const float* x, const float* y, int n, int segLength, int fftLen, int binCount, float* mag,
                       float* freq) const {
  if (binCount != fftLen / 2 + 1) return;
  if (x == nullptr || y == nullptr || mag == nullptr || freq == nullptr || fftLen < 1 || segLength < 1 || n < segLength)
    return;
  tfestimate(x, segmentSpectra(y, n, segLength, fftLen), binCount, mag, freq);
}

RKKPA::SegmentSpectra RKKPA::segmentSpectra(const float* y, int n, int segLength, int fftLen) const {
  SegmentSpectra spectra;
  if (y == nullptr || fftLen < 1 || segLength < 1 || n < segLength) return spectra;
  spectra.segLength = segLength, spectra.fftLen = fftLen;
  spectra.starts = tonelink::clone::tfSegmentStarts(n, segLength);
  const std::size_t stride = 2 * static_cast<std::size_t>(fftLen / 2 + 1);
  spectra.bins.resize(stride * spectra.starts.size());
  SegmentTransform transform(segLength, fftLen);
  for (std::size_t i = 0; i < spectra.starts.size(); ++i) {
    const float* Y = transform(y + spectra.starts[i]);
    std::copy(Y, Y + stride, spectra.bins.begin() + static_cast<std::ptrdiff_t>(i * stride));
  }
  return spectra;
}

void RKKPA::tfestimate(const float* x, const SegmentSpectra& y, int binCount, float* mag, float* freq) const {
  const int fftLen = y.fftLen;
  if (x == nullptr || mag == nullptr || freq == nullptr || y.starts.empty() || binCount != fftLen / 2 + 1) return;
  const std::size_t stride = 2 * static_cast<std::size_t>(binCount);
  const int segments = static_cast<int>(y.starts.size());
  std::vector<float> pxx(static_cast<std::size_t>(binCount)), pxyRe(pxx.size()), pxyIm(pxx.size());
  // The sums run over the segments in order whoever transforms them: with a
  // second core, a helper transforms the later half into a buffer meanwhile.
  const int split = segments >= 64 && tonelink::clone::conversionMaySplit() ? segments / 2 : segments;
  std::vector<float> later;
  std::thread helper;
  if (split < segments) {
    later.resize(stride * static_cast<std::size_t>(segments - split));
    helper = std::thread([&] {
      SegmentTransform transform(y.segLength, fftLen);
      for (int i = split; i < segments; ++i) {
        const float* X = transform(x + y.starts[static_cast<std::size_t>(i)]);
        std::copy(X, X + stride, later.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(i - split) * stride));
      }
    });
  }
  {
    SegmentTransform transform(y.segLength, fftLen);
    for (int i = 0; i < split; ++i)
      accumulate(transform(x + y.starts[static_cast<std::size_t>(i)]), y.bins.data() + static_cast<std::size_t>(i) * stride,
                 binCount, pxx.data(), pxyRe.data(), pxyIm.data());
  }
  if (helper.joinable()) {
    helper.join();
    for (int i = split; i < segments; ++i)
      accumulate(later.data() + static_cast<std::size_t>(i - split) * stride,
                 y.bins.data() + static_cast<std::size_t>(i) * stride, binCount, pxx.data(), pxyRe.data(), pxyIm.data());
  }

  for (int k = 0; k < binCount; ++k) {
    mag[k] = std::sqrt(pxyRe[k] * pxyRe[k] + pxyIm[k] * pxyIm[k]) / (pxx[k] + kEps);
    freq[k] = static_cast<float>(k) / static_cast<float>(fftLen) * sampleRate;
  }
}

void tonelink::clone::smoothdata(const float* src, float* dst, int n, int width) {
  if (src == nullptr || dst == nullptr || n <= 0) return;
  width = std::max(width, 1);
  // Offsets lo ... hi: an even width reaches one sample further back than forward.
  const int lo = -(width / 2), hi = (width + 1) / 2 - 1;
  std::vector<double> g(static_cast<std::size_t>(width));
  double fullSum = 0.0;
  for (int k = lo; k <= hi; ++k) {
    const double t = 5.0 * k / width;
    g[k - lo] = std::exp(-0.5 * (t * t));
    fullSum += g[k - lo];
  }
  for (int i = 0; i < n; ++i) {
    const int kFirst = std::max(lo, -i), kLast = std::min(hi, n - 1 - i);
    double num = 0.0, den = 0.0;
    for (int k = kFirst; k <= kLast; ++k) {
      num += g[k - lo] * src[i + k];
      den += g[k - lo];
    }
    // Away from the ends the window is whole; its sum in the same order is fullSum.
    if (kFirst == lo && kLast == hi) den = fullSum;
    dst[i] = static_cast<float>(num / den);
  }
}

void tonelink::clone::interp1(const float* x, int nx, const float* y, const float* xq, int nq, float* yq) {
  if (xq == nullptr || yq == nullptr || nq <= 0) return;
  if (nx <= 0 || x == nullptr || y == nullptr) {
    std::fill(yq, yq + nq, FLT_MAX);
    return;
  }
  // Line of each knot: the segment to its right; the last knot takes the one before it.
  std::vector<float> a(static_cast<std::size_t>(nx), 0.0f), b(static_cast<std::size_t>(nx), y[0]);
  for (int i = 0; i + 1 < nx; ++i) {
    a[i] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]);
    b[i] = y[i] - x[i] * a[i];
  }
  if (nx >= 2) a[nx - 1] = a[nx - 2], b[nx - 1] = b[nx - 2];

  bool ascending = true;  // false as well when a knot is NaN
  for (int i = 0; i + 1 < nx && ascending; ++i) ascending = x[i] <= x[i + 1];

  for (int j = 0; j < nq; ++j) {
    const float q = xq[j];
    // The knot at the smallest non-negative q - x[k], the first on a tie.
    int k = -1;
    if (ascending) {
      if (q >= x[0]) {
        k = static_cast<int>(std::upper_bound(x, x + nx, q) - x) - 1;
        const float d = q - x[k];
        while (k > 0 && q - x[k - 1] == d) --k;  // rounding can tie distinct knots
      }
    } else {
      float best = 0.0f;
      for (int i = 0; i < nx; ++i) {
        const float d = q - x[i];
        if (d >= 0.0f && (k < 0 || d < best)) k = i, best = d;
      }
    }
    yq[j] = k < 0 ? FLT_MAX : q * a[k] + b[k];
  }
}

void tonelink::clone::downSampleSmoothFreq(const float* mag, const float* freq, int n, int m, float* out, float* outFreq) {
  if (mag == nullptr || freq == nullptr || out == nullptr || outFreq == nullptr || n < 2 || m < 2) return;
  // Outputs may alias the inputs (a fit writes the new grid over freq): read
  // everything first, write at the end.
  const float lo = freq[0], hi = freq[n - 1];
  const std::vector<float> melN = accumulatedGrid(melOfHz(lo), melOfHz(hi), n);
  const std::vector<float> melM = accumulatedGrid(melOfHz(lo), melOfHz(hi), m);
  std::vector<float> hzN(melN.size()), hzM(melM.size());
  std::transform(melN.begin(), melN.end(), hzN.begin(), hzOfMel);
  std::transform(melM.begin(), melM.end(), hzM.begin(), hzOfMel);
  hzN.front() = lo, hzN.back() = hi;
  hzM.front() = lo, hzM.back() = hi;
  const std::vector<float> grid = accumulatedGrid(lo, hi, m);

  std::vector<float> d(static_cast<std::size_t>(n)), t(d.size());
  for (int i = 0; i < n; ++i) d[i] = 20.0f * std::log10(mag[i]);
  smoothdata(d.data(), t.data(), n, static_cast<int>(n * 0.002));
  interp1(freq, n, t.data(), hzN.data(), n, d.data());  // dB at n points equally spaced in mel
  smoothdata(d.data(), t.data(), n, (n / m) * 2);

  std::vector<float> u(static_cast<std::size_t>(m));
  if (n != m)
    interp1(melN.data(), n, t.data(), melM.data(), m, u.data());
  else
    u = t;
  std::vector<float> o(u.size());
  interp1(hzM.data(), m, u.data(), grid.data(), m, o.data());
  for (int i = 0; i < m; ++i) out[i] = std::pow(10.0f, 0.05f * o[i]);
  std::copy(grid.begin(), grid.end(), outFreq);
}

namespace {

// The design's magnitude over the whole circle (nMag points mirrored to
// N = 2 nMag - 2), floored at 1e-5 of its peak so the logarithm stays finite.
std::vector<float> mirroredFloored(const float* mag, int nMag) {
  const int N = 2 * nMag - 2;
  std::vector<float> s(static_cast<std::size_t>(N));
  for (int k = 0; k < N; ++k) s[k] = k < nMag ? mag[k] : mag[N - k];
  float mx = 0.0f;
  for (const float v : s) mx = std::max(mx, std::fabs(v));
  if (mx != 0.0f) {
    const auto floor = static_cast<float>(static_cast<double>(mx) * 1e-5);
    for (float& v : s)
      if (std::fabs(v) < floor) v = floor;
  }
  return s;
}

// The kept taps r without their mean, rescaled to the full response's energy.
void removeDcAndRescale(std::vector<float>& r, float energy, float* out) {
  float sum = 0.0f;
  for (const float v : r) sum += v;
  const float mean = sum / static_cast<float>(r.size());
  float sumSq = 0.0f;
  for (float& v : r) {
    v -= mean;
    sumSq += v * v;
  }
  const float scale = std::sqrt(energy) / std::sqrt(sumSq);
  for (std::size_t k = 0; k < r.size(); ++k) out[k] = r[k] * scale;
}

}  // namespace

void tonelink::clone::minPhaseIR(const float* mag, int nMag, int nOut, float* out) {
  if (mag == nullptr || out == nullptr || nMag < 2 || nOut < 1) return;
  // The three transforms of the cepstral method as FFTs: the same sums as the
  // direct O(N^2) forms, to float rounding.
  const int N = 2 * nMag - 2;
  const std::vector<float> s = mirroredFloored(mag, nMag);

  auto bufA = fftwFloats(2 * N), bufB = fftwFloats(2 * N);
  float* a = bufA.get();
  float* c = bufB.get();
  for (int k = 0; k < N; ++k) a[2 * k] = std::log(s[k] + kEps), a[2 * k + 1] = 0.0f;
  const auto fN = static_cast<float>(N);

  // Real cepstrum: c = (1/N) sum L e^(+i theta).
  fftwf_execute_dft(tonelink::clone::complexPlan(N, FFTW_BACKWARD), asComplex(a), asComplex(c));
  for (int i = 0; i < 2 * N; ++i) c[i] /= fN;

  // Fold onto the causal half (into a).
  if (nMag == 2) {
    std::copy(c, c + 2 * N, a);
  } else {
    std::fill(a, a + 2 * N, 0.0f);
    a[0] = c[0], a[1] = c[1];
    for (int k = 1; k < N / 2; ++k) {
      a[2 * k] = c[2 * k] + c[2 * (N - k)];
      a[2 * k + 1] = c[2 * k + 1] - c[2 * (N - k) + 1];
    }
    a[N] = c[N], a[N + 1] = -c[N + 1];
  }

  // S = sum F e^(-i theta); M = e^S.
  fftwf_execute_dft(tonelink::clone::complexPlan(N, FFTW_FORWARD), asComplex(a), asComplex(c));
  for (int q = 0; q < N; ++q) {
    const float e = std::exp(c[2 * q]), phase = c[2 * q + 1];
    c[2 * q] = e * std::cos(phase);
    c[2 * q + 1] = e * std::sin(phase);
  }
  // h = (1/N) Re sum M e^(+i theta).
  fftwf_execute_dft(tonelink::clone::complexPlan(N, FFTW_BACKWARD), asComplex(c), asComplex(a));

  float energy = 0.0f;
  for (int k = 0; k < N; ++k) {
    const float h = a[2 * k] / fN;
    a[2 * k] = h;
    energy += h * h;
  }
  std::vector<float> r(static_cast<std::size_t>(nOut), 0.0f);
  for (int k = 0; k < std::min(nOut, N); ++k) r[k] = a[2 * k];
  removeDcAndRescale(r, energy, out);
}

void tonelink::clone::minPhaseIRDirect(const float* mag, int nMag, int nOut, float* out) {
  if (mag == nullptr || out == nullptr || nMag < 2 || nOut < 1) return;
  // The same cepstral design with the three transforms as direct sums over the
  // sine/cosine table (O(N^2)): the slow reference that the FFT form replaces.
  const int N = 2 * nMag - 2;
  const std::vector<float> s = mirroredFloored(mag, nMag);
  std::vector<float> sinT(s.size()), cosT(s.size()), L(s.size());
  for (int k = 0; k < N; ++k) L[k] = std::log(s[k] + kEps);
  computeSinCosTable(N, sinT.data(), cosT.data());
  auto idx = [N](long long a, long long b) { return static_cast<std::size_t>((a * b) % N); };
  const auto fN = static_cast<float>(N);

  std::vector<std::complex<float>> c(s.size()), F(s.size()), M(s.size());
  for (int q = 0; q < N; ++q) {
    float re = 0.0f, im = 0.0f;
    for (int j = 0; j < N; ++j) re += L[j] * cosT[idx(j, q)], im += L[j] * sinT[idx(j, q)];
    c[q] = {re / fN, im / fN};
  }
  if (nMag == 2) {
    F = c;
  } else {
    F[0] = c[0];
    for (int k = 1; k < N / 2; ++k) F[k] = c[k] + std::conj(c[N - k]);
    F[N / 2] = std::conj(c[N / 2]);
  }
  for (int q = 0; q < N; ++q) {
    float re = 0.0f, im = 0.0f;
    for (int k = 0; k < N; ++k) {
      const float cs = cosT[idx(k, q)], sn = sinT[idx(k, q)];
      re += F[k].real() * cs + F[k].imag() * sn;
      im += F[k].imag() * cs - F[k].real() * sn;
    }
    M[q] = std::exp(re) * std::complex<float>(std::cos(im), std::sin(im));
  }
  float energy = 0.0f;
  std::vector<float> r(static_cast<std::size_t>(nOut), 0.0f);
  for (int n = 0; n < N; ++n) {
    float acc = 0.0f;
    for (int q = 0; q < N; ++q) acc += M[q].real() * cosT[idx(n, q)] - M[q].imag() * sinT[idx(n, q)];
    const float h = acc / fN;
    energy += h * h;
    if (n < nOut) r[n] = h;
  }
  removeDcAndRescale(r, energy, out);
}
