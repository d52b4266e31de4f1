// Base class of every model: renders mono float audio block by block.
//
// One object per stream; a model is not safe to use from two threads at once.
// After Reset, process() never allocates. Output depends on everything the
// model has processed since it was built (prewarm included): state is never
// cleared.
#pragma once

#include <optional>
#include <vector>

namespace nam {

class DSP {
 public:
  explicit DSP(double expected_sample_rate);
  DSP(const DSP&) = delete;
  DSP& operator=(const DSP&) = delete;
  virtual ~DSP();

  /// The file's sample_rate, or -1.0 when it had none. The kit never resamples;
  /// the caller feeds audio at this rate.
  double GetExpectedSampleRate() const { return mExpectedSampleRate; }

  /// Records the host's rate (unused), makes maxBlockSize (>= 1) the block
  /// size prewarm feeds, then prewarms again. Throws std::invalid_argument for
  /// maxBlockSize < 1.
  virtual void Reset(double sampleRate, int maxBlockSize);

  /// Renders num_frames samples of input into output (which may be the same
  /// buffer). Any num_frames >= 0 is accepted: the work is split into pieces
  /// internally, so blocks larger than the Reset size are fine.
  virtual void process(float* input, float* output, int num_frames);

  /// Feeds blocks of B zeros (B = the Reset size, 4096 before any Reset) until
  /// at least the model's prewarm length has gone through: ceil(P/B)*B zeros.
  virtual void prewarm();

  /// The block size prewarm uses; 0 until prewarm or Reset set it.
  int GetMaxBufferSize() const { return mMaxBufferSize; }
  /// The last rate given to Reset, or -1.0.
  double GetSampleRate() const { return mSampleRate; }
  /// P: zeros needed before output equals the response to endless silence
  /// (for LSTM, by convention half a second at the file's rate).
  int PrewarmSamples() const { return prewarmSamples(); }

  /// Loudness (dB) and calibration levels (dBu) from the file's metadata.
  /// Informational only: nothing here changes the audio.
  bool HasLoudness() const { return mLoudness.has_value(); }
  /// Throws std::runtime_error when the file had no loudness.
  double GetLoudness() const;
  void SetLoudness(double loudness) { mLoudness = loudness; }
  bool HasInputLevel() const { return mInputLevel.has_value(); }
  /// 0 when absent.
  double GetInputLevel() const { return mInputLevel.value_or(0.0f); }
  void SetInputLevel(double dbu) { mInputLevel = static_cast<float>(dbu); }
  bool HasOutputLevel() const { return mOutputLevel.has_value(); }
  /// 0 when absent.
  double GetOutputLevel() const { return mOutputLevel.value_or(0.0f); }
  void SetOutputLevel(double dbu) { mOutputLevel = static_cast<float>(dbu); }

 protected:
  /// Largest piece handed to processChunk; models size their scratch by it.
  static constexpr int kMaxChunk = 512;

  /// Renders 1 <= n <= kMaxChunk frames. input may equal output.
  virtual void processChunk(const float* input, float* output, int n) = 0;
  virtual int prewarmSamples() const = 0;

 private:
  double mExpectedSampleRate;
  double mSampleRate = -1.0;
  int mMaxBufferSize = 0;
  std::optional<double> mLoudness;
  std::optional<float> mInputLevel, mOutputLevel;
  std::vector<float> mZeros, mDiscard;
};

}  // namespace nam
