// The matched fit: starts from the device-exact fit and lowers the time-domain
// error of the whole chain against the response, keeping the chain and the
// record format. Levenberg-Marquardt over h1's taps and the waveshaper (rates
// as logarithms, the positive ceiling fixed); h2 is eliminated: after every
// step it is re-solved as a least-squares FIR, and the step's Gauss-Newton
// matrix has h2's directions projected out, so moves that trade h1 against h2
// happen in one step. The whole fit runs at 44100 Hz through the record's own
// chain (h1 as the record holds it, the biquads as stored), so the record
// reproduces exactly what was fitted.
#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cmath>
#include <complex>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "audiofile/RKSampleRate.h"
#include "clone/record/RKCloneRecord.h"
#include "clone/analysis/RKFftw.h"
#include "clone/chain/RKKPA.h"
#include "clone/stimulus/RKTestSignal.h"
#include "clone/RKThreads.h"

namespace {

using tonelink::clone::FftwFloats;
using tonelink::clone::fftwFloats;
using Layout = tonelink::clone::TestSignalLayout;

constexpr int kH1 = 128, kH2 = 2048;
constexpr int kParams = kH1 + 3;        // h1's taps, log posRate, log negRate, log negCeiling
constexpr int kAlpha = kH1, kBeta = kH1 + 1, kNu = kH1 + 2;
constexpr double kMaxRate = 1e4;        // a larger rate is a hard clip already; bounds the record's values
constexpr double kMinRate = 1e-3;
constexpr double kRidge = 1e-4;         // h2's pull toward the device-exact shape, relative to lag-0 energy
constexpr double kWarmSeconds = 0.1;    // chain run-in before a segment's scored rows
constexpr int kBlock = 32768;           // FFT length of the normal equations' blocks
constexpr int kBlockRows = kBlock - kH2;
constexpr int kGnFft = 8192, kGnContext = 4096, kGnRows = kGnFft - kGnContext, kGnBlocks = 20;
constexpr int kTapSpan4 = 4 * kGnFft + 4 * (kH1 - 1);  // a block's upsampled input with every tap's history
constexpr int kChunk = 4096;            // samples per pass of the chain's filters
constexpr int kLaneStride = kGnFft + 16;  // a lane's row: room for its spectrum, rows 64-byte aligned
constexpr int kLanes = 8;               // sensitivities run through the decimators side by side
constexpr int kMaxIterations = 20;
// The fit stops once the last kWindow accepted steps together lowered the best
// validation error by less than kUsefulGain of all it has fallen since the
// start: on real models later steps fit the stimulus's own material more
// closely and no longer help held-out playing, and each costs a tenth of a
// conversion. Two steps, as some fits alternate a small and a large gain;
// relative to the fit's own progress, as some fits gain slowly throughout.
constexpr int kWindow = 2;
constexpr double kUsefulGain = 0.05;
constexpr int kMaxTries = 6;            // damping increases per step before the fit gives up

// x * h (or x * conj(h)) over the bins of two real-input FFTs of size n,
// interleaved real and imaginary parts.
void complexProduct(const float* x, const float* h, bool conjugate, int n, float* out) {
  const float sign = conjugate ? -1.0f : 1.0f;
  for (int k = 0; k <= n / 2; ++k) {
    const float xr = x[2 * k], xi = x[2 * k + 1], hr = h[2 * k], hi = sign * h[2 * k + 1];
    out[2 * k] = xr * hr - xi * hi;
    out[2 * k + 1] = xr * hi + xi * hr;
  }
}

// Where numerics use both cores: f(begin, end) over [0, n), the upper half on a
// helper thread when there is a second core.
template <class F>
void inTwo(int n, F&& f) {
  if (n < 2 || !tonelink::clone::conversionMaySplit()) {
    f(0, n);
    return;
  }
  const int mid = n / 2;
  auto upper = std::async(std::launch::async, [&] { f(mid, n); });
  f(0, mid);
  upper.get();
}

// The fitted spans, in seconds of the stimulus: both noise levels and plucked
// strings; validation on later plucked strings the fit never reads. The
// strings after the validation span are read by nothing here, so a
// recording's own figures can be measured there.
struct Span {
  double from, to;
  bool fit;
};
constexpr Span kSpans[] = {
    {Layout::kNoiseAStart, Layout::kNoiseAStart + 7.0, true},
    {Layout::kNoiseBStart, Layout::kNoiseBEnd, true},
    {Layout::kGuitarStart, Layout::kValidationStart, true},
    {Layout::kValidationStart, Layout::kValidationEnd, false},
};

struct Shaper {
  float pos, neg, a, b;  // ceilings and rates as the device's curve takes them
};

inline float curve(const Shaper& s, float v) {
  const float device[4] = {s.pos, s.neg, s.a, s.b};
  return RKKPA::shaperCurve(device, v);
}

// The curve's slope and its derivatives by log rate and log negative ceiling;
// each half-wave's exponential has a non-positive argument, so none overflows.
struct CurveDerivatives {
  float slope, dAlpha, dBeta, dNu;
};
inline CurveDerivatives curveDerivatives(const Shaper& s, float v) {
  if (v > 0.0f) {
    const float e = std::exp(-s.a * v);
    return {s.pos * s.a * e, s.pos * s.a * v * e, 0.0f, 0.0f};
  }
  const float e = std::exp(s.b * v);
  return {s.neg * s.b * e, 0.0f, s.neg * s.b * v * e, -s.neg * (1.0f - e)};
}

// One sample of a chain of first-order allpass sections run backwards in
// time (the adjoint of the chain over a finite span, from rest at its end).
inline float allpassBack(float v, const float* c, float* s, int count) { return RKKPA::allpassChain(v, c, s, count); }

// Symmetric Toeplitz solve (Levinson): T x = b with T[i][j] = r[|i - j|],
// r[0] > 0. On failure x holds the solution as far as it got.
bool levinson(const std::vector<double>& r, const std::vector<double>& b, std::vector<double>& x) {
  const int n = static_cast<int>(b.size());
  const auto at = [](int i) { return static_cast<std::size_t>(i); };
  x.assign(at(n), 0.0);
  if (!(r[0] > 0.0)) return false;
  const double r0 = r[0];
  std::vector<double> t(at(n)), y(at(n)), z(at(n));
  for (int i = 0; i < n; ++i) t[at(i)] = r[at(i)] / r0;
  x[0] = b[0] / r0;
  const auto finite = [&] { return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); }); };
  if (n == 1) return finite();
  y[0] = -t[1];
  double beta = 1.0, alpha = -t[1];
  for (int k = 1; k < n; ++k) {
    beta *= 1.0 - alpha * alpha;
    if (!(beta > 0.0)) return false;
    double dot = 0.0;
    for (int i = 0; i < k; ++i) dot += t[at(i + 1)] * x[at(k - 1 - i)];
    const double mu = (b[at(k)] / r0 - dot) / beta;
    for (int i = 0; i < k; ++i) x[at(i)] += y[at(k - 1 - i)] * mu;
    x[at(k)] = mu;
    if (k < n - 1) {
      double dy = 0.0;
      for (int i = 0; i < k; ++i) dy += t[at(i + 1)] * y[at(k - 1 - i)];
      alpha = (-t[at(k + 1)] - dy) / beta;
      for (int i = 0; i < k; ++i) z[at(i)] = y[at(i)] + alpha * y[at(k - 1 - i)];
      for (int i = 0; i < k; ++i) y[at(i)] = z[at(i)];
      y[at(k)] = alpha;
    }
  }
  return finite();
}

