/*
 * Builds a stack of two-tap dilated convolutions from a flat weight list and runs audio through it
 * chunk by chunk. The constructor checks the weight count, unpacks the weights in file order and
 * sets up the rows that processChunk hands to the dense kernel. Each block writes straight into
 * the next block's ring buffer; the last writes to mLast, which the head turns into the output.
 * The ring buffers carry history between chunks, so chunks must arrive in stream order.
 */
#include "nam/convnet.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "nam/kernels.h"
#include "nam/model_config.h"

namespace nam::convnet {

namespace {

// Counts in double so that large channel counts cannot overflow an int. With 2 channels, dilations
// {1, 2} and no batch normalisation: 2*1*2+2 = 6, then 2*2*2+2 = 10, then 3 for the head, 19 in
// all.
double weightCount(int channels, const std::vector<int>& dilations, bool batchnorm) {
  const double c = channels;
  double n = 0;
  for (std::size_t i = 0; i < dilations.size(); ++i)
    n += c * (i == 0 ? 1 : c) * 2 + (batchnorm ? 4 * c + 1 : c);
  return n + c + 1;
}

}  // namespace

ConvNet::ConvNet(int channels, const std::vector<int>& dilations, bool batchnorm,
                 const activations::Activation* activation, const std::vector<float>& weights,
                 double expected_sample_rate)
    : DSP(expected_sample_rate),
      mChannels(channels),
      mBatchnorm(batchnorm),
      mActivation(activation),
      mOnes(kMaxChunk, 1.0f),
      mPrewarm(1) {
  const double needed = weightCount(channels, dilations, batchnorm);
  detail::requireWeights(weights, needed, "ConvNet");
  if (static_cast<double>(weights.size()) != needed)
    throw std::runtime_error("Didn't touch all the weights when initializing ConvNet");

  const std::size_t c = static_cast<std::size_t>(channels);
  mLast.resize(c * kMaxChunk);
  detail::WeightReader w(weights);
  mBlocks.resize(dilations.size());
  for (std::size_t b = 0; b < dilations.size(); ++b) {
    Block& blk = mBlocks[b];
    blk.dilation = dilations[b];
    blk.inputs = b == 0 ? 1 : channels;
    const std::size_t in = static_cast<std::size_t>(blk.inputs);
    blk.lda = static_cast<int>(2 * in + (batchnorm ? 0 : 1));
    blk.a.assign(c * static_cast<std::size_t>(blk.lda), 0.0f);
    // The weights come with the tap innermost, but a row of a holds the tap 0 inputs together,
    // then those of tap 1. With 2 inputs, input 1 at tap 0 is read third and stored in column 1.
    for (std::size_t o = 0; o < c; ++o)
      for (std::size_t i = 0; i < in; ++i)
        for (std::size_t k = 0; k < 2; ++k) blk.a[o * blk.lda + k * in + i] = w.next();
    if (batchnorm) {
      std::vector<float> mean(c), var(c), gain(c), bias(c);
      for (auto* v : {&mean, &var, &gain, &bias})
        for (auto& x : *v) x = w.next();
      const float eps = w.next();
      blk.scale.resize(c);
      blk.loc.resize(c);
      for (std::size_t o = 0; o < c; ++o) {
        // Square root and quotient in double, as the reference does.
        const float sum = eps + var[o];
        blk.scale[o] = static_cast<float>(static_cast<double>(gain[o]) / std::sqrt(static_cast<double>(sum)));
        // Folds the mean into the offset: with gain 2, eps + var 4, mean 3 and bias 1, scale is 1
        // and loc is -2, so z = 5 gives 3, as 2 * (5 - 3) / 2 + 1 does.
        blk.loc[o] = bias[o] - blk.scale[o] * mean[o];
      }
    } else {
      for (std::size_t o = 0; o < c; ++o) blk.a[o * blk.lda + 2 * in] = w.next();
    }
    blk.input.init(blk.inputs, blk.dilation, std::max(4 * kMaxChunk, blk.dilation));
    blk.rows.resize(static_cast<std::size_t>(blk.lda));
    mPrewarm += blk.dilation;
  }
  mHead.resize(c + 1);
  for (auto& x : mHead) x = w.next();
  mHeadRows.resize(c + 1);
  // The head keeps raw pointers into mLast and mOnes, so neither may be resized after this.
  for (std::size_t i = 0; i < c; ++i) mHeadRows[i] = mLast.data() + i * kMaxChunk;
  mHeadRows[c] = mOnes.data();
}

void ConvNet::processChunk(const float* input, float* output, int n) {
  const auto& k = kernels::active();
  mBlocks[0].input.prepare(n);
  std::copy(input, input + n, mBlocks[0].input.now(0));
  for (std::size_t b = 0; b < mBlocks.size(); ++b) {
    Block& blk = mBlocks[b];
    float* y = mLast.data();
    std::ptrdiff_t ys = kMaxChunk;
    if (b + 1 < mBlocks.size()) {
      RingBuffer& next = mBlocks[b + 1].input;
      next.prepare(n);
      y = next.now(0);
      ys = next.stride();
    }
    std::size_t j = 0;
    // Tap 0 is the older sample, dilation frames back; tap 1 is the current one.
    for (int tap = 0; tap < 2; ++tap)
      for (int i = 0; i < blk.inputs; ++i) blk.rows[j++] = blk.input.now(i) - (tap == 0 ? blk.dilation : 0);
    if (!mBatchnorm) blk.rows[j] = mOnes.data();
    // Tap 0's product, plus tap 1's, plus the bias.
    k.dense({blk.a.data(), mChannels, blk.lda, blk.lda, blk.rows.data(), y, ys, n, 2, blk.inputs});
    for (int c = 0; c < mChannels; ++c) {
      float* row = y + c * ys;
      if (mBatchnorm) {
        const float s = blk.scale[static_cast<std::size_t>(c)], l = blk.loc[static_cast<std::size_t>(c)];
        for (int t = 0; t < n; ++t) row[t] = row[t] * s + l;
      }
      mActivation->apply(row, n);
    }
    blk.input.advance(n);
  }
  // The input was copied before anything is written here, so output may be the same buffer.
  k.dense({mHead.data(), 1, mChannels + 1, mChannels + 1, mHeadRows.data(), output, 0, n});
}

std::unique_ptr<DSP> Factory(const nlohmann::json& config, const std::vector<float>& weights,
                             double expected_sample_rate) {
  const int channels = detail::configInt(config, "channels", "ConvNet", 1);
  const std::vector<int> dilations = detail::configInts(config, "dilations", "ConvNet", 1);
  const bool batchnorm = detail::configBool(config, "batchnorm", "ConvNet");
  const auto* activation = detail::configActivation(config, "activation", "ConvNet");
  // Summed in 64 bits, so many large dilations cannot wrap around and slip under the limit.
  long long lookback = 0;
  for (int d : dilations) lookback += d;
  if (lookback > detail::kMaxLookback) throw std::runtime_error("ConvNet dilations are too large");
  return std::make_unique<ConvNet>(channels, dilations, batchnorm, activation, weights, expected_sample_rate);
}

}  // namespace nam::convnet
