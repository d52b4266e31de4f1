/*
 * Loads a stacked LSTM from a flat weight list and runs it through the active kernel table. The
 * constructor copies each layer into padded buffers, records raw pointers to them in mViews, and
 * points mModel at those views. The kernel updates h and c through these pointers, so the state
 * carries over between chunks and the buffers must stay where they are after construction.
 */
#include "nam/lstm.h"

#include <stdexcept>

#include "nam/activations.h"
#include "nam/model_config.h"

namespace nam::lstm {

namespace {

// Gate rows are padded to whole 8-float vectors for the kernels.
constexpr int kPad = 8;

// Per layer: gate weights, gate biases, then initial h and c. One layer with input 1 and hidden 2
// needs 24 + 8 + 4, plus 3 for the head: 39.
double weightCount(int layers, int input, int hidden) {
  const double h = hidden;
  double n = 0;
  for (int l = 0; l < layers; ++l) {
    const double in = l == 0 ? input : h;
    n += 4 * h * (in + h) + 4 * h + 2 * h;
  }
  return n + h + 1;
}

}  // namespace

LSTM::LSTM(int num_layers, int input_size, int hidden_size, const std::vector<float>& weights,
           double expected_sample_rate)
    : DSP(expected_sample_rate) {
  if (input_size != 1) throw std::runtime_error("LSTM input_size must be 1 (mono), got " + std::to_string(input_size));
  detail::requireWeights(weights, weightCount(num_layers, input_size, hidden_size), "LSTM");

  // Rounds up to a multiple of 8: hidden 10 gives hp 16, so gate g starts at row 16 * g. Padding
  // rows keep zero weights and biases.
  const int hidden = hidden_size, hp = (hidden + kPad - 1) / kPad * kPad;
  const std::size_t rows = 4 * static_cast<std::size_t>(hp);
  detail::WeightReader w(weights);
  mLayers.resize(static_cast<std::size_t>(num_layers));
  for (int l = 0; l < num_layers; ++l) {
    Layer& L = mLayers[static_cast<std::size_t>(l)];
    const int in = l == 0 ? input_size : hidden;
    const std::size_t cols = static_cast<std::size_t>(in + hidden);
    // Column-major with each gate's rows padded: the kernel sweeps whole
    // (aligned) columns of this matrix through its data pointer.
    L.w = Eigen::MatrixXf::Zero(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
    // The list holds each gate row by row, so the column index runs innermost even though storage
    // is by column.
    for (int gate = 0; gate < 4; ++gate)
      for (int u = 0; u < hidden; ++u)
        for (std::size_t j = 0; j < cols; ++j)
          L.w(static_cast<Eigen::Index>(gate * hp + u), static_cast<Eigen::Index>(j)) = w.next();
    L.b.assign(rows, 0.0f);
    for (int gate = 0; gate < 4; ++gate)
      for (int u = 0; u < hidden; ++u) L.b[static_cast<std::size_t>(gate * hp + u)] = w.next();
    L.h.assign(static_cast<std::size_t>(hp), 0.0f);
    L.c.assign(static_cast<std::size_t>(hp), 0.0f);
    for (int u = 0; u < hidden; ++u) L.h[static_cast<std::size_t>(u)] = w.next();
    for (int u = 0; u < hidden; ++u) L.c[static_cast<std::size_t>(u)] = w.next();
    L.a.assign(rows, 0.0f);
    L.v.assign(cols, 0.0f);
    mViews.push_back({L.w.data(), L.b.data(), L.h.data(), L.c.data(), L.a.data(), L.v.data(), in, hidden, hp});
  }
  mHeadW.resize(static_cast<std::size_t>(hidden));
  for (auto& x : mHeadW) x = w.next();
  // The views' address is taken only after the last push_back, which could have moved them. The
  // head bias is the last weight read.
  mModel = {mViews.data(), num_layers, mHeadW.data(), w.next()};

  // Half a second at the file's rate, truncated; at least one sample.
  const double half = 0.5 * expected_sample_rate;
  if (half > static_cast<double>(detail::kMaxLookback))
    throw std::runtime_error("LSTM sample_rate is out of range: " + std::to_string(expected_sample_rate));
  // A rate of 48000 gives 24000 samples; a rate of -1 gives 1.
  mPrewarm = half >= 1.0 ? static_cast<int>(half) : 1;
}

void LSTM::processChunk(const float* input, float* output, int n) {
  kernels::active().lstm(mModel, input, output, n, activations::Activation::using_fast_tanh);
}

std::unique_ptr<DSP> Factory(const nlohmann::json& config, const std::vector<float>& weights,
                             double expected_sample_rate) {
  const int layers = detail::configInt(config, "num_layers", "LSTM", 1);
  const int input = detail::configInt(config, "input_size", "LSTM", 1);
  const int hidden = detail::configInt(config, "hidden_size", "LSTM", 1);
  return std::make_unique<LSTM>(layers, input, hidden, weights, expected_sample_rate);
}

}  // namespace nam::lstm