// Q^T T^-1 Q for a symmetric positive-definite Toeplitz T (T[i][j] = r[|i - j|])
// through the Gohberg-Semencul form of its inverse: T^-1 = (L1 L1^T - L2 L2^T) / x0,
// x the first column of T^-1, L1 and L2 lower-triangular Toeplitz with first
// columns x and (0, x[n-1], ..., x[1]). The products L^T Q are correlations,
// taken by FFT two columns at a time (as one complex signal): O(n m log n)
// against Levinson's O(n^2 m) for m columns.
bool toeplitzQuadraticForm(const std::vector<double>& r, const Eigen::MatrixXd& Q, Eigen::MatrixXd& out) {
  using Complex = std::complex<double>;
  const int n = static_cast<int>(Q.rows()), m = static_cast<int>(Q.cols());
  std::vector<double> e1(static_cast<std::size_t>(n), 0.0), x;
  e1[0] = 1.0;
  if (!levinson(r, e1, x) || !(x[0] > 0.0)) return false;
  int nfft = 1;
  while (nfft < 2 * n) nfft *= 2;
  Eigen::FFT<double> plan;
  std::vector<Complex> k1(static_cast<std::size_t>(nfft)), k2(static_cast<std::size_t>(nfft)), spectrum;
  for (int i = 0; i < n; ++i) {
    k1[static_cast<std::size_t>(i)] = x[static_cast<std::size_t>(i)];
    if (i > 0) k2[static_cast<std::size_t>(i)] = x[static_cast<std::size_t>(n - i)];
  }
  plan.fwd(spectrum, k1);
  k1 = spectrum;
  plan.fwd(spectrum, k2);
  k2 = spectrum;
  Eigen::MatrixXd p1(n, m), p2(n, m);
  const int pairs = (m + 1) / 2;
  inTwo(pairs, [&](int from, int to) {
    Eigen::FFT<double> fft;
    std::vector<Complex> z(static_cast<std::size_t>(nfft)), zs, prod(static_cast<std::size_t>(nfft)), back;
    for (int pair = from; pair < to; ++pair) {
      const int a = 2 * pair, b = a + 1 < m ? a + 1 : -1;
      std::fill(z.begin(), z.end(), Complex(0.0, 0.0));
      for (int i = 0; i < n; ++i) z[static_cast<std::size_t>(i)] = Complex(Q(i, a), b >= 0 ? Q(i, b) : 0.0);
      fft.fwd(zs, z);
      for (int which = 0; which < 2; ++which) {
        const std::vector<Complex>& k = which == 0 ? k1 : k2;
        Eigen::MatrixXd& p = which == 0 ? p1 : p2;
        for (int f = 0; f < nfft; ++f) prod[static_cast<std::size_t>(f)] = zs[static_cast<std::size_t>(f)] * std::conj(k[static_cast<std::size_t>(f)]);
        fft.inv(back, prod);
        for (int i = 0; i < n; ++i) {
          p(i, a) = back[static_cast<std::size_t>(i)].real();
          if (b >= 0) p(i, b) = back[static_cast<std::size_t>(i)].imag();
        }
      }
    }
  });
  Eigen::MatrixXd grams[2];
  inTwo(2, [&](int from, int to) {
    for (int which = from; which < to; ++which) {
      const Eigen::MatrixXd& p = which == 0 ? p1 : p2;
      grams[which].noalias() = p.transpose() * p;
    }
  });
  out = (grams[0] - grams[1]) / x[0];
  return out.allFinite();
}

// One block of rows for FFT correlations: rows [row, row + len) of segment
// seg's buffers (indices from the segment's run-in), read with their history.
struct RowBlock {
  int seg, row, len;
};

// FFT work buffers of one thread for kBlock-point transforms.
struct BlockFft {
  FftwFloats a = fftwFloats(kBlock + 2), b = fftwFloats(kBlock + 2), fa = fftwFloats(kBlock + 2),
             fb = fftwFloats(kBlock + 2), fc = fftwFloats(kBlock + 2);
};

// c[m] = sum over rows of p[t] q[t - m], m < kH2, from the two spectra (p at
// offset kH2 - 1, q from the history's start); adds to acc.
void addCorrelation(const float* fp, const float* fq, float* work, float* out, std::vector<double>& acc) {
  for (int k = 0; k <= kBlock / 2; ++k) {
    const float pr = fp[2 * k], pi = fp[2 * k + 1], qr = fq[2 * k], qi = fq[2 * k + 1];
    work[2 * k] = pr * qr + pi * qi;
    work[2 * k + 1] = pi * qr - pr * qi;
  }
  fftwf_execute_dft_c2r(tonelink::clone::realInversePlan(kBlock), tonelink::clone::asComplex(work), out);
  for (int m = 0; m < kH2; ++m) acc[static_cast<std::size_t>(m)] += static_cast<double>(out[m]) / kBlock;
}

void forward(float* in, float* out) {
  fftwf_execute_dft_r2c(tonelink::clone::realForwardPlan(kBlock), in, tonelink::clone::asComplex(out));
}

// The normal equations of h2 over some rows: r (lag autocorrelation of the
// chain output u) and p (the response against u).
struct Normal {
  std::vector<double> r = std::vector<double>(kH2, 0.0), p = std::vector<double>(kH2, 0.0);
  double yy = 0.0;
  void add(const Normal& o) {
    for (int m = 0; m < kH2; ++m) r[static_cast<std::size_t>(m)] += o.r[static_cast<std::size_t>(m)], p[static_cast<std::size_t>(m)] += o.p[static_cast<std::size_t>(m)];
    yy += o.yy;
  }
};

// Adds the rows [row, row + len) of u and y (indices into both buffers, row >= kH2 - 1).
void accumulateNormal(const float* u, const float* y, int row, int len, BlockFft& w, Normal& acc) {
  float* a = w.a.get();
  std::fill(a, a + kBlock + 2, 0.0f);
  std::copy(u + row - (kH2 - 1), u + row + len, a);
  forward(a, w.fb.get());  // history and rows
  std::fill(a, a + kBlock + 2, 0.0f);
  std::copy(u + row, u + row + len, a + kH2 - 1);
  forward(a, w.fa.get());  // rows only
  addCorrelation(w.fa.get(), w.fb.get(), w.fc.get(), w.a.get(), acc.r);
  std::fill(a, a + kBlock + 2, 0.0f);
  std::copy(y + row, y + row + len, a + kH2 - 1);
  forward(a, w.fa.get());
  addCorrelation(w.fa.get(), w.fb.get(), w.fc.get(), w.a.get(), acc.p);
  for (int i = row; i < row + len; ++i) acc.yy += static_cast<double>(y[i]) * y[i];
}

// Least-squares h2 from the normal equations with a ridge toward c * ref, c
// the best scale of ref itself (so the ridge keeps ref's shape, not its level
// or sign). Returns false when the system cannot be solved.
// refLags: ref's own lag products (sum over i of ref[i] ref[i + d]), which
// give ref^T T ref in O(kH2).
bool solveOutputEq(const Normal& n, const float* ref, const std::vector<double>& refLags, std::vector<double>& h2,
                   double& ridgeWeight, std::vector<double>& ridgeTarget) {
  const double lambda = kRidge * n.r[0];
  double pr = 0.0, rtr = n.r[0] * refLags[0];
  for (int i = 0; i < kH2; ++i) pr += n.p[static_cast<std::size_t>(i)] * ref[i];
  for (int d = 1; d < kH2; ++d) rtr += 2.0 * n.r[static_cast<std::size_t>(d)] * refLags[static_cast<std::size_t>(d)];
  const double c = rtr > 0.0 ? pr / rtr : 0.0;
  ridgeTarget.assign(kH2, 0.0);
  std::vector<double> rhs(kH2), rr(n.r);
  for (int i = 0; i < kH2; ++i) {
    ridgeTarget[static_cast<std::size_t>(i)] = c * ref[i];
    rhs[static_cast<std::size_t>(i)] = n.p[static_cast<std::size_t>(i)] + lambda * ridgeTarget[static_cast<std::size_t>(i)];
  }
  rr[0] += lambda;
  ridgeWeight = lambda;
  return levinson(rr, rhs, h2);
}

