/*
 * Builds a WaveNet from a JSON config and a flat weight list and runs it on audio chunk by chunk.
 * Factory checks the config and how neighbouring arrays fit together; the constructor then checks
 * the weight count, reads the weights in order and sets row pointers into its buffers.
 * processChunk passes the residual from layer to layer through ring buffers, while the skip sum
 * moves on through each array's head output. The row pointers are set once, so those buffers must
 * not be resized afterwards.
 */
#include "nam/wavenet.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "nam/kernels.h"
#include "nam/model_config.h"

namespace nam::wavenet {

namespace {

// Adds up in double, so large config values cannot overflow an integer before the total is
// compared. One ungated array with input, condition and head size 1, 2 channels, kernel size 3,
// one dilation and no head bias needs 2 + (12 + 2 + 2 + 4 + 2) + 2 = 26 weights, or 27 with the
// head scale.
double weightCount(const std::vector<LayerArrayParams>& arrays) {
  double n = 1;  // head scale
  for (const auto& p : arrays) {
    const double c = p.channels, z = p.gated ? 2.0 * c : c, head = p.head_size;
    const double perLayer = z * c * p.kernel_size + z + z * p.condition_size + c * c + c;
    n += c * p.input_size + static_cast<double>(p.dilations.size()) * perLayer + head * c + (p.head_bias ? head : 0);
  }
  return n;
}

// used must be below weights.size(), since weights[used] is read. With weights {0.5, 0.2, 0.5} and
// used = 2 the search stops at index 0, so the message reports 1.
[[noreturn]] void throwMismatch(const std::vector<float>& weights, std::size_t used) {
  // The reference reports the first position holding the first unused value.
  const auto first = std::find(weights.begin(), weights.end(), weights[used]);
  throw std::runtime_error("Weight mismatch: assigned " + std::to_string(first - weights.begin() + 1) +
                           " weights, but " + std::to_string(weights.size()) + " were provided.");
}

void take(detail::WeightReader& w, std::vector<float>& dst, std::size_t n) {
  dst.resize(n);
  for (auto& x : dst) x = w.next();
}

}  // namespace

WaveNet::WaveNet(const std::vector<LayerArrayParams>& arrays, const std::vector<float>& weights,
                 double expected_sample_rate)
    : DSP(expected_sample_rate),
      mGate(activations::Activation::get_activation("Sigmoid")),
      mFastTanh(activations::Activation::get_activation("Fasttanh")),
      mOnes(kMaxChunk, 1.0f) {
  const double needed = weightCount(arrays);
  detail::requireWeights(weights, needed, "WaveNet");
  if (static_cast<double>(weights.size()) != needed) throwMismatch(weights, static_cast<std::size_t>(needed));

  detail::WeightReader w(weights);
  constexpr std::size_t chunk = kMaxChunk;
  mArrays.resize(arrays.size());
  for (std::size_t ai = 0; ai < arrays.size(); ++ai) {
    LayerArray& A = mArrays[ai];
    A.p = arrays[ai];
    const std::size_t c = static_cast<std::size_t>(A.p.channels), k = static_cast<std::size_t>(A.p.kernel_size);
    const std::size_t head = static_cast<std::size_t>(A.p.head_size);
    A.z = A.p.gated ? 2 * A.p.channels : A.p.channels;
    const std::size_t z = static_cast<std::size_t>(A.z);
    take(w, A.rechannel, c * static_cast<std::size_t>(A.p.input_size));
    A.layers.resize(A.p.dilations.size());
    for (std::size_t li = 0; li < A.layers.size(); ++li) {
      Layer& L = A.layers[li];
      L.dilation = A.p.dilations[li];
      // A row holds k * c tap weights, then the bias, then the weight of the raw input. With c = 2
      // and k = 3 that is 8 columns, with the bias in column 6.
      const std::size_t lda = k * c + 2;
      L.conv.assign(z * lda, 0.0f);
      // The weight list runs fastest over taps, but rows are stored tap by tap to match convRows
      // in processChunk. For c = 2 and k = 3, output 1, input 1, tap 2 lands at 1 * 8 + 2 * 2 + 1
      // = 13.
      for (std::size_t o = 0; o < z; ++o)
        for (std::size_t i = 0; i < c; ++i)
          for (std::size_t tap = 0; tap < k; ++tap) L.conv[o * lda + tap * c + i] = w.next();
      for (std::size_t o = 0; o < z; ++o) L.conv[o * lda + k * c] = w.next();
      for (std::size_t o = 0; o < z; ++o) L.conv[o * lda + k * c + 1] = w.next();
      L.mix.assign(c * (c + 1), 0.0f);
      for (std::size_t o = 0; o < c; ++o)
        for (std::size_t i = 0; i < c; ++i) L.mix[o * (c + 1) + i] = w.next();
      for (std::size_t o = 0; o < c; ++o) L.mix[o * (c + 1) + c] = w.next();
      // How far back the oldest tap reaches, and so the history the ring buffer must keep: 8
      // samples for dilation 4 and kernel size 3. mPrewarm starts at 1 and adds these up, so
      // dilations 1, 2 and 4 with kernel size 3 give 1 + 2 + 4 + 8 = 15.
      const int lookback = L.dilation * (A.p.kernel_size - 1);
      L.input.init(A.p.channels, lookback, std::max(4 * kMaxChunk, 2 * lookback));
      L.convRows.resize(lda);
      mPrewarm += lookback;
    }
    const std::size_t hc = c + (A.p.head_bias ? 1 : 0);
    A.head.assign(head * hc, 0.0f);
    for (std::size_t o = 0; o < head; ++o)
      for (std::size_t i = 0; i < c; ++i) A.head[o * hc + i] = w.next();
    if (A.p.head_bias)
      for (std::size_t o = 0; o < head; ++o) A.head[o * hc + c] = w.next();
    A.zbuf.assign(z * chunk, 0.0f);
    A.out.assign(c * chunk, 0.0f);
    A.headOut.assign(head * chunk, 0.0f);
  }
  mHeadScale = w.next();

  // Fixed row pointers; only the conv taps and the first input move per chunk.
  for (std::size_t ai = 0; ai < mArrays.size(); ++ai) {
    LayerArray& A = mArrays[ai];
    const std::size_t c = static_cast<std::size_t>(A.p.channels);
    if (ai == 0) {
      A.skip.assign(c * chunk, 0.0f);
      A.skipSum = A.skip.data();
      A.inRows.assign(1, nullptr);
    } else {
      LayerArray& prev = mArrays[ai - 1];
      // Skips are added straight onto the previous array's head output, without a copy. This needs
      // as many channels here as the previous head_size, which Factory enforces.
      A.skipSum = prev.headOut.data();
      for (std::size_t i = 0; i < prev.out.size() / chunk; ++i) A.inRows.push_back(prev.out.data() + i * chunk);
    }
    for (std::size_t i = 0; i < c; ++i) A.mixRows.push_back(A.zbuf.data() + i * chunk);
    A.mixRows.push_back(mOnes.data());
    for (std::size_t i = 0; i < c; ++i) A.headRows.push_back(A.skipSum + i * chunk);
    if (A.p.head_bias) A.headRows.push_back(mOnes.data());
  }
}

// n must not exceed kMaxChunk, the row length of the work buffers. Arrays run in order because
// each one reads the previous array's out and headOut.
void WaveNet::processChunk(const float* input, float* output, int n) {
  const auto& kn = kernels::active();
  constexpr std::ptrdiff_t chunk = kMaxChunk;
  for (std::size_t ai = 0; ai < mArrays.size(); ++ai) {
    LayerArray& A = mArrays[ai];
    const int c = A.p.channels, k = A.p.kernel_size;
    // The fused levels apply the fast tanh and the skip sum in the conv pass
    // and run the 1x1 over each group of frames right after it.
    const bool tanhSkip = kn.tanhSkipMix != nullptr && !A.p.gated && A.p.activation == mFastTanh;
    if (ai == 0) {
      A.inRows[0] = input;
      // Later arrays start from a head output computed in this same chunk; the first has none, so
      // the sum left from the last chunk must be cleared.
      for (int i = 0; i < c; ++i) std::fill_n(A.skipSum + i * chunk, n, 0.0f);
    }
    RingBuffer& first = A.layers[0].input;
    first.prepare(n);
    kn.dense({A.rechannel.data(), c, A.p.input_size, A.p.input_size, A.inRows.data(), first.now(0), first.stride(), n});
    for (std::size_t li = 0; li < A.layers.size(); ++li) {
      Layer& L = A.layers[li];
      std::size_t j = 0;
      // Taps step back from the current frame by whole dilations: with dilation 2 and k = 3 they
      // start at -4, -2 and 0. The pointers are rebuilt for each chunk because the position in the
      // ring buffer moves.
      for (int tap = 0; tap < k; ++tap)
        for (int i = 0; i < c; ++i) L.convRows[j++] = L.input.now(i) - L.dilation * (k - 1 - tap);
      L.convRows[j++] = mOnes.data();
      L.convRows[j++] = input;
      const int lda = static_cast<int>(j);
      // Each tap's product in turn, then the bias, then the mixed-in input.
      kernels::Dense conv{L.conv.data(), A.z, lda, lda, L.convRows.data(), A.zbuf.data(), chunk, n, k, c};
      conv.onesCol = k * c;
      float* next = A.out.data();
      std::ptrdiff_t nextStride = chunk;
      if (li + 1 < A.layers.size()) {
        RingBuffer& nb = A.layers[li + 1].input;
        nb.prepare(n);
        next = nb.now(0);
        nextStride = nb.stride();
      }
      // r + (1x1 product + bias)
      const kernels::Dense mix{L.mix.data(), c, c + 1, c + 1, A.mixRows.data(), next, nextStride, n, 0, 0,
                               L.input.now(0), L.input.stride(), c};
      if (tanhSkip) {
        kn.tanhSkipMix(conv, A.skipSum, chunk, mix);
      } else {
        // The activation and skipSum work on the rows this fills, and the 1x1 reads them after
        // that. When gated with c = 2, rows 0 and 1 take the array's own activation and rows 2 and
        // 3 the sigmoid.
        kn.dense(conv);
        for (int i = 0; i < c; ++i) {
          float* v = A.zbuf.data() + i * chunk;
          A.p.activation->apply(v, n);
          float* g = nullptr;
          if (A.p.gated) {
            g = v + c * chunk;
            mGate->apply(g, n);
          }
          kn.skipSum(v, g, A.skipSum + i * chunk, n);
        }
        kn.dense(mix);
      }
      // Must come after the 1x1, as both the conv taps and the residual term are read relative to
      // the current position.
      L.input.advance(n);
    }
    const int hc = static_cast<int>(A.headRows.size());
    kn.dense({A.head.data(), A.p.head_size, hc, hc, A.headRows.data(), A.headOut.data(), chunk, n, 0, 0, nullptr, 0,
              A.p.head_bias ? c : -1});
  }
  const float* y = mArrays.back().headOut.data();
  for (int t = 0; t < n; ++t) output[t] = mHeadScale * y[t];
}

std::unique_ptr<DSP> Factory(const nlohmann::json& config, const std::vector<float>& weights,
                             double expected_sample_rate) {
  if (!config.is_object()) throw std::runtime_error("WaveNet config must be an object");
  if (config.contains("head") && !config["head"].is_null()) throw std::runtime_error("Head not implemented!");
  if (!config.contains("head_scale") || !config["head_scale"].is_number())
    throw std::runtime_error("WaveNet config is missing \"head_scale\"");
  if (!config.contains("layers") || !config["layers"].is_array() || config["layers"].empty())
    throw std::runtime_error("WaveNet config \"layers\" must be a non-empty list");

  std::vector<LayerArrayParams> arrays;
  long long lookback = 0;
  for (const auto& layer : config["layers"]) {
    const std::string where = "WaveNet layer array " + std::to_string(arrays.size());
    LayerArrayParams p;
    p.input_size = detail::configInt(layer, "input_size", where, 1);
    p.condition_size = detail::configInt(layer, "condition_size", where, 1);
    p.head_size = detail::configInt(layer, "head_size", where, 1);
    p.channels = detail::configInt(layer, "channels", where, 1);
    p.kernel_size = detail::configInt(layer, "kernel_size", where, 1);
    p.dilations = detail::configInts(layer, "dilations", where, 1);
    p.activation = detail::configActivation(layer, "activation", where);
    p.gated = detail::configBool(layer, "gated", where);
    p.head_bias = detail::configBool(layer, "head_bias", where);
    if (!arrays.empty() && p.channels != arrays.back().head_size)
      throw std::runtime_error("channels of layer " + std::to_string(arrays.size()) + " (" +
                               std::to_string(p.channels) + ") doesn't match head_size of preceding layer (" +
                               std::to_string(arrays.back().head_size) + "!\n");
    const int expectedInput = arrays.empty() ? 1 : arrays.back().channels;
    if (p.input_size != expectedInput)
      throw std::runtime_error(where + ": input_size must be " + std::to_string(expectedInput));
    // A conv row has a single column for the raw input, so a wider condition would not fit.
    if (p.condition_size != 1) throw std::runtime_error(where + ": condition_size must be 1");
    // The total runs across the arrays, in long long so that a product of two ints cannot overflow
    // before the test. Kernel size 3 with dilations 1, 2, 4 and 8 adds 2 + 4 + 8 + 16 = 30.
    for (int d : p.dilations) {
      lookback += static_cast<long long>(d) * (p.kernel_size - 1);
      if (lookback > detail::kMaxLookback) throw std::runtime_error(where + ": dilations are too large");
    }
    arrays.push_back(std::move(p));
  }
  if (arrays.back().head_size != 1) throw std::runtime_error("WaveNet: the last layer array's head_size must be 1");
  return std::make_unique<WaveNet>(arrays, weights, expected_sample_rate);
}

}  // namespace nam::wavenet
