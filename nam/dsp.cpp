/*
 * Splits audio of any length into pieces of at most kMaxChunk frames and passes them in order to
 * the model's processChunk. Reset records the rate and block size and then prewarms, which runs
 * zeros through processChunk and throws the output away.
 */
#include "nam/dsp.h"

#include <algorithm>
#include <stdexcept>

namespace nam {

namespace {
constexpr int kDefaultPrewarmBlock = 4096;
}

DSP::DSP(double expected_sample_rate)
    : mExpectedSampleRate(expected_sample_rate), mZeros(kMaxChunk, 0.0f), mDiscard(kMaxChunk) {}

DSP::~DSP() = default;

double DSP::GetLoudness() const {
  if (!mLoudness) throw std::runtime_error("Asked for loudness of a model that doesn't know how loud it is!");
  return *mLoudness;
}

void DSP::Reset(double sampleRate, int maxBlockSize) {
  if (maxBlockSize < 1) throw std::invalid_argument("Reset: maxBlockSize must be at least 1");
  mSampleRate = sampleRate;
  mMaxBufferSize = maxBlockSize;
  prewarm();
}

void DSP::process(float* input, float* output, int num_frames) {
  for (int done = 0; done < num_frames;) {
    const int n = std::min(num_frames - done, kMaxChunk);
    processChunk(input + done, output + done, n);
    done += n;
  }
}

void DSP::prewarm() {
  if (mMaxBufferSize <= 0) mMaxBufferSize = kDefaultPrewarmBlock;
  const long long p = prewarmSamples();
  if (p <= 0) return;
  // Whole blocks, as a host would feed them; the LSTM's state shows the count.
  const long long block = mMaxBufferSize;
  // Rounds p up to whole blocks: 5000 samples with blocks of 4096 give 8192 zeros, fed below as 16
  // pieces of 512.
  const long long total = (p + block - 1) / block * block;
  for (long long done = 0; done < total;) {
    const int n = static_cast<int>(std::min<long long>(total - done, kMaxChunk));
    processChunk(mZeros.data(), mDiscard.data(), n);
    done += n;
  }
}

}  // namespace nam