//==============================================================================
// The fit at the analysis rate.
class MatchedFit {
 public:
  // chain: a record's chain as loaded (biquads, stage tables, equalisers);
  // x, y: the stimulus and the response at its rate, sample against sample;
  // h2's ridge pulls toward the chain's h2 delayed by refDelay samples.
  MatchedFit(const RKKPA& chain, const std::vector<float>& x, const std::vector<float>& y, int refDelay)
      : kpa_(chain), fs_(chain.sampleRate) {
    const RKKPA& kpa = chain;
    std::copy(kpa.upCoeffs[0], kpa.upCoeffs[0] + 7, up0_);
    std::copy(kpa.upCoeffs[1], kpa.upCoeffs[1] + 5, up1_);
    std::copy(kpa.downCoeffs[1], kpa.downCoeffs[1] + 4, down1_);
    std::copy(kpa.downCoeffs[0], kpa.downCoeffs[0] + 6, down0_);
    const int warm = std::max(static_cast<int>(kWarmSeconds * fs_), kGnContext + kH1);
    for (const Span& s : kSpans) {
      Segment g;
      g.rowBegin = static_cast<int>(s.from * fs_);
      g.rowEnd = static_cast<int>(s.to * fs_);
      g.runBegin = g.rowBegin - warm;
      g.fit = s.fit;
      const int n = g.rowEnd - g.runBegin;
      g.px.assign(x.begin() + g.runBegin, x.begin() + g.rowEnd);
      double st[3] = {};
      RKKPA::runBiquad(kpa.preB, kpa.preA, st, g.px.data(), n);
      g.y.assign(static_cast<std::size_t>(n), 0.0f);
      for (int i = 0; i < n; ++i) {
        const int at = g.runBegin + i;
        if (at < static_cast<int>(y.size())) g.y[static_cast<std::size_t>(i)] = y[static_cast<std::size_t>(at)];
      }
      g.u.assign(static_cast<std::size_t>(n), 0.0f);
      if (g.fit) {  // the validation span is only scored
        g.v.assign(static_cast<std::size_t>(n), 0.0f);
        g.rho.assign(static_cast<std::size_t>(n), 0.0f);
        g.upStates.assign(static_cast<std::size_t>((n + kChunk - 1) / kChunk), UpState{});
      }
      for (int row = g.rowBegin; row < g.rowEnd; row += kBlockRows)
        blocks_.push_back({static_cast<int>(segments_.size()), row - g.runBegin, std::min(kBlockRows, g.rowEnd - row)});
      if (g.fit) fitRows_ += g.rowEnd - g.rowBegin;
      segments_.push_back(std::move(g));
    }
    // Gauss-Newton rows: blocks spread over the fitted rows, each with a
    // run-in; each keeps the upsampled input its taps' sensitivities read.
    for (int si = 0; si < static_cast<int>(segments_.size()); ++si) {
      const Segment& g = segments_[static_cast<std::size_t>(si)];
      if (!g.fit) continue;
      const int count = std::max(1, static_cast<int>(std::lround(static_cast<double>(kGnBlocks) * (g.rowEnd - g.rowBegin) / fitRows_)));
      const int first = g.rowBegin - g.runBegin, last = g.rowEnd - g.runBegin - kGnRows;
      for (int b = 0; b < count; ++b) {
        const RowBlock block{si, first + static_cast<int>(static_cast<long long>(last - first) * b / std::max(1, count - 1)), kGnRows};
        gnBlocks_.push_back(block);
        gnInput_.emplace_back(kTapSpan4);
      }
    }
    // Those inputs: the segments' input upsampled chunk by chunk from rest,
    // each block's span copied out as it passes.
    std::vector<float> two(2 * kChunk), four(4 * kChunk);
    for (int si = 0; si < static_cast<int>(segments_.size()); ++si) {
      const Segment& g = segments_[static_cast<std::size_t>(si)];
      if (!g.fit) continue;
      const int n = static_cast<int>(g.px.size());
      float st0[8] = {}, st1[8] = {};
      for (int c0 = 0; c0 < n; c0 += kChunk) {
        const int m = std::min(kChunk, n - c0);
        RKKPA::iirUpX2(g.px.data() + c0, m, two.data(), 7, up0_, st0);
        RKKPA::iirUpX2(two.data(), 2 * m, four.data(), 5, up1_, st1);
        for (std::size_t bi = 0; bi < gnBlocks_.size(); ++bi) {
          if (gnBlocks_[bi].seg != si) continue;
          const int from4 = 4 * (gnBlocks_[bi].row - kGnContext - (kH1 - 1));
          const int lo = std::max(from4, 4 * c0), hi = std::min(from4 + kTapSpan4, 4 * (c0 + m));
          if (lo < hi) std::copy(four.begin() + (lo - 4 * c0), four.begin() + (hi - 4 * c0), gnInput_[bi].begin() + (lo - from4));
        }
      }
    }
    h2Ref_.assign(kH2, 0.0f);
    const int shift = std::clamp(refDelay, 0, kH2);
    std::copy(kpa.h2.begin(), kpa.h2.begin() + (kH2 - shift), h2Ref_.begin() + shift);
    h2RefLags_.assign(kH2, 0.0);
    for (int d = 0; d < kH2; ++d)
      for (int i = 0; i + d < kH2; ++i)
        h2RefLags_[static_cast<std::size_t>(d)] += static_cast<double>(h2Ref_[static_cast<std::size_t>(i)]) * h2Ref_[static_cast<std::size_t>(i + d)];
  }

  struct Params {
    std::vector<double> h1;
    double alpha = 0, beta = 0, nu = 0;
  };

  struct Score {
    double objective = std::numeric_limits<double>::infinity();  // squared error plus ridge, fitted rows
    double fitEsr = std::numeric_limits<double>::infinity(), validationEsr = std::numeric_limits<double>::infinity();
  };

  Shaper shaperOf(const Params& p) const {
    return {posCeiling_, static_cast<float>(std::exp(p.nu)), static_cast<float>(std::exp(p.alpha)),
            static_cast<float>(std::exp(p.beta))};
  }

  void setPositiveCeiling(float v) { posCeiling_ = v; }

