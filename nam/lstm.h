// LSTM: stacked cells run one sample at a time, then a linear head.
//
// The state starts from the file's initial hidden and cell values and is never
// reset; prewarm feeds zeros for half a second at the file's rate, so the
// exact number of samples processed shows in the output.
#pragma once

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

#include "nam/dsp.h"
#include "nam/kernels.h"

namespace nam::lstm {

class LSTM : public DSP {
 public:
  /// Per layer: W (4H x (in + H), gates i, f, g, o), bias (4H), initial h (H),
  /// initial c (H); then head weights (H) and head bias. Extra weights are
  /// ignored; too few throw std::runtime_error.
  LSTM(int num_layers, int input_size, int hidden_size, const std::vector<float>& weights, double expected_sample_rate);

 protected:
  void processChunk(const float* input, float* output, int n) override;
  int prewarmSamples() const override { return mPrewarm; }

 private:
  struct Layer {
    Eigen::MatrixXf w;  // gate weights, column-major
    std::vector<float> b, h, c, a, v;
  };
  std::vector<Layer> mLayers;
  std::vector<kernels::LstmLayer> mViews;
  std::vector<float> mHeadW;
  kernels::Lstm mModel{};
  int mPrewarm;
};

/// Builds from a config {num_layers, input_size (must be 1), hidden_size}.
std::unique_ptr<DSP> Factory(const nlohmann::json& config, const std::vector<float>& weights,
                             double expected_sample_rate);

}  // namespace nam::lstm
