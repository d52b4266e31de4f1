// RKKPA: the clone analysis object. It holds one clone's state: the two
// recordings (the test signal and the amp model's response to it), the
// parameters of the device's amp chain, and the numerics that measure and fit
// that chain.
//
// The chain, per sample at the analysis rate: pre-filter biquad, 128-tap input
// equaliser h1, a static asymmetric waveshaper run at 4x the rate between two
// polyphase IIR half-band stages, low-cut biquad, 2048-tap output equaliser h2.
//
// Use: init(rate), setInputSignalPath / setOutputSignalPath (each may be
// repeated; a rejected file changes nothing), then the fit, which ends with
// buildRecord(). One object per clone, used by one thread at a time. The
// numerics follow the device's arithmetic to the rounding step (single vs
// double precision, order of sums), so the fitted record matches what the
// device computes; do not "simplify" the precision of any step.
#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <cstdint>
#include <vector>

#include "clone/analysis/RKAnalysis.h"
#include "clone/exact/RKExactFit.h"
#include "clone/matched/RKMatchedReport.h"
#include "clone/record/RKCloneRecord.h"

namespace tonelink::clone {
/// Seconds of each recording that the clone uses.
constexpr int kRecordingSeconds = 70;
/// Zero samples kept after the 70 s of each recording.
constexpr int kRecordingTail = 600;
}  // namespace tonelink::clone

class RKKPA {
 public:
  RKKPA();
  ~RKKPA();

  //==============================================================================
  // Set-up

  /// Prepares the object for one clone at sampleRate (Hz). The first call (or a
  /// call at another rate) allocates the recording buffers, resets h1, h2,
  /// the shaper and both loaded flags and designs the 40 Hz low-cut; a call at
  /// the same rate (within 0.01 Hz) only selects the initial filters again and
  /// clears the run state. Rates that are not finite or outside 8 ... 192 kHz
  /// are ignored (a fresh object stays uninitialised, so nothing loads).
  void init(float sampleRate);

  /// Loads the stimulus / the response: channel 0, first 70 s, zero tail. The
  /// file must be readable audio at exactly the object's rate and hold at least
  /// 70 s; otherwise it is ignored and the flag and buffer stay as they were.
  void setInputSignalPath(juce::String path);
  void setOutputSignalPath(juce::String path);

  //==============================================================================
  // Analysis (arrays are caller-owned, pointer plus length)

  /// Welch-style |Pxy| / Pxx between x and y (n samples each) over Hamming-
  /// windowed half-overlapping segments of segLength, each folded to fftLen
  /// points. Writes mag[binCount] and freq[binCount] (k * rate / fftLen);
  /// writes nothing unless binCount == fftLen / 2 + 1 and n >= segLength >= 1.
  void tfestimate(const float* x, const float* y, int n, int segLength, int fftLen, int binCount, float* mag,
                  float* freq) const;

  using SegmentSpectra = tonelink::clone::SegmentSpectra;
  SegmentSpectra segmentSpectra(const float* y, int n, int segLength, int fftLen) const;
  /// tfestimate of x against the y the spectra were made of (same bits).
  void tfestimate(const float* x, const SegmentSpectra& y, int binCount, float* mag, float* freq) const;

  /// tonelink::clone::minPhaseIR, or minPhaseIRDirect when directTransforms is set.
  void designMinPhase(const float* mag, int nMag, int nOut, float* out) const;

  //==============================================================================
  // Model chain

  /// One sample through a chain of first-order allpass sections
  /// (c + z^-1) / (1 + c z^-1), each y = c x + s, s = x - c y (s: the
  /// sections' memories). Fed samples in reverse it is the chain's adjoint.
  static float allpassChain(float x, const float* c, float* s, int count) {
    for (int i = 0; i < count; ++i) {
      const float y = c[i] * x + s[i];
      s[i] = x - c[i] * y;
      x = y;
    }
    return x;
  }

  /// Two polyphase allpass chains as a 2x half-band interpolator: n samples in,
  /// 2n out. numStages coefficients (chain A the first ceil(numStages/2)) and
  /// as many section memories.
  static void iirUpX2(const float* in, int n, float* out, int numStages, const float* coeffs, float* state);

  /// The matching decimator: 2n samples in, n out; delay holds chain B's last output.
  static void iirDownX2(const float* in, float* out, int n, int numStages, const float* coeffs, float* state,
                        float* delay);

