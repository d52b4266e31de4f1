// Linear: an FIR filter, y[t] = bias + sum_k w[k] * x[t - k]. No prewarm.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

#include "nam/dsp.h"
#include "nam/ring_buffer.h"

namespace nam::linear {

class Linear : public DSP {
 public:
  /// weights: receptive_field taps (the first multiplies the current sample),
  /// then the bias if bias is true.
  Linear(int receptive_field, bool bias, const std::vector<float>& weights, double expected_sample_rate);

 protected:
  void processChunk(const float* input, float* output, int n) override;
  int prewarmSamples() const override { return 0; }

 private:
  int mTaps;
  std::vector<float> mCoefficients;  // taps, then the bias if any
  RingBuffer mHistory;
  std::vector<float> mOnes;
  std::vector<const float*> mRows;
};

/// Builds from a config {receptive_field, bias}; throws std::runtime_error on a
/// bad config or a weight count other than receptive_field (+1).
std::unique_ptr<DSP> Factory(const nlohmann::json& config, const std::vector<float>& weights,
                             double expected_sample_rate);

}  // namespace nam::linear