  // Runs the chain over every segment, solves h2 on the fitted rows and
  // scores; leaves the residual's gradient signal rho for the next step.
  Score evaluate(const Params& p) {
    const Shaper sh = shaperOf(p);
    std::vector<float> h1(p.h1.begin(), p.h1.end());
    inTwo(static_cast<int>(segments_.size()), [&](int from, int to) {
      // Balanced by length: the fitted noise segments on one side, the plucks on the other.
      for (int i = from; i < to; ++i) runChain(segments_[static_cast<std::size_t>(i)], h1, sh);
    });
    // Normal equations of the fitted rows.
    std::vector<RowBlock> fitBlocks;
    for (const RowBlock& b : blocks_)
      if (segments_[static_cast<std::size_t>(b.seg)].fit) fitBlocks.push_back(b);
    Normal parts[2];
    inTwo(static_cast<int>(fitBlocks.size()), [&](int from, int to) {
      BlockFft w;
      Normal& acc = parts[from == 0 ? 0 : 1];
      for (int i = from; i < to; ++i) {
        const RowBlock& b = fitBlocks[static_cast<std::size_t>(i)];
        const Segment& g = segments_[static_cast<std::size_t>(b.seg)];
        accumulateNormal(g.u.data(), g.y.data(), b.row, b.len, w, acc);
      }
    });
    Normal all;
    all.add(parts[0]);
    all.add(parts[1]);
    Score score;
    double ridge = 0.0;
    std::vector<double> target;
    if (!solveOutputEq(all, h2Ref_.data(), h2RefLags_, h2_, ridge, target)) return score;
    // Residuals through h2, and the gradient signal rho = h2^T residual.
    auto h2f = fftwFloats(kBlock + 2), spectrum = fftwFloats(kBlock + 2);
    for (int i = 0; i < kH2; ++i) h2f[i] = static_cast<float>(h2_[static_cast<std::size_t>(i)]);
    forward(h2f.get(), spectrum.get());
    for (Segment& g : segments_) std::fill(g.rho.begin(), g.rho.end(), 0.0f);
    double err[2][2] = {}, energy[2][2] = {};  // [thread][fit?]
    // Blocks of one segment touch overlapping rho; split by segment.
    inTwo(static_cast<int>(segments_.size()), [&](int from, int to) {
      BlockFft w;
      const int t = from == 0 ? 0 : 1;
      for (const RowBlock& b : blocks_) {
        if (b.seg < from || b.seg >= to) continue;
        Segment& g = segments_[static_cast<std::size_t>(b.seg)];
        float* a = w.a.get();
        std::fill(a, a + kBlock + 2, 0.0f);
        std::copy(g.u.begin() + (b.row - (kH2 - 1)), g.u.begin() + (b.row + b.len), a);
        forward(a, w.fa.get());
        complexProduct(w.fa.get(), spectrum.get(), false, kBlock, w.fc.get());
        fftwf_execute_dft_c2r(tonelink::clone::realInversePlan(kBlock), tonelink::clone::asComplex(w.fc.get()), a);
        std::fill(w.b.get(), w.b.get() + kBlock + 2, 0.0f);
        float* res = w.b.get();
        for (int j = 0; j < b.len; ++j) {
          const float yv = g.y[static_cast<std::size_t>(b.row + j)];
          const float e = yv - a[kH2 - 1 + j] / kBlock;
          res[kH2 - 1 + j] = e;
          err[t][g.fit ? 1 : 0] += static_cast<double>(e) * e;
          energy[t][g.fit ? 1 : 0] += static_cast<double>(yv) * yv;
        }
        if (!g.fit) continue;
        forward(res, w.fa.get());
        complexProduct(w.fa.get(), spectrum.get(), true, kBlock, w.fc.get());
        fftwf_execute_dft_c2r(tonelink::clone::realInversePlan(kBlock), tonelink::clone::asComplex(w.fc.get()), a);
        float* rho = g.rho.data() + (b.row - (kH2 - 1));
        for (int j = 0; j < b.len + kH2 - 1; ++j) rho[j] += a[j] / kBlock;
      }
    });
    double ridgeTerm = 0.0;
    for (int i = 0; i < kH2; ++i) {
      const double d = h2_[static_cast<std::size_t>(i)] - target[static_cast<std::size_t>(i)];
      ridgeTerm += d * d;
    }
    const double fitErr = err[0][1] + err[1][1], fitEnergy = energy[0][1] + energy[1][1];
    const double valErr = err[0][0] + err[1][0], valEnergy = energy[0][0] + energy[1][0];
    score.objective = fitErr + ridge * ridgeTerm;
    score.fitEsr = fitEnergy > 0.0 ? fitErr / fitEnergy : score.fitEsr;
    score.validationEsr = valEnergy > 0.0 ? valErr / valEnergy : score.validationEsr;
    if (!std::isfinite(score.objective)) score = Score{};
    return score;
  }

  // The Gauss-Newton system at p (evaluate(p) has run last): A with h2's
  // directions projected out, and b = J^T residual over all fitted rows.
  void system(const Params& p, Eigen::MatrixXd& A, Eigen::VectorXd& b) {
    const Shaper sh = shaperOf(p);
    b = gradient(sh);
    A = projectedGram(sh);
  }

  const std::vector<double>& h2() const { return h2_; }
  int fitRows() const { return fitRows_; }

 private:
  struct UpState {
    float first[8], second[8];
  };

  struct Segment {
    int runBegin = 0, rowBegin = 0, rowEnd = 0;
    bool fit = true;
    std::vector<float> px, y, u;
    // Fitted segments only: h1's output, the upsamplers' states at the start
    // of each chunk of it (the 4x shaper input is made again from these where
    // needed rather than kept), and the gradient signal.
    std::vector<float> v, rho;
    std::vector<UpState> upStates;
  };

  // The 4x shaper input of fitted segment g over h1's outputs [from, from + n),
  // from a chunk's start (from % kChunk == 0): the same arithmetic as the
  // chain's own pass, so the same values.
  void shaperInput(const Segment& g, int from, int n, float* two, float* four) const {
    UpState st = g.upStates[static_cast<std::size_t>(from / kChunk)];
    RKKPA::iirUpX2(g.v.data() + from, n, two, 7, up0_, st.first);
    RKKPA::iirUpX2(two, 2 * n, four, 5, up1_, st.second);
  }

  // h1, the upsamplers, the curve and the decimators in chunks (the filters'
  // states carried), so only the 4x shaper input of fitted segments is kept;
  // then the low-cut. u holds h1's output, then the chain's.
  void runChain(Segment& g, const std::vector<float>& h1, const Shaper& sh) const {
    const int n = static_cast<int>(g.px.size());
    float* v = g.u.data();
    std::fill(v, v + n, 0.0f);
    std::vector<float> two(2 * kChunk), four(4 * kChunk), shaped(4 * kChunk);
    float up0[8] = {}, up1[8] = {}, down1[8] = {}, down0[8] = {}, d1 = 0.0f, d0 = 0.0f;
    for (int c0 = 0; c0 < n; c0 += kChunk) {
      const int m = std::min(kChunk, n - c0);
      for (int k = 0; k < kH1; ++k) {  // h1 over the chunk, while it is in cache
        const float c = h1[static_cast<std::size_t>(k)];
        const float* x = g.px.data();
        for (int t = std::max(c0, k); t < c0 + m; ++t) v[t] += c * x[t - k];
      }
      if (g.fit) {
        std::copy(v + c0, v + c0 + m, g.v.begin() + c0);
        UpState& at = g.upStates[static_cast<std::size_t>(c0 / kChunk)];
        std::copy(up0, up0 + 8, at.first);
        std::copy(up1, up1 + 8, at.second);
      }
      float* w4 = four.data();
      RKKPA::iirUpX2(v + c0, m, two.data(), 7, up0_, up0);
      RKKPA::iirUpX2(two.data(), 2 * m, w4, 5, up1_, up1);
      for (int i = 0; i < 4 * m; ++i) shaped[static_cast<std::size_t>(i)] = curve(sh, w4[i]);
      RKKPA::iirDownX2(shaped.data(), two.data(), 2 * m, 4, down1_, down1, &d1);
      RKKPA::iirDownX2(two.data(), v + c0, m, 6, down0_, down0, &d0);
    }
    double lc[3] = {};
    RKKPA::runBiquad(kpa_.lcB, kpa_.lcA, lc, v, n);
  }

  // J^T residual: rho taken back through the low-cut, both decimators, the
  // curve and both upsamplers to h1's output, then against the input for each
  // tap (a shift of h1 by one sample is one of four samples at the 4x rate).
  // Each adjoint runs backwards in time, one sample at a time, so no whole
  // signal at 2x or 4x is kept. Segments are split between the threads.
  Eigen::VectorXd gradient(const Shaper& sh) {
    double parts[2][kParams] = {};
    inTwo(static_cast<int>(segments_.size()), [&](int from, int to) {
      for (int i = from; i < to; ++i)
        if (segments_[static_cast<std::size_t>(i)].fit) addGradient(segments_[static_cast<std::size_t>(i)], sh, parts[from == 0 ? 0 : 1]);
    });
    Eigen::VectorXd total(kParams);
    for (int j = 0; j < kParams; ++j) total[j] = parts[0][j] + parts[1][j];
    return total;
  }

