/*
 * Runs an FIR filter as a dense product with a single output row. Each tap becomes an input row
 * pointing into one shared history, one sample further back than the row before. A chunk must go
 * through prepare, copy, product and advance in that order: prepare may move the history, so the
 * row pointers are rebuilt every time.
 */
#include "nam/linear.h"

#include <algorithm>
#include <stdexcept>

#include "nam/kernels.h"
#include "nam/model_config.h"

namespace nam::linear {

Linear::Linear(int receptive_field, bool bias, const std::vector<float>& weights, double expected_sample_rate)
    : DSP(expected_sample_rate), mTaps(receptive_field), mOnes(kMaxChunk, 1.0f) {
  if (weights.size() != static_cast<std::size_t>(receptive_field) + (bias ? 1 : 0))
    throw std::runtime_error("Params vector does not match expected size based on architecture parameters");
  mCoefficients = weights;
  mHistory.init(1, receptive_field - 1, std::max(4 * kMaxChunk, receptive_field));
  mRows.resize(static_cast<std::size_t>(receptive_field) + 1);
}

void Linear::processChunk(const float* input, float* output, int n) {
  mHistory.prepare(n);
  float* now = mHistory.now(0);
  std::copy(input, input + n, now);
  for (int k = 0; k < mTaps; ++k) mRows[static_cast<std::size_t>(k)] = now - k;
  // The bias joins the sum last, as the dot product plus bias.
  mRows[static_cast<std::size_t>(mTaps)] = mOnes.data();
  // This is mTaps or mTaps + 1, as the constructor checked, so without a bias the row of ones set
  // above is never read.
  const int cols = static_cast<int>(mCoefficients.size());
  kernels::active().dense({mCoefficients.data(), 1, cols, cols, mRows.data(), output, 0, n});
  mHistory.advance(n);
}

std::unique_ptr<DSP> Factory(const nlohmann::json& config, const std::vector<float>& weights,
                             double expected_sample_rate) {
  const int taps = detail::configInt(config, "receptive_field", "Linear", 1);
  const bool bias = detail::configBool(config, "bias", "Linear");
  if (taps > detail::kMaxLookback) throw std::runtime_error("Linear receptive_field is too large");
  return std::make_unique<Linear>(taps, bias, weights, expected_sample_rate);
}

}  // namespace nam::linear
