// The clone fit: turns the stimulus and the model's response into the amp
// chain's parameters (waveshaper, both equalisers, output level) and the
// clone data record. Numerics follow the device's arithmetic step by step;
// keep every single/double precision choice and summation order as written.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <vector>

#include "audiofile/RKSampleRate.h"
#include "clone/analysis/RKAnalysis.h"
#include "clone/chain/RKConvolver.h"
#include "clone/chain/RKKPA.h"
#include "clone/stimulus/RKTestSignal.h"
#include "clone/RKThreads.h"

using tonelink::clone::computeSinCosTable;
using tonelink::clone::downSampleSmoothFreq;
using tonelink::clone::interp1;
using tonelink::clone::minPhaseIR;
using tonelink::clone::minPhaseIRDirect;
using tonelink::clone::smoothdata;

namespace {

// Keeps the logarithm in the fit's error finite: a ratio of 0 gives log(1.19e-7), about -15.9,
// instead of minus infinity.
constexpr float kEps = 1.1920929e-7f;
// Added to denominators already scaled by 1e6, so an empty bin divides 0 by a tiny number and
// gives 0, not NaN, while ordinary values barely move.
constexpr double kEpsD = 1.1920928955078125e-07;

// Segment-B shaping filters (50 taps), convolved with the stimulus before the
// model run of that segment.
const float kShaping44100[50] = {
    2.36821f,    3.57428f,    3.09571f,    -0.392399f,  -3.15095f,   -3.83071f,   -2.21564f,   -0.882995f,
    -0.212944f,  -0.19314f,   0.223962f,   0.404028f,   0.378322f,   0.0894064f,  0.193556f,   0.283547f,
    0.343945f,   0.0529306f,  -0.0379725f, -0.0676139f, 0.0733583f,  -0.026489f,  -0.0229163f, 0.0236044f,
    0.085259f,   -0.00927979f, 0.0438198f, 0.0233258f,  0.134895f,   0.00628684f, -0.0259122f, -0.0195527f,
    0.085313f,   -0.0184778f, -0.0766421f, -0.0785639f, 0.0335091f,  0.027296f,   -0.0993169f, -0.0953475f,
    0.0532825f,  0.034274f,   -0.0936421f, -0.0669773f, -0.0113531f, 0.0399198f,  -0.0771979f, -0.0979806f,
    0.0020322f,  0.0430493f};
const float kShaping48000[50] = {
    2.369809f,   3.5321994f,  3.3860064f,  0.5711528f,  -2.494512f,  -3.8503819f, -3.163845f,  -1.5117537f,
    -0.5816931f, -0.1761656f, -0.1537622f, 0.2662706f,  0.405162f,   0.3895485f,  0.1137829f,  0.1536728f,
    0.2604696f,  0.356199f,   0.202283f,   -0.0178811f, -0.0592595f, -0.030526f,  0.0732804f,  -0.038794f,
    -0.0205725f, 0.0209499f,  0.0891723f,  -0.0006699f, 0.0329804f,  0.0190768f,  0.0951995f,  0.093973f,
    -0.0269184f, -0.028186f,  0.0035336f,  0.0851882f,  -0.0284808f, -0.0766185f, -0.0821704f, 0.0129757f,
    0.0508529f,  -0.0622743f, -0.1223427f, -0.0220811f, 0.0803613f,  -0.020143f,  -0.0981329f, -0.0581544f,
    -0.0032509f, 0.039266f};
const float kShaping96000[50] = {
    2.369809f,   3.1448822f,  3.5321994f,  3.6847987f,  3.3860066f,  2.297139f,   0.5711528f,  -1.1757426f,
    -2.494512f,  -3.369891f,  -3.850382f,  -3.7951086f, -3.163845f,  -2.2703547f, -1.5117538f, -0.987195f,
    -0.5816932f, -0.282492f,  -0.1761656f, -0.2019508f, -0.1537622f, 0.0479569f,  0.2662706f,  0.374003f,
    0.405162f,   0.4213505f,  0.3895485f,  0.2569816f,  0.1137829f,  0.08148f,    0.1536728f,  0.2281782f,
    0.2604696f,  0.3036419f,  0.356199f,   0.3322631f,  0.202283f,   0.0537629f,  -0.0178811f, -0.0349936f,
    -0.0592595f, -0.0757692f, -0.030526f,  0.0492308f,  0.0732804f,  0.0194605f,  -0.038794f,  -0.044024f,
    -0.0205725f, -0.0043203f};

// The table of the nearest defined rate (the shaping filter exists only for
// 44.1, 48 and 96 kHz).
const float* shapingFilter(float fs) {
  // Parallel to tables: entry i of one belongs to entry i of the other.
  const float rates[3] = {44100.0f, 48000.0f, 96000.0f};
  const float* tables[3] = {kShaping44100, kShaping48000, kShaping96000};
  int best = 0;
  // The strict comparison lets the lower rate win a tie. 88200 is 40200 away from 48000 and 7800
  // from 96000, so it takes the 96 kHz table.
  for (int i = 1; i < 3; ++i)
    if (std::abs(fs - rates[i]) < std::abs(fs - rates[best])) best = i;
  return tables[best];
}

}  // namespace