  /// Direct form II biquad over x[n] in place, in double precision with the
  /// device's gain staging (x 1000 in, x 0.001 out, float rounding on both
  /// sides of the output scaling). state holds w1, w2.
  static void runBiquad(const double b[3], const double a[2], double state[3], float* x, int n);

  /// The waveshaper's static curve for shaper {posCeiling, negCeiling, posRate,
  /// negRate}: each half-wave rises as ceiling * (1 - exp(-rate * |v|)). The
  /// one definition the chain, the fit and the matched fit all use.
  static float shaperCurve(const float shaper[4], float v) {
    return v > 0.0f ? shaper[0] * (1.0f - std::exp(-shaper[2] * v)) : -shaper[1] * (1.0f - std::exp(shaper[3] * v));
  }

  /// One sample through interpolator, waveshaper and decimator (stages 0 and 1).
  float shapeOversampled(float x);

  /// shapeOversampled over x[n] in place (the same arithmetic, unrolled for the
  /// device's stage sizes).
  void shapeBlock(float* x, int n);

  /// Clears filter and resampler memories and reloads the stage tables.
  void resetRunState();

  /// Runs signal[n] in place through the chain: pre-filter, h1 if asked,
  /// oversampled waveshaper, low-cut, h2 if asked. Memories start cleared.
  void runModel(float* signal, int n, bool withInputEq, bool withOutputEq);

  //==============================================================================
  // Fit (exact/RKKPAClone.cpp)

  /// Fits the chain to the loaded recordings and returns the clone record;
  /// null unless both recordings are loaded. Rewrites the response (cleaned).
  /// The steps, in order: cleanResponse, findResponseDelay, resetChain,
  /// fitWaveshaper, estimateSegments, runFitPasses, correctOutputEqualiser,
  /// matchLevel, buildRecord.
  std::unique_ptr<tonelink::clone::CloneRecord> startClone();

  /// Takes the mean and the least-squares line off the response.
  void cleanResponse();
  /// Pre-filter flat, low-cut to this object's design, h2 a unit impulse.
  void resetChain();
  /// The input equaliser's target from the two noise segments.
  using SegmentEstimates = tonelink::clone::SegmentEstimates;
  SegmentEstimates estimateSegments(const float* x, const float* y);
  /// The three damped passes (quiet noise, loud noise, plucked strings) that
  /// set h1 and h2.
  void runFitPasses(const float* x, const float* y, SegmentEstimates& estimates);
  /// chain: the periodic segment through the chain with h1 (no h2); y: the
  /// response there. Corrects h2 by the smoothed ratio of the period-averaged
  /// spectra, and removes its mean.
  void correctOutputEqualiser(const std::vector<float>& chain, const float* y);
  /// Scales h2 so the chain's output has the response's energy over chain's span.
  void matchLevel(std::vector<float> chain, const float* y);

  /// One damped fit pass over x/y (n samples); leaves eq1, eq2, the target and
  /// the correction at the best state it found.
  void iterAmpCoeff(float* x, float* y, int n, int iterations, float nbinsF, float nfftF, float* inputEqTarget,
                    float* correction, float* freq, float* eq1, float* eq2);

  /// Samples by which the response lags the stimulus: the first of the 600
  /// samples from onset on whose magnitude exceeds 0.01, else 600. Given the
  /// stimulus, the stimulus' own first such sample is taken off (never below
  /// 0): its onset rises over a few samples, which is not the response's lag.
  static int findResponseDelay(const float* response, int onset, const float* stimulus = nullptr);

  /// The waveshaper fitted to the level sweep.
  using ShaperFit = tonelink::clone::ShaperFit;
  static ShaperFit fitWaveshaper(const float* x, const float* y, float fs);

  using FitStep = tonelink::clone::FitStep;
  static FitStep judgeIteration(float err, float best);

  /// True when every value the record is built from is finite.
  bool parametersFinite() const;

  /// The 8840-byte clone data record of the current parameters (equalisers
  /// converted to 44100 Hz, h2 scaled by 4 in the record only).
  tonelink::clone::CloneRecord buildRecord() const;

  /// Prepares the object to run a clone record's chain at 44100 Hz, as the
  /// device runs it: pre-filter, low-cut, waveshaper and both equalisers (h2
  /// without the record's 4x). False, and nothing changed, for bytes that are
  /// not a record (wrong magic, sizes or CRC) or hold non-finite values.
  bool loadRecord(const tonelink::clone::CloneRecord& record);

  //==============================================================================
  // Matched fit (matched/RKKPAMatched.cpp)

