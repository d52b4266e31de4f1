// ConvNet: a stack of kernel-size-2 dilated convolutions, each followed by
// either a bias or batch normalisation and an activation, then a linear head.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

#include "nam/activations.h"
#include "nam/dsp.h"
#include "nam/ring_buffer.h"

namespace nam::convnet {

class ConvNet : public DSP {
 public:
  /// Consumes weights block by block (conv [out][in][tap], then bias or
  /// running_mean, running_var, weight, bias, eps), then head weights and
  /// head bias. Throws std::runtime_error unless the count matches exactly.
  ConvNet(int channels, const std::vector<int>& dilations, bool batchnorm,
          const activations::Activation* activation, const std::vector<float>& weights, double expected_sample_rate);

 protected:
  void processChunk(const float* input, float* output, int n) override;
  int prewarmSamples() const override { return mPrewarm; }

 private:
  struct Block {
    int dilation = 1, inputs = 1, lda = 0;
    std::vector<float> a;           // channels x lda: tap 0 inputs, tap 1 inputs, [bias]
    std::vector<float> scale, loc;  // batch normalisation folded to z * scale + loc
    RingBuffer input;
    std::vector<const float*> rows;
  };

  int mChannels;
  bool mBatchnorm;
  const activations::Activation* mActivation;
  std::vector<Block> mBlocks;
  std::vector<float> mLast;  // channels x kMaxChunk, output of the last block
  std::vector<float> mHead;  // channels weights, then bias
  std::vector<const float*> mHeadRows;
  std::vector<float> mOnes;
  int mPrewarm;
};

/// Builds from a config {channels, dilations, batchnorm, activation}.
std::unique_ptr<DSP> Factory(const nlohmann::json& config, const std::vector<float>& weights,
                             double expected_sample_rate);

}  // namespace nam::convnet