// Counts samples from onset until the response first exceeds 0.01 in magnitude, less the same
// count for the stimulus when one is given. With crossings at 130 and 10 the delay is 120. Both
// signals need 600 readable samples from onset.
int RKKPA::findResponseDelay(const float* response, int onset, const float* stimulus) {
  auto firstAbove = [onset](const float* s) {
    for (int i = 0; i < 600; ++i)
      if (std::abs(s[onset + i]) > 0.01f) return i;
    return 600;
  };
  const int d = firstAbove(response);
  // 600 stands for "no crossing found" and is returned as it is, without subtracting the stimulus
  // count. The clamp covers a response that crosses before the stimulus does.
  return stimulus != nullptr && d < 600 ? std::max(0, d - firstAbove(stimulus)) : d;
}

// Works on signals that start with the sweep, with y already shifted by the response delay, since
// both are read at the same index. The result is only returned; startClone copies it into the
// chain.
RKKPA::ShaperFit RKKPA::fitWaveshaper(const float* x, const float* y, float fs) {
  // Curve from the 0.1 s windows of the level sweep.
  using Layout = tonelink::clone::TestSignalLayout;
  // The window length stays a float and each boundary is truncated on its own, so a fractional
  // length does not drift over the sweep. At 44100 Hz a window is 4410 samples.
  const float binLen = fs * static_cast<float>(Layout::kSweepWindow);
  const float sweepSeconds = static_cast<float>(Layout::kSweepWindows * Layout::kSweepWindow);
  const int nwin = static_cast<int>(static_cast<float>(static_cast<int>(sweepSeconds * fs)) / binLen);
  std::vector<float> inPeak(static_cast<std::size_t>(nwin)), outMax(static_cast<std::size_t>(nwin)),
      outMin(static_cast<std::size_t>(nwin));
  // Both ceilings are magnitudes: the second collects -mn, so it is zero or positive like the
  // first.
  float P = 0.0f, Nn = 0.0f;
  for (int w = 0; w < nwin; ++w) {
    float ip = 0.0f, mx = 0.0f, mn = 0.0f;
    // The end of window w is the same expression as the start of window w + 1, so no sample is
    // skipped or counted twice.
    for (int t = static_cast<int>(static_cast<float>(w) * binLen); t < static_cast<int>(static_cast<float>(w + 1) * binLen); ++t) {
      ip = std::max(ip, std::abs(x[t]));
      mx = std::max(mx, y[t]);
      mn = std::min(mn, y[t]);
    }
    inPeak[static_cast<std::size_t>(w)] = ip, outMax[static_cast<std::size_t>(w)] = mx, outMin[static_cast<std::size_t>(w)] = mn;
    P = std::max(P, mx);
    Nn = std::max(Nn, -mn);
  }
  // The negative half is stored back to front, so rising peaks 0.1, 0.2, 0.3 give x values -0.3,
  // -0.2, -0.1, 0.1, 0.2, 0.3. Each is paired with the response extreme of its own window.
  std::vector<float> cx(static_cast<std::size_t>(2 * nwin)), cy(static_cast<std::size_t>(2 * nwin));
  for (int i = 0; i < nwin; ++i) {
    cx[static_cast<std::size_t>(i)] = -inPeak[static_cast<std::size_t>(nwin - 1 - i)];
    cy[static_cast<std::size_t>(i)] = outMin[static_cast<std::size_t>(nwin - 1 - i)];
    cx[static_cast<std::size_t>(nwin + i)] = inPeak[static_cast<std::size_t>(i)];
    cy[static_cast<std::size_t>(nwin + i)] = outMax[static_cast<std::size_t>(i)];
  }

  // 5. Small-signal slopes up to the first window at half the ceiling.
  int cntPos = 0, cntNeg = 0;
  // The count includes the window that reaches half the ceiling. With a ceiling of 0.8 and maxima
  // 0.1, 0.25, 0.45 the third window is the first at 0.4 or more, so cntPos is 3.
  for (int w = 0; w < nwin; ++w)
    if (outMax[static_cast<std::size_t>(w)] >= 0.5f * P) {
      cntPos = w + 1;
      break;
    }
  for (int w = 0; w < nwin; ++w)
    if (outMin[static_cast<std::size_t>(w)] <= -0.5f * Nn) {
      cntNeg = w + 1;
      break;
    }
  // Least-squares slope of a line through the origin, sum(in * out) / sum(in * in), summed in
  // double. Peaks 0.1, 0.2 with outputs 0.3, 0.6 give 0.15 / 0.05 = 3.
  double numP = 0, denP = 0, numN = 0, denN = 0;
  for (int w = 0; w < cntPos; ++w) {
    numP += static_cast<double>(inPeak[static_cast<std::size_t>(w)]) * outMax[static_cast<std::size_t>(w)];
    denP += static_cast<double>(inPeak[static_cast<std::size_t>(w)]) * inPeak[static_cast<std::size_t>(w)];
  }
  for (int w = 0; w < cntNeg; ++w) {
    numN += static_cast<double>(inPeak[static_cast<std::size_t>(w)]) * -outMin[static_cast<std::size_t>(w)];
    denN += static_cast<double>(inPeak[static_cast<std::size_t>(w)]) * inPeak[static_cast<std::size_t>(w)];
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double slopePos = cntPos > 0 ? numP / denP : nan, slopeNeg = cntNeg > 0 ? numN / denN : nan;
  // Each rate is the slope relative to its own ceiling: slope 3 with ceiling 0.6 gives 5.
  const float ratePos = static_cast<float>(slopePos) / P, rateNeg = static_cast<float>(slopeNeg) / Nn;

  // 6. Two searches over k = 0.8 ... 1.2 (a later k wins a tie).
  auto curveError = [&](float rp, float rn) {
    // Summed in single precision from the most negative curve point to the most positive. Another
    // order can round differently and so change which k wins.
    float e = 0.0f;
    for (int i = 0; i < 2 * nwin; ++i) {
      const float s[4] = {P, Nn, rp, rn};
      const float f = shaperCurve(s, cx[static_cast<std::size_t>(i)]);
      const float diff = cy[static_cast<std::size_t>(i)] - f;
      e += diff * diff;
    }
    return e;
  };
  float kPos = 1.0f, kNeg = 1.0f;
  {
    // Starting from the largest float means a NaN or infinite error never passes the comparison,
    // which leaves the factor at 1.0.
    float bestErr = 3.4028235e38f;
    // k is accumulated in single precision, so the tried factors are not exactly the decimal ones.
    // Computing them from an index could change the fitted bits or the last candidate.
    for (float k = 0.8f; k <= 1.2f; k += 0.05f) {
      const float e = curveError(k * ratePos, rateNeg);
      if (e <= bestErr) bestErr = e, kPos = k;
    }
    bestErr = 3.4028235e38f;
    for (float k = 0.8f; k <= 1.2f; k += 0.05f) {
      // The positive factor is already settled here, while the first search ran with the negative
      // rate unscaled.
      const float e = curveError(kPos * ratePos, k * rateNeg);
      if (e <= bestErr) bestErr = e, kNeg = k;
    }
  }
  ShaperFit fit;
  fit.shaper[0] = P, fit.shaper[1] = Nn, fit.shaper[2] = kPos * ratePos, fit.shaper[3] = kNeg * rateNeg;
  fit.kPos = kPos, fit.kNeg = kNeg;
  // The curve can be moved out only now: curveError reads both vectors by reference during the
  // searches.
  fit.curveX = std::move(cx);
  fit.curveY = std::move(cy);
  return fit;

}

// With a best of 0.50, an error of 0.49 is kept, 0.55 continues and 0.61 backs off, the limit
// being 0.60. An error equal to the best continues as well.
RKKPA::FitStep RKKPA::judgeIteration(float err, float best) {
  if (err < best) return FitStep::Keep;
  if (err > 1.2f * best) return FitStep::BackOff;
  return FitStep::Continue;  // also every NaN error
}

// The fit passes and the output equaliser's correction design their filters through this one
// switch, so a single flag changes the transform for both.
void RKKPA::designMinPhase(const float* mag, int nMag, int nOut, float* out) const {
  (directTransforms ? minPhaseIRDirect : minPhaseIR)(mag, nMag, nOut, out);
}

// One NaN or infinity in these coefficient sets makes the result false. The lambda is generic
// because the sets mix fixed arrays with vectors.
bool RKKPA::parametersFinite() const {
  auto finite = [](const auto& values) {
    return std::all_of(std::begin(values), std::end(values), [](auto v) { return std::isfinite(v); });
  };
  return finite(shaper) && finite(h1) && finite(h2) && finite(preB) && finite(preA) && finite(lcB) && finite(lcA);
}

// Alternates between the two equalisers. Each iteration moves part of the correction out of the
// input target, rebuilds eq1, runs the chain, designs eq2 from what the response still needs, and
// scores the remaining mismatch. The target, correction and both filters are updated in place and
// carry over to the next pass; x and y are only read.
void RKKPA::iterAmpCoeff(float* x, float* y, int n, int iterations, float nbinsF, float nfftF, float* inputEqTarget,
                         float* correction, float* freq, float* eq1, float* eq2) {
  const int bins = static_cast<int>(nbinsF);
  const int fft = static_cast<int>(nfftF);
  // The first update of a pass starts from the cumulative correction handed in, which is all ones
  // in the first pass.
  std::vector<float> step(correction, correction + bins), tmp(static_cast<std::size_t>(bins)),
      tmpFreq(static_cast<std::size_t>(bins)), ratio(static_cast<std::size_t>(bins)), q(static_cast<std::size_t>(bins)),
      small(static_cast<std::size_t>(std::max(h1Len, 2))), smallFreq(static_cast<std::size_t>(std::max(h1Len, 2))),
      rm(512);
  // The buffer only grows, so it may be longer than n; the work below must stay within the first n
  // samples. runFitPasses releases it.
  if (fitBuffer.size() < static_cast<std::size_t>(n)) fitBuffer = tonelink::audiofile::newSignal(static_cast<std::size_t>(n));
  float* const c = fitBuffer.data();  // kept across passes: no fresh pages per pass
  const SegmentSpectra response = segmentSpectra(y, n, segLen, fft);  // the same in every iteration
  struct Saved {
    std::vector<float> step, h1, h2, target, correction;
  } saved;
  bool haveSaved = false;
  // Taken before anything changes, so a pass without a kept iteration can be undone completely.
  const Saved entry{step, std::vector<float>(eq1, eq1 + h1Len), std::vector<float>(eq2, eq2 + h2Len),
                    std::vector<float>(inputEqTarget, inputEqTarget + bins), std::vector<float>(correction, correction + bins)};
  // Damping exponent: 1 in the first iteration, then 0.9, 0.81 and so on, halved again at each
  // back-off.
  float g = 1.0f;
  float best = 100.0f;
  for (int it = 0; it < iterations; ++it) {
    for (int k = 0; k < bins; ++k) {
      // An exponent below 1 pulls the update towards 1: a step of 4 with weight 0.5 and g = 1
      // becomes 2. The argument order of the clamp matters, because std::max(0.2f, v) yields 0.2
      // when v is NaN.
      float v = std::pow(step[static_cast<std::size_t>(k)], ampWeight[static_cast<std::size_t>(k)] * g);
      step[static_cast<std::size_t>(k)] = std::min(5.0f, std::max(0.2f, v));
    }
    // Two smoothing rounds through tmp, so the result ends up back in step.
    downSampleSmoothFreq(step.data(), freq, bins, bins, tmp.data(), tmpFreq.data());
    downSampleSmoothFreq(tmp.data(), tmpFreq.data(), bins, bins, step.data(), freq);
    g *= 0.9f;
    for (int k = 0; k < bins; ++k) {
      // What the correction gains the input target loses, so their product per bin stays the same
      // up to rounding. A step of 2 takes the correction from 1 to 2 and the target from 3 to 1.5.
      correction[k] *= step[static_cast<std::size_t>(k)];
      inputEqTarget[k] /= step[static_cast<std::size_t>(k)];
    }
    // Number of bins below 60 Hz: with a Nyquist frequency of 24000 Hz and 2049 bins, 5.12 is
    // floored to 5.
    const int k60 = static_cast<int>(std::floor(invNyquist * 60.0f * nbinsF));
    if (k60 >= 2) {
      float previous = inputEqTarget[0];
      for (int i = 0; i < k60; ++i) {
        const float before = i == 0 ? inputEqTarget[0] : previous;
        // Geometric smoothing with half the weight on the bin and a quarter on each neighbour: 4
        // between two ones becomes 2. The lower neighbour is the value just updated, so the loop
        // must run upwards; bin 0 stands in for its own missing neighbour.
        const float updated = std::sqrt(inputEqTarget[i] * std::sqrt(before * inputEqTarget[i + 1]));
        inputEqTarget[i] = updated;
        previous = updated;
      }
    }
    downSampleSmoothFreq(inputEqTarget, freq, bins, h1Len, small.data(), smallFreq.data());
    designMinPhase(small.data(), h1Len, h1Len, eq1);
    // runModel filters with the member h1, not with eq1, so the new filter has to be copied before
    // the run.
    std::copy(eq1, eq1 + h1Len, h1.begin());

    // runModel works in place, so each iteration starts from a fresh copy of the stimulus.
    std::copy(x, x + n, c);
    runModel(c, n, true, false);
    tfestimate(c, response, bins, q.data(), tmpFreq.data());
    // Divides what the response still needs by the correction made so far: 3 against 2 leaves an
    // update of 1.5.
    for (int k = 0; k < bins; ++k)
      ratio[static_cast<std::size_t>(k)] = static_cast<float>(static_cast<double>(q[static_cast<std::size_t>(k)]) * 1e6 /
                                                              (static_cast<double>(correction[k]) * 1e6 + kEpsD));
    // From here step holds the update for the next iteration. A snapshot taken below therefore
    // pairs the kept filters with the update that follows them.
    downSampleSmoothFreq(ratio.data(), freq, bins, bins, step.data(), freq);
    designMinPhase(q.data(), bins, h2Len, eq2);
    std::copy(eq2, eq2 + h2Len, h2.begin());

    // c already holds the chain's output with the new input equaliser, so adding eq2 needs no
    // second model run. The estimate that follows would be 1 in every bin for a perfect match.
    tonelink::clone::convolveSignal(eq2, h2Len, c, n);
    tfestimate(c, response, bins, q.data(), tmpFreq.data());
    // Scoring on the 512-point mel grid gives low frequencies more say than the evenly spaced bins
    // would.
    interp1(freq, bins, q.data(), melGridHz, 512, rm.data());
    float err = 0.0f;
    // Mean absolute natural logarithm, so a ratio of 2 and one of 0.5 cost the same, about 0.69.
    for (int j = 0; j < 512; ++j) err += std::abs(std::log(rm[static_cast<std::size_t>(j)] + kEps));
    err *= 1.0f / 512.0f;

    const FitStep decision = judgeIteration(err, best);
    fitSteps.push_back(decision);
    fitErrors.push_back(err);
    if (decision == FitStep::Keep) {
      saved = {step, std::vector<float>(eq1, eq1 + h1Len), std::vector<float>(eq2, eq2 + h2Len),
               std::vector<float>(inputEqTarget, inputEqTarget + bins), std::vector<float>(correction, correction + bins)};
      haveSaved = true;
      best = err;
    } else if (decision == FitStep::BackOff) {
      // Before any kept iteration the pass backs off to what it had on entry.
      const Saved& back = haveSaved ? saved : entry;
      step = back.step;
      // The members h1 and h2 still hold the rejected filters at this point; the next iteration or
      // the copies after the loop replace them.
      std::copy(back.h1.begin(), back.h1.end(), eq1);
      std::copy(back.h2.begin(), back.h2.end(), eq2);
      std::copy(back.target.begin(), back.target.end(), inputEqTarget);
      std::copy(back.correction.begin(), back.correction.end(), correction);
      // Retries from the restored state with a smaller move: after a back-off in the first
      // iteration the next exponent is 0.45, not 0.9.
      g *= 0.5f;
    }
  }
  // A pass in which no iteration scored below 100 (errors all NaN or
  // infinite) has nothing better to offer: it leaves the values it had on entry.
  const Saved& keep = haveSaved ? saved : entry;
  // The pass hands on its best iteration, not its last; iterations judged Continue after the best
  // one are dropped here.
  std::copy(keep.h1.begin(), keep.h1.end(), eq1);
  std::copy(keep.h2.begin(), keep.h2.end(), eq2);
  std::copy(keep.target.begin(), keep.target.end(), inputEqTarget);
  std::copy(keep.correction.begin(), keep.correction.end(), correction);
  // Each pass overwrites this, so the value left at the end is from the plucked strings. It is 100
  // when no iteration was kept.
  fitError = best;
  std::copy(eq1, eq1 + h1Len, h1.begin());
  std::copy(eq2, eq2 + h2Len, h2.begin());
}

namespace {
using Layout = tonelink::clone::TestSignalLayout;

// Samples from the first to the last second of a span of the stimulus, at F
// samples per second (all spans start on whole seconds).
int spanStart(double seconds, int F) { return static_cast<int>(seconds) * F; }
int spanLength(double from, double to, float fs) { return static_cast<int>(static_cast<float>(to - from) * fs); }
}  // namespace

// Removes offset and drift from the whole recording in place. This has to come before the delay
// search, whose 0.01 threshold an offset could cross on its own.
void RKKPA::cleanResponse() {
  // Mean, then the least-squares line (t = i + 1).
  float* r = outputSignal.data();
  const int N = recordingLength();
  float sum = 0.0f;
  for (int i = 0; i < N; ++i) sum += r[i];
  const float mean = sum / static_cast<float>(N);
  for (int i = 0; i < N; ++i) r[i] -= mean;
  // Closed-form line fit in single precision. For samples -1, 0, 1 the sums are St = 6, Stt = 14,
  // Str = 2, which gives slope 1 and intercept -2, so the line takes all three to 0.
  float St = 0, Sr = 0, Stt = 0, Str = 0;
  for (int i = 0; i < N; ++i) {
    const float t = static_cast<float>(i + 1);
    St += t, Sr += r[i], Stt += t * t, Str += t * r[i];
  }
  const float Nf = static_cast<float>(N);
  const float slope = (Nf * Str - Sr * St) / (Nf * Stt - St * St);
  const float intercept = (Sr - St * slope) / Nf;
  for (int i = 0; i < N; ++i) r[i] -= slope * static_cast<float>(i + 1) + intercept;
}

// Puts the chain in a known state before its first run: preB and preA pass the signal through, lcB
// and lcA come from the profile, and h2 is a unit impulse that leaves a signal unchanged. h1 is
// not touched; the first fit iteration rewrites it.
void RKKPA::resetChain() {
  preB[0] = 1.0, preB[1] = 0.0, preB[2] = 0.0, preA[0] = 0.0, preA[1] = 0.0;
  std::copy(std::begin(numLC_profile), std::end(numLC_profile), lcB);
  std::copy(std::begin(denLC_profile), std::end(denLC_profile), lcA);
  std::fill(h2.begin(), h2.end(), 0.0f);
  h2[0] = 1.0f;
}

// Needs the fitted waveshaper in place, because both runs go through the chain. x and y must be
// aligned, as each segment is cut from both at the same position.
RKKPA::SegmentEstimates RKKPA::estimateSegments(const float* x, const float* y) {
  const float fs = sampleRate;
  const int F = static_cast<int>(fs);
  const int bins = nbins;
  SegmentEstimates e;
  // The loud noise through the chain without equalisers (H1), the quiet noise
  // through the rate's shaping filter (H2), each against the response.
  const int a = spanStart(Layout::kNoiseAStart, F), nA = spanLength(Layout::kNoiseAStart, Layout::kNoiseAEnd, fs);
  const int b = spanStart(Layout::kNoiseBStart, F), nB = spanLength(Layout::kNoiseBStart, Layout::kNoiseBEnd, fs);
  std::vector<float> H1(static_cast<std::size_t>(bins)), H2(static_cast<std::size_t>(bins));
  e.freq.resize(static_cast<std::size_t>(bins));
  std::vector<float> m(x + a, x + a + nA);
  runModel(m.data(), nA, false, false);
  tfestimate(m.data(), y + a, nA, segLen, nfft, nbins, H1.data(), e.freq.data());
  m.assign(x + b, x + b + nB);
  tonelink::clone::convolveSignal(shapingFilter(fs), 50, m.data(), nB);
  runModel(m.data(), nB, false, false);
  tfestimate(m.data(), y + b, nB, segLen, nfft, nbins, H2.data(), e.freq.data());

  // Smooth H2, floor it, and form the input equaliser's target H1 / H2.
  std::vector<float> tmp(static_cast<std::size_t>(bins));
  // Window widths are truncated shares of the bin count: 4097 bins give 4 and then 20. The second
  // call writes its result back to H2.
  smoothdata(H2.data(), tmp.data(), bins, static_cast<int>(nbins * 0.001));
  smoothdata(tmp.data(), H2.data(), bins, static_cast<int>(nbins * 0.005));
  float maxH1 = 0.0f;
  for (float v : H1) maxH1 = std::max(maxH1, v);
  const float T = static_cast<float>(0.001 * maxH1);
  e.target.resize(static_cast<std::size_t>(bins));
  for (int k = 0; k < bins; ++k) {
    float& h = H2[static_cast<std::size_t>(k)];
    // Soft floor that joins the untouched range smoothly at 2T and never goes below T. With T =
    // 0.01, 0.02 stays 0.02, 0.01 becomes 0.0125 and 0 becomes 0.01. When T is 0 a magnitude
    // cannot be below 2T, so the division by 4T is not reached.
    if (h < 2.0f * T) h = h * h / (4.0f * T) + T;
    e.target[static_cast<std::size_t>(k)] = static_cast<float>(
        static_cast<double>(H1[static_cast<std::size_t>(k)]) * 1e6 / (static_cast<double>(h) * 1e6 + kEpsD));
  }
  return e;
}

// The passes are not independent: target, correction and both filters go from one to the next, so
// their order affects the result. The chain must have been reset and the segments estimated first.
void RKKPA::runFitPasses(const float* x, const float* y, SegmentEstimates& e) {
  const int bins = nbins;
  const float fs = sampleRate;
  const int F = static_cast<int>(fs);
  // Cumulative correction, and the exponent weight ramping from 1 at 80 Hz to
  // 0.5 at the top bin.
  ampCorrection.assign(static_cast<std::size_t>(bins), 1.0f);
  ampWeight.assign(static_cast<std::size_t>(bins), 1.0f);
  const int k80 = static_cast<int>(std::floor(80.0f * invNyquist * static_cast<float>(nbins)));
  // Guards the index k80 - 1 and the division by nbins - k80.
  if (k80 >= 1 && k80 < nbins) {
    float w = 1.0f;
    for (int k = k80 - 1; k < bins; ++k) {
      ampWeight[static_cast<std::size_t>(k)] = w;
      // With 11 bins and k80 = 3 the ramp starts at index 2 and falls by 0.0625 per bin, reaching
      // 0.5 at index 10. The assignment after the loop removes the accumulated rounding there.
      w -= 0.5f / static_cast<float>(nbins - k80);
    }
    ampWeight[static_cast<std::size_t>(bins - 1)] = 0.5f;
  }

  // Three passes: the quiet noise, the loud noise, the plucked strings.
  struct Pass {
    double from, to;
    int iterations;
  };
  constexpr Pass kPasses[] = {{Layout::kNoiseBStart, Layout::kNoiseBEnd, 3},
                              {Layout::kNoiseAStart, Layout::kNoiseAEnd, 2},
                              {Layout::kGuitarStart, Layout::kGuitarEnd, 5}};
  std::vector<float> eq1(h1.begin(), h1.end()), eq2(h2.begin(), h2.end());
  for (const Pass& p : kPasses) {
    const int start = spanStart(p.from, F);
    // iterAmpCoeff only reads the two segments.
    iterAmpCoeff(const_cast<float*>(x + start), const_cast<float*>(y + start), spanLength(p.from, p.to, fs),
                 p.iterations, static_cast<float>(nbins), static_cast<float>(nfft), e.target.data(),
                 ampCorrection.data(), e.freq.data(), eq1.data(), eq2.data());
  }
  // These are needed only during the passes. Swapping fitBuffer with an empty vector gives its
  // memory back, which clear() would not do.
  ampCorrection.clear();
  ampWeight.clear();
  std::vector<float>().swap(fitBuffer);
}

// chain is the output before h2. It is copied here so that matchLevel can later filter the same
// samples with the corrected h2.
void RKKPA::correctOutputEqualiser(const std::vector<float>& chain, const float* y) {
  // Period-averaged spectra of the chain's output (through h2) and of the
  // response over the periodic segment; h2 is corrected by their smoothed
  // ratio (a minimum-phase 256-tap filter) and its mean removed.
  const float fs = sampleRate;
  const int nD = static_cast<int>(chain.size());
  std::vector<float> m2 = chain;
  tonelink::clone::convolveSignal(h2.data(), h2Len, m2.data(), nD);
  // L is the period in samples, rounded up, K the number of bins from 0 to Nyquist (501 for L =
  // 1000), and B the count of whole periods; samples after the last whole one are ignored.
  const int L = static_cast<int>(std::ceil(static_cast<float>(Layout::kPeriod) * fs));
  const int K = static_cast<int>(0.5f * static_cast<float>(L) + 1.0f);
  const int B = nD / L;
  std::vector<float> pmf(static_cast<std::size_t>(L), 0.0f), prf(static_cast<std::size_t>(L), 0.0f);
  for (int b = 0; b < B; ++b)
    for (int j = 0; j < L; ++j) {
      // The sums are not divided by B: both hold the same number of periods, so the factor cancels
      // in the ratio.
      pmf[static_cast<std::size_t>(j)] += m2[static_cast<std::size_t>(b * L + j)];
      prf[static_cast<std::size_t>(j)] += y[b * L + j];
    }
  // One sine/cosine table serves both transforms (read only).
  std::vector<float> sinT(static_cast<std::size_t>(L)), cosT(static_cast<std::size_t>(L));
  computeSinCosTable(L, sinT.data(), cosT.data());
  auto spectrum = [&](std::vector<float>& p) {
    float sum = 0.0f;
    for (float v : p) sum += v;
    const float mean = sum / static_cast<float>(L);
    std::vector<float> mag(static_cast<std::size_t>(K));
    std::vector<double> w(static_cast<std::size_t>(L));
    // Removes the mean and applies a Hamming window. The cosine is evaluated on a float argument,
    // so its value is single precision even though the product is double.
    for (int j = 0; j < L; ++j)
      w[static_cast<std::size_t>(j)] = (static_cast<double>(p[static_cast<std::size_t>(j)]) - mean) *
                                       (0.54 - 0.46 * std::cos(6.2831855f * static_cast<float>(j) / static_cast<float>(L - 1)));
    for (int k = 0; k < K; ++k) {
      double re = 0, im = 0;
      std::size_t idx = 0;  // (j k) mod L, stepped instead of divided
      for (int j = 0; j < L; ++j) {
        re += w[static_cast<std::size_t>(j)] * cosT[idx];
        im -= w[static_cast<std::size_t>(j)] * sinT[idx];
        // k is at most L / 2, so one subtraction is enough to wrap. For L = 10 and k = 4 the index
        // runs 0, 4, 8, 2, 6.
        idx += static_cast<std::size_t>(k);
        if (idx >= static_cast<std::size_t>(L)) idx -= static_cast<std::size_t>(L);
      }
      mag[static_cast<std::size_t>(k)] = static_cast<float>(std::sqrt(re * re + im * im));
    }
    return mag;
  };
  // The two direct transforms are independent: one of them on a helper thread.
  std::vector<float> Mm, Mr;
  // Each call has its own sums and buffers and shares only the tables, so splitting changes the
  // time taken and not the result.
  if (tonelink::clone::conversionMaySplit()) {
    auto responseSpectrum = std::async(std::launch::async, [&] { return spectrum(prf); });
    Mm = spectrum(pmf);
    Mr = responseSpectrum.get();
  } else {
    Mm = spectrum(pmf);
    Mr = spectrum(prf);
  }
  std::vector<float> gk(static_cast<std::size_t>(K));
  {
    float f = 0.0f;
    for (int k = 0; k < K; ++k, f += nyquist / static_cast<float>(K - 1)) gk[static_cast<std::size_t>(k)] = f;
    // Sets the last grid point exactly, since the repeated additions above may miss it by
    // rounding.
    gk[static_cast<std::size_t>(K - 1)] = nyquist;
  }
  std::vector<float> Sm(static_cast<std::size_t>(K)), Sr(static_cast<std::size_t>(K)), G(static_cast<std::size_t>(K)),
      Gs(static_cast<std::size_t>(K)), gOut(static_cast<std::size_t>(K));
  downSampleSmoothFreq(Mm.data(), gk.data(), K, K, Sm.data(), gOut.data());
  downSampleSmoothFreq(Mr.data(), gk.data(), K, K, Sr.data(), gOut.data());
  for (int k = 0; k < K; ++k) {
    const float v = static_cast<float>(static_cast<double>(Sr[static_cast<std::size_t>(k)]) * 1e6 /
                                       (static_cast<double>(Sm[static_cast<std::size_t>(k)]) * 1e6 + kEpsD));
    // Limits the correction to a factor of 10 either way, so nearly empty bins cannot dominate the
    // smoothing that follows. A NaN ratio becomes 0.1.
    G[static_cast<std::size_t>(k)] = std::min(10.0f, std::max(0.1f, v));
  }
  smoothdata(G.data(), Gs.data(), K, static_cast<int>(static_cast<float>(K) * 0.1f));
  for (auto& v : Gs) v = std::min(10.0f, std::max(0.1f, v));
  std::vector<float> g256(256), f256(256), hc(256);
  downSampleSmoothFreq(Gs.data(), gk.data(), K, 256, g256.data(), f256.data());
  designMinPhase(g256.data(), 256, 256, hc.data());
  // Full convolution of h2 with the correction, in a separate buffer because every tap of the old
  // h2 is still being read. Only the first h2Len taps are kept.
  std::vector<float> full(static_cast<std::size_t>(h2Len + 255), 0.0f);
  for (int i = 0; i < h2Len; ++i)
    for (int j = 0; j < 256; ++j) full[static_cast<std::size_t>(i + j)] += h2[static_cast<std::size_t>(i)] * hc[static_cast<std::size_t>(j)];
  float sumH2 = 0.0f;
  // Stores and sums the taps in one go. Subtracting their mean makes them add up to zero, which
  // means no gain at 0 Hz.
  for (int i = 0; i < h2Len; ++i) sumH2 += (h2[static_cast<std::size_t>(i)] = full[static_cast<std::size_t>(i)]);
  const float meanH2 = sumH2 / static_cast<float>(h2Len);
  for (auto& v : h2) v -= meanH2;
}

// Must follow correctOutputEqualiser, which changes h2 and with it the energy measured here. chain
// is taken by value because it is filtered in place.
void RKKPA::matchLevel(std::vector<float> chain, const float* y) {
  // h2 scaled so that the chain's output has the response's energy over the
  // periodic segment.
  const int nD = static_cast<int>(chain.size());
  tonelink::clone::convolveSignal(h2.data(), h2Len, chain.data(), nD);
  double ey = 0, em = 0;
  for (int i = 0; i < nD; ++i) {
    ey += static_cast<double>(y[i]) * y[i];
    em += static_cast<double>(chain[static_cast<std::size_t>(i)]) * chain[static_cast<std::size_t>(i)];
  }
  // Square root of the energy ratio: energies of 4 for the response and 1 for the chain give a
  // gain of 2. As h2 is linear, scaling its taps scales the output equally.
  const float gain = static_cast<float>(std::sqrt(ey) / std::sqrt(em));
  for (auto& v : h2) v *= gain;
}

// Returns null unless both signals are loaded. Each step relies on the one before: clean, align,
// reset, waveshaper, input target, fit passes, output equaliser, level.
std::unique_ptr<tonelink::clone::CloneRecord> RKKPA::startClone() {
  if (!inputLoaded || !outputLoaded) return nullptr;
  fitSteps.clear();
  fitErrors.clear();
  const float fs = sampleRate;
  const int F = static_cast<int>(fs);

  cleanResponse();
  responseDelay = findResponseDelay(outputSignal.data(), spanStart(Layout::kNoiseAStart, F), inputSignal.data());
  const float* x = inputSignal.data();
  // From here one index means the same moment in both signals. Reads through y reach responseDelay
  // samples further into the recording than those through x.
  const float* y = outputSignal.data() + responseDelay;

  resetChain();
  shaperFit = fitWaveshaper(x, y, fs);
  // Has to happen before estimateSegments, whose model runs use this waveshaper.
  std::copy(std::begin(shaperFit.shaper), std::end(shaperFit.shaper), shaper);

  SegmentEstimates estimates = estimateSegments(x, y);
  runFitPasses(x, y, estimates);

  // The periodic segment through the chain with its input equaliser, read by
  // the output equaliser's correction and by the level match.
  const int d = spanStart(Layout::kPeriodicStart, F);
  std::vector<float> chain(x + d, x + d + spanLength(Layout::kPeriodicStart, Layout::kFitEnd, fs));
  runModel(chain.data(), static_cast<int>(chain.size()), true, false);
  correctOutputEqualiser(chain, y + d);
  matchLevel(std::move(chain), y + d);

  // Built last, once h2 has its final shape and level.
  return std::make_unique<tonelink::clone::CloneRecord>(buildRecord());
}