  void addGradient(Segment& g, const Shaper& sh, double* total) const {
    const int n = static_cast<int>(g.u.size());
    // Low-cut adjoint: the same filter backwards in time.
    std::reverse(g.rho.begin(), g.rho.end());
    double lc[3] = {};
    RKKPA::runBiquad(kpa_.lcB, kpa_.lcA, lc, g.rho.data(), n);
    std::reverse(g.rho.begin(), g.rho.end());
    const float* rho = g.rho.data();
    std::vector<float> two(2 * kChunk), four(4 * kChunk);
    int base4 = 0;  // the first 4x sample of the chunk whose shaper input `four` holds
    // Allpass states of each adjoint: decimators (A and B branches), upsamplers.
    float dec0a[3] = {}, dec0b[3] = {}, dec1a[2] = {}, dec1b[2] = {}, up1a[3] = {}, up1b[2] = {}, up0a[4] = {},
          up0b[3] = {};
    float next1 = 0.0f, next2 = 0.0f;  // the later sample each decimator's delay reads
    double shaper[3] = {};
    std::vector<float> g1(kChunk);  // h1's output gradient over one chunk
    // One 2x sample j of the decimator-side gradient: its two 4x samples
    // through the curve, and the upsampler's adjoint back to 2x.
    const auto at2x = [&](int j, float e2) {
      const float e4[2] = {allpassBack(0.5f * e2, down1_, dec1a, 2), allpassBack(0.5f * next2, down1_ + 2, dec1b, 2)};
      next2 = e2;
      float q[2];
      for (int h = 1; h >= 0; --h) {
        const int i = 2 * j + h;
        const CurveDerivatives d = curveDerivatives(sh, four[static_cast<std::size_t>(i - base4)]);
        shaper[0] += static_cast<double>(e4[h]) * d.dAlpha;
        shaper[1] += static_cast<double>(e4[h]) * d.dBeta;
        shaper[2] += static_cast<double>(e4[h]) * d.dNu;
        q[h] = e4[h] * d.slope;
      }
      return allpassBack(q[0], up1_, up1a, 3) + allpassBack(q[1], up1_ + 3, up1b, 2);
    };
    for (int begin = (n - 1) / kChunk * kChunk; begin >= 0; begin -= kChunk) {
      const int end = std::min(n, begin + kChunk);
      shaperInput(g, begin, end - begin, two.data(), four.data());
      base4 = 4 * begin;
      for (int k = end - 1; k >= begin; --k) {
        const float e2odd = allpassBack(0.5f * next1, down0_ + 3, dec0b, 3);
        const float e2even = allpassBack(0.5f * rho[k], down0_, dec0a, 3);
        next1 = rho[k];
        const float u2odd = at2x(2 * k + 1, e2odd);
        const float u2even = at2x(2 * k, e2even);
        g1[static_cast<std::size_t>(k - begin)] = allpassBack(u2even, up0_, up0a, 4) + allpassBack(u2odd, up0_ + 4, up0b, 3);
      }
      // Tap k: sum over t of g1[t] px[t - k].
      for (int k = 0; k < kH1; ++k) {
        const int from = std::max(begin, k), len = end - from;
        const float* x = g.px.data() + (from - k);
        const float* e = g1.data() + (from - begin);
        float part[8] = {};
        int t = 0;
        for (; t + 8 <= len; t += 8)
          for (int l = 0; l < 8; ++l) part[l] += e[t + l] * x[t + l];
        for (; t < len; ++t) part[0] += e[t] * x[t];
        double sum = 0.0;
        for (float v : part) sum += v;
        total[k] += sum;
      }
    }
    total[kAlpha] += shaper[0], total[kBeta] += shaper[1], total[kNu] += shaper[2];
  }

  // Gauss-Newton matrix on kGnBlocks blocks of rows, scaled to all fitted rows:
  // J^T J - J^T U (U^T U + ridge)^-1 U^T J, U the rows' h2 regressors. Each
  // thread takes whole blocks (its rows of J, their J^T J and U^T J).
  Eigen::MatrixXd projectedGram(const Shaper& sh) {
    const int nb = static_cast<int>(gnBlocks_.size());
    const int rows = nb * kGnRows;
    const fftwf_plan fwd = tonelink::clone::realForwardPlan(kGnFft), inv = tonelink::clone::realInversePlan(kGnFft);
    auto h2s = fftwFloats(kGnFft + 2);
    const std::vector<double> rSub = prepareGnBlocks(fwd, inv, h2s.get());
    constexpr int kGroups = (kParams + kLanes - 1) / kLanes;
    std::fill(qSpectra_.get(), qSpectra_.get() + static_cast<std::ptrdiff_t>(kGnFft + 2) * kParams, 0.0f);
    for (Lanes& work : lanes_) work.gram.setZero();
    // Block by block: the threads share out the parameters' columns of J,
    // then its rows for J^T J. U^T J is summed over the blocks as spectra and
    // taken back to lags once.
    for (int bi = 0; bi < nb; ++bi) {
      blockDerivatives(bi, sh);
      inTwo(kGroups, [&](int from, int to) {
        Lanes& work = lanes_[from == 0 ? 0 : 1];
        for (int group = from; group < to; ++group) groupJacobian(bi, group, fwd, inv, h2s.get(), work);
      });
      inTwo(kGnRows, [&](int from, int to) {
        lanes_[from == 0 ? 0 : 1].gram.selfadjointView<Eigen::Lower>().rankUpdate(jac_.middleRows(from, to - from).transpose());
      });
    }
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(kParams, kParams);
    for (const Lanes& work : lanes_) A += work.gram.cast<double>().selfadjointView<Eigen::Lower>();
    Eigen::MatrixXd Q(kH2, kParams);
    inTwo(kParams, [&](int from, int to) {
      float* w = lanes_[from == 0 ? 0 : 1].w.get();
      for (int j = from; j < to; ++j) {
        float* spectrum = qSpectra_.get() + static_cast<std::ptrdiff_t>(kGnFft + 2) * j;
        fftwf_execute_dft_c2r(inv, tonelink::clone::asComplex(spectrum), w);
        for (int m = 0; m < kH2; ++m) Q(m, j) = static_cast<double>(w[m]) / kGnFft;
      }
    });
    std::vector<double> rr(rSub);
    rr[0] += kRidge * rSub[0];
    Eigen::MatrixXd projected;
    if (Q.rows() >= 2 && toeplitzQuadraticForm(rr, Q, projected)) A -= projected;
    A *= static_cast<double>(fitRows_) / rows;
    return A;
  }

