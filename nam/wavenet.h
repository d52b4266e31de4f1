// WaveNet: chained layer arrays of dilated convolutions with a residual
// stream, a skip sum carried from array to array, and a scaled output.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

#include "nam/activations.h"
#include "nam/dsp.h"
#include "nam/ring_buffer.h"

namespace nam::wavenet {

struct LayerArrayParams {
  int input_size = 1;      ///< 1 for the first array, else the previous array's channels
  int condition_size = 1;  ///< must be 1: the raw input
  int head_size = 1;       ///< the next array's channels; 1 for the last array
  int channels = 1;
  int kernel_size = 1;
  std::vector<int> dilations;
  const activations::Activation* activation = nullptr;
  bool gated = false;
  bool head_bias = false;
};

class WaveNet : public DSP {
 public:
  /// Consumes weights array by array (rechannel; per layer conv, conv bias,
  /// mixin, 1x1, 1x1 bias; head [+ bias]), then the head scale, which is the
  /// last weight. Throws std::runtime_error unless the count matches exactly.
  WaveNet(const std::vector<LayerArrayParams>& arrays, const std::vector<float>& weights, double expected_sample_rate);

 protected:
  void processChunk(const float* input, float* output, int n) override;
  int prewarmSamples() const override { return mPrewarm; }

 private:
  struct Layer {
    int dilation = 1;
    std::vector<float> conv;  // Z x (K*C + 2): taps oldest first, each over inputs; bias; mixin
    std::vector<float> mix;   // C x (C + 1): 1x1 weights, bias
    RingBuffer input;         // this layer's residual input r
    std::vector<const float*> convRows;
  };
  struct LayerArray {
    LayerArrayParams p;
    int z = 0;                     // conv outputs: 2C when gated
    std::vector<float> rechannel;  // C x input_size
    std::vector<float> head;       // head_size x (C [+ 1])
    std::vector<Layer> layers;
    std::vector<float> zbuf;     // z x kMaxChunk
    std::vector<float> out;      // C x kMaxChunk, the final residual
    std::vector<float> headOut;  // head_size x kMaxChunk
    std::vector<float> skip;     // C x kMaxChunk, first array only
    float* skipSum = nullptr;    // skip, or the previous array's headOut
    std::vector<const float*> inRows, mixRows, headRows;
  };

  std::vector<LayerArray> mArrays;
  const activations::Activation* mGate;
  const activations::Activation* mFastTanh;
  float mHeadScale = 0.0f;
  std::vector<float> mOnes;
  int mPrewarm = 1;
};

/// Builds from a config {layers: [...], head: null, head_scale}. The config's
/// head_scale must be present but the weight list's last value is used.
std::unique_ptr<DSP> Factory(const nlohmann::json& config, const std::vector<float>& weights,
                             double expected_sample_rate);

}  // namespace nam::wavenet
