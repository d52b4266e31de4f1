// Model files and renders for the model kit's tests: synthetic models built
// in code (weight counts from the file format's rules), the reference
// fixtures' location, and the host's block-by-block rendering procedure.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nam/nam.h"

namespace tonelink::test {

/// The shared folder beside the checkout, or an empty path when it is absent.
inline std::filesystem::path namSharedDir() {
  const std::filesystem::path dir = TONELINK_SHARED_DIR;
  return std::filesystem::is_directory(dir) ? dir : std::filesystem::path();
}

/// Raw little-endian float32 samples; fails the test unless the file holds
/// exactly count samples.
inline std::vector<float> readF32(const std::filesystem::path& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "missing fixture " << path;
    return {};
  }
  std::vector<float> v(count + 1);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>((count + 1) * sizeof(float)));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got != count * sizeof(float)) {
    ADD_FAILURE() << "fixture " << path << " holds " << got << " bytes, expected " << count * sizeof(float);
    return {};
  }
  v.resize(count);
  return v;
}

/// Deterministic weights in [-scale, scale).
inline std::vector<float> namWeights(std::size_t n, uint32_t seed, float scale = 0.5f) {
  std::vector<float> w(n);
  uint32_t s = seed;
  for (auto& x : w) {
    s = 1664525u * s + 1013904223u;
    x = (static_cast<float>(s >> 8) / 16777216.0f * 2.0f - 1.0f) * scale;
  }
  return w;
}

inline nlohmann::json wavenetArray(int input, int head, int channels, int kernel, std::vector<int> dilations,
                                   const char* activation, bool gated, bool headBias) {
  return {{"input_size", input}, {"condition_size", 1},   {"head_size", head},      {"channels", channels},
          {"kernel_size", kernel}, {"dilations", dilations}, {"activation", activation}, {"gated", gated},
          {"head_bias", headBias}};
}

inline std::size_t wavenetWeightCount(const nlohmann::json& config) {
  std::size_t n = 1;
  for (const auto& a : config["layers"]) {
    const std::size_t c = a["channels"], z = a["gated"].get<bool>() ? 2 * c : c, head = a["head_size"];
    n += c * a["input_size"].get<std::size_t>() + head * c + (a["head_bias"].get<bool>() ? head : 0);
    n += a["dilations"].size() * (z * c * a["kernel_size"].get<std::size_t>() + 2 * z + c * c + c);
  }
  return n;
}

inline std::size_t convnetWeightCount(const nlohmann::json& config) {
  const std::size_t c = config["channels"];
  std::size_t n = c + 1;
  for (std::size_t i = 0; i < config["dilations"].size(); ++i)
    n += c * (i == 0 ? 1 : c) * 2 + (config["batchnorm"].get<bool>() ? 4 * c + 1 : c);
  return n;
}

inline std::size_t lstmWeightCount(const nlohmann::json& config) {
  const std::size_t h = config["hidden_size"];
  std::size_t n = h + 1;
  for (int l = 0; l < config["num_layers"].get<int>(); ++l) n += 4 * h * ((l == 0 ? 1 : h) + h) + 6 * h;
  return n;
}

/// A small valid model of each architecture, exercising multi-array,
/// gated, batch-normalised and multi-layer paths and long dilations.
inline nam::dspData namModel(const std::string& architecture, uint32_t seed = 7) {
  nam::dspData d;
  d.version = "0.5.4";
  d.architecture = architecture;
  d.expected_sample_rate = 48000.0;
  std::size_t count = 0;
  if (architecture == "WaveNet") {
    d.config = {{"layers",
                 {wavenetArray(1, 3, 4, 3, {1, 700, 3}, "Tanh", true, false),
                  wavenetArray(4, 1, 3, 2, {5, 1300}, "Hardtanh", false, true)}},
                {"head", nullptr},
                {"head_scale", 0.02}};
    count = wavenetWeightCount(d.config);
  } else if (architecture == "ConvNet") {
    d.config = {{"channels", 3}, {"dilations", {1, 2, 900}}, {"batchnorm", true}, {"activation", "Tanh"}};
    count = convnetWeightCount(d.config);
  } else if (architecture == "LSTM") {
    d.config = {{"num_layers", 2}, {"input_size", 1}, {"hidden_size", 5}};
    count = lstmWeightCount(d.config);
  } else if (architecture == "Linear") {
    d.config = {{"receptive_field", 40}, {"bias", true}};
    count = 41;
  }
  d.weights = namWeights(count, seed);
  if (architecture == "ConvNet")  // batch-norm variances must stay positive
    for (auto& w : d.weights) w = w < 0 ? -w : w;
  return d;
}

/// The text of a model file holding d.
inline std::string namFileText(const nam::dspData& d) {
  nlohmann::json j = {{"version", d.version},
                      {"architecture", d.architecture},
                      {"config", d.config},
                      {"weights", d.weights},
                      {"metadata", d.metadata}};
  if (d.expected_sample_rate > 0) j["sample_rate"] = d.expected_sample_rate;
  return j.dump();
}

inline void writeText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

/// The host's procedure: Reset(rate or 48000, 1024), then blocks of the
/// given sizes (cycled), the last one zero-padded; returns input.size() samples.
inline std::vector<float> namRender(nam::DSP& dsp, const std::vector<float>& input, std::vector<int> blocks = {1024}) {
  const double r = dsp.GetExpectedSampleRate();
  dsp.Reset(r > 0 ? r : 48000.0, 1024);
  std::vector<float> in(input), out(input.size());
  std::size_t pos = 0;
  for (std::size_t b = 0; pos < input.size(); ++b) {
    const std::size_t n = static_cast<std::size_t>(blocks[b % blocks.size()]);
    std::vector<float> blockIn(n, 0.0f), blockOut(n);
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(pos), std::min(n, input.size() - pos), blockIn.begin());
    dsp.process(blockIn.data(), blockOut.data(), static_cast<int>(n));
    std::copy_n(blockOut.begin(), std::min(n, input.size() - pos), out.begin() + static_cast<std::ptrdiff_t>(pos));
    pos += n;
  }
  return out;
}

}  // namespace tonelink::test