  // What every block's rows of J share: h2's spectrum (into h2s) and each
  // block's u (with history) spectrum. Returns U^T U's first kH2 lags over
  // the blocks' rows.
  std::vector<double> prepareGnBlocks(fftwf_plan fwd, fftwf_plan inv, float* h2s) {
    const int nb = static_cast<int>(gnBlocks_.size());
    auto tmp = fftwFloats(kGnFft + 2), rowsOnly = fftwFloats(kGnFft + 2), rowSpectrum = fftwFloats(kGnFft + 2),
         prod = fftwFloats(kGnFft + 2);
    for (int i = 0; i < kH2; ++i) tmp[i] = static_cast<float>(h2_[static_cast<std::size_t>(i)] / kGnFft);
    fftwf_execute_dft_r2c(fwd, tmp.get(), tonelink::clone::asComplex(h2s));
    us_.resize(static_cast<std::size_t>(nb));
    std::vector<double> rSub(kH2, 0.0);
    for (int bi = 0; bi < nb; ++bi) {
      const RowBlock& b = gnBlocks_[static_cast<std::size_t>(bi)];
      const Segment& g = segments_[static_cast<std::size_t>(b.seg)];
      if (us_[static_cast<std::size_t>(bi)] == nullptr) us_[static_cast<std::size_t>(bi)] = fftwFloats(kGnFft + 2);
      float* ub = us_[static_cast<std::size_t>(bi)].get();
      std::copy(g.u.begin() + (b.row - kGnContext), g.u.begin() + (b.row + kGnRows), tmp.get());
      fftwf_execute_dft_r2c(fwd, tmp.get(), tonelink::clone::asComplex(ub));
      std::fill(rowsOnly.get(), rowsOnly.get() + kGnContext, 0.0f);
      std::copy(tmp.get() + kGnContext, tmp.get() + kGnFft, rowsOnly.get() + kGnContext);
      fftwf_execute_dft_r2c(fwd, rowsOnly.get(), tonelink::clone::asComplex(rowSpectrum.get()));
      complexProduct(rowSpectrum.get(), ub, true, kGnFft, prod.get());
      fftwf_execute_dft_c2r(inv, tonelink::clone::asComplex(prod.get()), tmp.get());
      for (int m = 0; m < kH2; ++m) rSub[static_cast<std::size_t>(m)] += static_cast<double>(tmp[m]) / kGnFft;
    }
    return rSub;
  }

  // The curve's slope and parameter derivatives at 4x over block bi (into d_),
  // from the shaper input made again from the chunk the block starts in.
  void blockDerivatives(int bi, const Shaper& sh) {
    constexpr int kSpan4 = 4 * kGnFft;
    const RowBlock& b = gnBlocks_[static_cast<std::size_t>(bi)];
    const Segment& g = segments_[static_cast<std::size_t>(b.seg)];
    const int start = b.row - kGnContext, chunk = start / kChunk * kChunk;
    shaperInput(g, chunk, start + kGnFft - chunk, blockTwo_.data(), blockFour_.data());
    const float* w4 = blockFour_.data() + 4 * (start - chunk);
    float* d = d_.data();
    inTwo(kSpan4, [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        const CurveDerivatives c = curveDerivatives(sh, w4[i]);
        d[i] = c.slope, d[kSpan4 + i] = c.dAlpha, d[2 * kSpan4 + i] = c.dBeta, d[3 * kSpan4 + i] = c.dNu;
      }
    });
  }

  // One group of kLanes parameters on block bi: their rows of J (into jac_)
  // and the spectra of their U^T J (added to qSpectra_). The lanes'
  // sensitivities share one pass through the decimators and the low-cut
  // (serial per signal, independent across lanes).
  struct Lanes;
  void groupJacobian(int bi, int group, fftwf_plan fwd, fftwf_plan inv, const float* h2s, Lanes& work) {
    constexpr int kSpan4 = 4 * kGnFft;
    const float* d = d_.data();
    // Tap j reads the upsampled input 4j samples back.
    const float* ux = gnInput_[static_cast<std::size_t>(bi)].data() + 4 * (kH1 - 1);
    const int j0 = group * kLanes;
    float* z = work.z4.data();
    if (j0 + kLanes <= kH1) {  // eight taps: one row of lanes per 4x sample
      for (int i = 0; i < kSpan4; ++i)
        for (int l = 0; l < kLanes; ++l) z[i * kLanes + l] = d[i] * ux[i - 4 * (j0 + l)];
    } else {
      for (int l = 0; l < kLanes; ++l) {
        const int j = j0 + l;
        if (j < kH1) {
          for (int i = 0; i < kSpan4; ++i) z[i * kLanes + l] = d[i] * ux[i - 4 * j];
        } else if (j < kParams) {
          const float* dj = d + (j - kH1 + 1) * kSpan4;
          for (int i = 0; i < kSpan4; ++i) z[i * kLanes + l] = dj[i];
        } else {
          for (int i = 0; i < kSpan4; ++i) z[i * kLanes + l] = 0.0f;
        }
      }
    }
    decimateLanes(work.z4.data(), 2 * kGnFft, work.z2.data(), 4, down1_);
    decimateLanes(work.z2.data(), kGnFft, work.z1.data(), 6, down0_);
    lowCutLanes(work.z1.data(), kGnFft);
    // The lanes apart in one pass, one row each.
    const int active = std::min(kLanes, kParams - j0);
    float* rows = work.rows.get();
    for (int t = 0; t < kGnFft; ++t)
      for (int l = 0; l < kLanes; ++l) rows[l * kLaneStride + t] = work.z1[static_cast<std::size_t>(t * kLanes + l)];
    float* sp = work.sp.get();
    for (int l = 0; l < active; ++l) {
      const int j = j0 + l;
      float* w = rows + l * kLaneStride;
      // Through h2 (its spectrum carries the transforms' 1/kGnFft).
      fftwf_execute_dft_r2c(fwd, w, tonelink::clone::asComplex(sp));
      complexProduct(sp, h2s, false, kGnFft, sp);
      fftwf_execute_dft_c2r(inv, tonelink::clone::asComplex(sp), w);
      // J's rows; then only the rows against u's history for U^T J.
      for (int t = 0; t < kGnRows; ++t) jac_(t, j) = w[kGnContext + t];
      std::fill(w, w + kGnContext, 0.0f);
      fftwf_execute_dft_r2c(fwd, w, tonelink::clone::asComplex(sp));
      complexProduct(sp, us_[static_cast<std::size_t>(bi)].get(), true, kGnFft, sp);
      float* spectrum = qSpectra_.get() + static_cast<std::ptrdiff_t>(kGnFft + 2) * j;
      for (int k = 0; k < kGnFft + 2; ++k) spectrum[k] += sp[k];
    }
  }

  // Half-band decimators of kLanes interleaved signals from rest: in
  // [2n][kLanes], out [n][kLanes] (the arithmetic of RKKPA::iirDownX2).
  static void decimateLanes(const float* in, int n, float* out, int numStages, const float* coeffs) {
    const int nA = (numStages + 1) / 2, nB = numStages - nA;
    float sa[4][kLanes] = {}, sb[4][kLanes] = {}, delay[kLanes] = {};
    for (int k = 0; k < n; ++k) {
      float a[kLanes], b[kLanes];
      for (int l = 0; l < kLanes; ++l) a[l] = in[(2 * k) * kLanes + l], b[l] = in[(2 * k + 1) * kLanes + l];
      for (int s = 0; s < nA; ++s) {
        const float c = coeffs[s];
        for (int l = 0; l < kLanes; ++l) {
          const float y = c * a[l] + sa[s][l];
          sa[s][l] = a[l] - c * y;
          a[l] = y;
        }
      }
      for (int s = 0; s < nB; ++s) {
        const float c = coeffs[nA + s];
        for (int l = 0; l < kLanes; ++l) {
          const float y = c * b[l] + sb[s][l];
          sb[s][l] = b[l] - c * y;
          b[l] = y;
        }
      }
      for (int l = 0; l < kLanes; ++l) {
        out[k * kLanes + l] = (a[l] + delay[l]) * 0.5f;
        delay[l] = b[l];
      }
    }
  }

  // The low-cut's transfer function over kLanes interleaved signals from rest.
  void lowCutLanes(float* x, int n) const {
    const double b0 = kpa_.lcB[0], b1 = kpa_.lcB[1], b2 = kpa_.lcB[2], a1 = kpa_.lcA[0], a2 = kpa_.lcA[1];
    double w1[kLanes] = {}, w2[kLanes] = {};
    for (int i = 0; i < n; ++i)
      for (int l = 0; l < kLanes; ++l) {
        const double w = x[i * kLanes + l] - a1 * w1[l] - a2 * w2[l];
        x[i * kLanes + l] = static_cast<float>(b0 * w + b1 * w1[l] + b2 * w2[l]);
        w2[l] = w1[l];
        w1[l] = w;
      }
  }


  const RKKPA& kpa_;
  float fs_;
  float posCeiling_ = 1.0f;
  float up0_[7] = {}, up1_[5] = {}, down1_[4] = {}, down0_[6] = {};
  std::vector<Segment> segments_;
  std::vector<RowBlock> blocks_, gnBlocks_;
  int fitRows_ = 0;
  std::vector<double> h2_;
  std::vector<float> h2Ref_;
  std::vector<double> h2RefLags_;
  // Gauss-Newton work arrays, kept across steps.
  struct Lanes {
    std::vector<float> z4 = std::vector<float>(static_cast<std::size_t>(4 * kGnFft) * kLanes),
                       z2 = std::vector<float>(static_cast<std::size_t>(2 * kGnFft) * kLanes),
                       z1 = std::vector<float>(static_cast<std::size_t>(kGnFft) * kLanes);
    FftwFloats w = fftwFloats(kGnFft + 2), sp = fftwFloats(kGnFft + 2);
    FftwFloats rows = fftwFloats(kLanes * kLaneStride);  // each lane's signal, a row apiece
    Eigen::MatrixXf gram = Eigen::MatrixXf(kParams, kParams);
  };
  Lanes lanes_[2];
  // One block's J rows, the curve's derivatives over it (slope and three
  // parameters at 4x) and the shaper input they come from; the spectra of
  // U^T J per parameter, summed over the blocks.
  Eigen::MatrixXf jac_ = Eigen::MatrixXf(kGnRows, kParams);
  std::vector<float> d_ = std::vector<float>(static_cast<std::size_t>(16 * kGnFft));
  std::vector<float> blockTwo_ = std::vector<float>(2 * static_cast<std::size_t>(kChunk + kGnFft)),
                     blockFour_ = std::vector<float>(4 * static_cast<std::size_t>(kChunk + kGnFft));
  FftwFloats qSpectra_ = fftwFloats((kGnFft + 2) * kParams);
  std::vector<FftwFloats> us_;
  std::vector<std::vector<float>> gnInput_;  // per block: the upsampled input from kH1 - 1 taps before its context
};