  using MatchedReport = tonelink::clone::MatchedReport;
  MatchedReport matched;  ///< what the last matched fit did
  /// Samples at the analysis rate by which the response runs behind the
  /// system it records (a capture trimmed short of its lag by a margin); the
  /// matched fit lines its record up with the system, not with the margin.
  int responseOffset = 0;

  /// Refines the device-exact fit (startClone has run and returned `exact`):
  /// lowers the time-domain error of the whole chain against the response
  /// over about 20 s of both noise segments and plucked strings, at 44100 Hz
  /// through the record's own chain, with the chain and record format
  /// unchanged; the record is fitted sample against sample with the response
  /// (read responseOffset samples ahead), so it plays in time with the
  /// system. Returns the matched record when, played as is, it beats `exact`
  /// on a plucked-string slice neither fit used, otherwise a copy of `exact`
  /// (matched.delivered tells which). Leaves the object's fitted values as
  /// startClone left them. progress, when set, gets (steps taken, step
  /// limit, validation ESR of the current state) before every step and once at
  /// the end (steps taken, step limit, the lowest validation ESR); a set
  /// cancel flag ends the refinement at the next step and returns `exact`
  /// at once (a cancelled job delivers nothing).
  /// maxSteps > 0 caps the accepted steps below the default (for runs under
  /// sanitizers, which are many times slower).
  tonelink::clone::CloneRecord matchClone(const tonelink::clone::CloneRecord& exact,
                                          const std::function<void(int, int, double)>& progress = {},
                                          const std::atomic<bool>* cancel = nullptr, int maxSteps = 0);

  /// The 40 Hz second-order Butterworth high-pass (bilinear transform, single
  /// precision) at fs.
  static void designLowCut(float fs, double b[3], double a[2]);

  //==============================================================================
  // State. Members are public for the fitting steps and for tests.

  float sampleRate = 0.0f;
  float nyquist = 0.0f;
  float invNyquist = 0.0f;
  int nbins = 0;   ///< 1025 bins of every transfer-function estimate
  int nfft = 0;    ///< 2048
  int h1Len = 0;   ///< 128 taps of the input equaliser
  int h2Len = 0;   ///< 2048 taps of the output equaliser
  int segLen = 0;  ///< estimate segment, 0.125 s

  double preB[3] = {}, preA[2] = {};  ///< pre-filter b0 b1 b2, a1 a2
  double lcB[3] = {}, lcA[2] = {};    ///< low-cut filter
  double preState[3] = {}, lcState[3] = {};
  double numLC_profile[3] = {}, denLC_profile[2] = {};  ///< this object's low-cut design

  std::vector<float> h1;  ///< input equaliser, h1Len taps
  std::vector<float> h2;  ///< output equaliser, nfft taps
  float shaper[4] = {};   ///< posCeiling, negCeiling, posRate, negRate
  float overBuf[16] = {};

  int upStages[4] = {};
  float upCoeffs[4][7] = {};
  float upState[4][7] = {};
  int downStages[4] = {};
  float downCoeffs[4][6] = {};
  float downState[4][6] = {};
  float downDelay[4] = {};

  float melGridHz[512] = {};  ///< 80 Hz ... 10 kHz equally spaced in mel

  std::vector<float> inputSignal;   ///< 70 s of the stimulus and a zero tail
  std::vector<float> outputSignal;  ///< 70 s of the response and a zero tail
  bool inputLoaded = false;
  bool outputLoaded = false;

  std::vector<float> ampCorrection;  ///< fit working arrays, nbins each while a fit runs
  std::vector<float> ampWeight;
  std::vector<float> fitBuffer;  ///< model output of a fit iteration, reused across passes

  bool initialised = false;

  // What the last fit found, for reports and tests.
  bool directTransforms = false;  ///< design with minPhaseIRDirect (slow; for comparisons)
  int responseDelay = -1;
  ShaperFit shaperFit;
  std::vector<FitStep> fitSteps;  ///< every iteration's decision, passes in order
  std::vector<float> fitErrors;   ///< every iteration's error
  float fitError = 0.0f;          ///< best error of the last pass

  /// Samples per recording buffer: 70 s at the rate plus the zero tail.
  int recordingLength() const;

 private:
  bool loadRecording(const juce::String& path, std::vector<float>& target);
  /// init, with the recording buffers only when `recordings` (a record's player has none).
  void initRate(float rate, bool recordings);

  JUCE_DECLARE_NON_COPYABLE(RKKPA)
};