//==============================================================================
// The same spans at 44100 Hz through a record's chain.

std::vector<float> at44100(const std::vector<float>& x, int n, float fs) {
  if (fs == 44100.0f) return std::vector<float>(x.begin(), x.begin() + n);
  auto buffer = std::make_unique<juce::AudioBuffer<float>>(1, n);
  std::copy(x.begin(), x.begin() + n, buffer->getWritePointer(0));
  auto out = convertSampleRate(std::move(buffer), fs, 44100.0f);
  return std::vector<float>(out->getReadPointer(0), out->getReadPointer(0) + out->getNumSamples());
}

// The stimulus and the response at 44100 Hz over the fit's spans, the
// response read responseOffset samples (at fs) ahead: a response that runs
// behind the system's own time (a capture's trim margin).
struct MatchSignals {
  std::vector<float> x44, y44;
  int offset44 = 0;
  int first = 0;  // the stimulus sample (at 44100 Hz) that x44[0] and y44[0] hold

  // Once the fit holds its own copies, only the validation span and its
  // run-in are read again.
  void keepValidationOnly() {
    for (const Span& s : kSpans) {
      if (s.fit) continue;
      const int from = static_cast<int>(s.from * 44100.0) - static_cast<int>(kWarmSeconds * 44100.0);
      for (std::vector<float>* v : {&x44, &y44}) std::vector<float>(v->begin() + (from - first), v->end()).swap(*v);
      first = from;
    }
  }
};
// The whole chain of `player` (a loaded record) over span s of the stimulus, with its run-in.
std::vector<float> playSpan(RKKPA& player, const MatchSignals& signals, const Span& s, int& runBegin) {
  const int rowBegin = static_cast<int>(s.from * 44100.0), rowEnd = static_cast<int>(s.to * 44100.0);
  runBegin = rowBegin - static_cast<int>(kWarmSeconds * 44100.0);
  std::vector<float> u(signals.x44.begin() + (runBegin - signals.first), signals.x44.begin() + (rowEnd - signals.first));
  player.runModel(u.data(), static_cast<int>(u.size()), true, true);
  return u;
}

// ESR of a record's whole chain on the validation span at 44100 Hz, against
// the response as it is.
float recordValidationEsr(RKKPA& player, const MatchSignals& signals) {
  for (const Span& s : kSpans) {
    if (s.fit) continue;
    int runBegin = 0;
    const auto out = playSpan(player, signals, s, runBegin);
    const float* y = signals.y44.data() + (runBegin - signals.first);
    double err = 0.0, energy = 0.0;
    for (std::size_t i = static_cast<std::size_t>(static_cast<int>(s.from * 44100.0) - runBegin); i < out.size(); ++i) {
      err += static_cast<double>(y[i] - out[i]) * (y[i] - out[i]);
      energy += static_cast<double>(y[i]) * y[i];
    }
    return energy > 0.0 ? static_cast<float>(err / energy) : std::numeric_limits<float>::infinity();
  }
  return std::numeric_limits<float>::infinity();
}

// False when the recordings are too short.
bool matchSignals(const std::vector<float>& input, const std::vector<float>& output, float fs, int responseOffset,
                  MatchSignals& out) {
  double lastSecond = 0.0;
  for (const Span& s : kSpans) lastSecond = std::max(lastSecond, s.to);
  const int spanFs = std::min(static_cast<int>(input.size()), static_cast<int>(std::ceil((lastSecond + 0.5) * fs)));
  inTwo(2, [&](int from, int to) {
    for (int which = from; which < to; ++which) (which == 0 ? out.x44 : out.y44) = at44100(which == 0 ? input : output, spanFs, fs);
  });
  auto& y44 = out.y44;
  if (static_cast<double>(out.x44.size()) < lastSecond * 44100.0 || out.x44.size() != y44.size()) return false;
  out.offset44 = std::clamp(static_cast<int>(std::lround(responseOffset * 44100.0 / fs)), 0, static_cast<int>(y44.size()));
  std::rotate(y44.begin(), y44.begin() + out.offset44, y44.end());
  std::fill(y44.end() - out.offset44, y44.end(), 0.0f);
  return true;
}

// The Levenberg-Marquardt iteration's normal equations at p, with h1's
// overall gain pinned: scaling h1 and dividing both rates by the same factor
// leaves the chain unchanged, so that direction is held still. diag: the
// damping's scale per parameter.
void pinnedSystem(MatchedFit& fit, const MatchedFit::Params& p, Eigen::MatrixXd& A, Eigen::VectorXd& b,
                  Eigen::VectorXd& diag) {
  fit.system(p, A, b);
  Eigen::VectorXd null = Eigen::VectorXd::Zero(kParams);
  for (int k = 0; k < kH1; ++k) null[k] = p.h1[static_cast<std::size_t>(k)];
  null[kAlpha] = -1.0, null[kBeta] = -1.0;
  const double scale = std::max(A.diagonal().maxCoeff(), 1e-30);
  A += scale * (null * null.transpose()) / null.squaredNorm();
  diag = A.diagonal().cwiseMax(1e-9 * scale);
}

// p moved by step, the rates and the negative ceiling kept in their ranges.
MatchedFit::Params stepped(const MatchedFit::Params& p, const Eigen::VectorXd& step) {
  MatchedFit::Params trial = p;
  for (int k = 0; k < kH1; ++k) trial.h1[static_cast<std::size_t>(k)] += step[k];
  trial.alpha = std::clamp(p.alpha + step[kAlpha], std::log(kMinRate), std::log(kMaxRate));
  trial.beta = std::clamp(p.beta + step[kBeta], std::log(kMinRate), std::log(kMaxRate));
  trial.nu = std::clamp(p.nu + step[kNu], std::log(1e-3), std::log(10.0));
  return trial;
}

bool cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// One step: damped solves of the system, the damping raised until a trial
// lowers the objective (at most kMaxTries). On success p and trialScore are
// the accepted state; mu carries the damping to the next step.
bool dampedStep(MatchedFit& fit, const Eigen::MatrixXd& A, const Eigen::VectorXd& b, const Eigen::VectorXd& diag,
                const MatchedFit::Score& score, MatchedFit::Params& p, MatchedFit::Score& trialScore, double& mu,
                int& evaluations, const std::atomic<bool>* cancel) {
  for (int attempt = 0; attempt < kMaxTries && !cancelled(cancel); ++attempt) {
    Eigen::MatrixXd damped = A;
    damped.diagonal() += mu * diag;
    const Eigen::VectorXd step = damped.ldlt().solve(b);
    if (!step.allFinite()) {
      mu *= 4.0;
      continue;
    }
    const MatchedFit::Params trial = stepped(p, step);
    trialScore = fit.evaluate(trial);
    ++evaluations;
    if (trialScore.objective < score.objective) {
      p = trial;
      mu = std::max(mu / 3.0, 1e-7);
      return true;
    }
    mu *= 4.0;
  }
  return false;
}

// The iteration from p: steps while one is accepted, the objective still
// falls by a useful share and the last kWindow steps lowered the best
// validation ESR by kUsefulGain of its whole fall. Records each step's
// figures in report; returns the state with the best validation ESR and the
// evaluation whose h2 belongs to it.
struct BestState {
  MatchedFit::Params params;
  MatchedFit::Score lastScore;
  double validation = 0.0;
  int evaluation = 0;
};
BestState levenbergMarquardt(MatchedFit& fit, MatchedFit::Params p, int steps,
                             const std::function<void(int, int, double)>& progress, const std::atomic<bool>* cancel,
                             RKKPA::MatchedReport& report) {
  MatchedFit::Score score = fit.evaluate(p);
  report.fitEsr.push_back(static_cast<float>(score.fitEsr));
  report.validationEsr.push_back(static_cast<float>(score.validationEsr));
  report.evaluations = 1;
  BestState best{p, score, score.validationEsr, report.evaluations};
  std::vector<double> bests{best.validation};  // the best validation ESR after each step
  double mu = 1e-2;  // relative to the diagonal; smaller first steps were mostly refused
  for (int it = 0; it < steps && std::isfinite(score.objective) && !cancelled(cancel); ++it) {
    if (progress) progress(it, steps, score.validationEsr);
    Eigen::MatrixXd A;
    Eigen::VectorXd b, diag;
    pinnedSystem(fit, p, A, b, diag);
    MatchedFit::Score trialScore;
    if (!dampedStep(fit, A, b, diag, score, p, trialScore, mu, report.evaluations, cancel)) break;
    const double gainRatio = (score.objective - trialScore.objective) / score.objective;
    score = trialScore;
    ++report.iterations;
    report.fitEsr.push_back(static_cast<float>(score.fitEsr));
    report.validationEsr.push_back(static_cast<float>(score.validationEsr));
    if (score.validationEsr < best.validation) {
      best.validation = score.validationEsr;
      best.params = p;
      best.evaluation = report.evaluations;
      report.bestIteration = report.iterations;
    }
    bests.push_back(best.validation);
    if (bests.size() > kWindow &&
        bests[bests.size() - 1 - kWindow] - best.validation < kUsefulGain * (bests.front() - best.validation))
      break;
    if (gainRatio < 1e-4) break;
  }
  best.lastScore = score;
  return best;
}

}  // namespace

tonelink::clone::CloneRecord RKKPA::matchClone(const tonelink::clone::CloneRecord& exact,
                                               const std::function<void(int, int, double)>& progress,
                                               const std::atomic<bool>* cancel, int maxSteps) {
  const int steps = maxSteps > 0 ? std::min(maxSteps, kMaxIterations) : kMaxIterations;
  matched = MatchedReport{};
  const float fs = sampleRate;
  if (!initialised || !inputLoaded || !outputLoaded || responseDelay < 0) return exact;
  // The whole fit runs at 44100 Hz through the record's own chain (h1 as the
  // record holds it, the biquads as stored, the shaper at 4 x 44100 Hz), so
  // the record reproduces exactly what was fitted.
  RKKPA exactPlayer;
  if (!exactPlayer.loadRecord(exact)) return exact;
  const float* sh = exactPlayer.shaper;
  if (!(sh[0] > 0.0f) || !(sh[1] > 0.0f) || !(sh[2] > 0.0f) || !(sh[3] > 0.0f)) return exact;
  MatchSignals signals;
  if (!matchSignals(inputSignal, outputSignal, fs, responseOffset, signals)) return exact;
  // The record is fitted as the device plays it against the response as it
  // is, so it lines up with the model; the device-exact record answers
  // exactLag44 samples early (it was fitted to the response read that far
  // ahead), and h2's ridge pulls toward its h2 delayed by as much.
  const int exactLag44 = static_cast<int>(std::lround(responseDelay * 44100.0 / fs)) - signals.offset44;
  matched.exactLag44 = exactLag44;

  MatchedFit fit(exactPlayer, signals.x44, signals.y44, exactLag44);
  signals.keepValidationOnly();
  fit.setPositiveCeiling(sh[0]);
  MatchedFit::Params p;
  p.h1.assign(exactPlayer.h1.begin(), exactPlayer.h1.begin() + kH1);
  p.alpha = std::log(std::clamp(static_cast<double>(sh[2]), kMinRate, kMaxRate));
  p.beta = std::log(std::clamp(static_cast<double>(sh[3]), kMinRate, kMaxRate));
  p.nu = std::log(static_cast<double>(sh[1]));
  const BestState best = levenbergMarquardt(fit, p, steps, progress, cancel, matched);
  if (progress) progress(matched.iterations, steps, best.validation);
  if (cancelled(cancel)) return exact;  // nobody takes the record: no comparison

  // The best state's h2 (solved again when later steps were tried), into a copy of the record.
  MatchedFit::Score score = best.lastScore;
  if (best.evaluation != matched.evaluations) score = fit.evaluate(best.params);
  if (!std::isfinite(score.objective)) return exact;
  const Shaper bs = fit.shaperOf(best.params);
  const float shaperOut[4] = {bs.pos, bs.neg, bs.a, bs.b};
  const std::vector<float> h1Out(best.params.h1.begin(), best.params.h1.end()), h2Out(fit.h2().begin(), fit.h2().end());
  tonelink::clone::CloneRecord record = exact;
  tonelink::clone::setRecordChain(record.data(), shaperOut, h1Out.data(), h2Out.data());
  RKKPA player;
  if (!player.loadRecord(record)) return exact;
  // Both records as the device plays them, as they are: no shift for either.
  matched.exactRecordEsr = recordValidationEsr(exactPlayer, signals);
  matched.matchedRecordEsr = recordValidationEsr(player, signals);
  matched.delivered = std::isfinite(matched.matchedRecordEsr) && matched.matchedRecordEsr < matched.exactRecordEsr;
  matched.record = record;
  return matched.delivered ? record : exact;
}
