#include "clone/convert/RKDemoModel.h"

#include "bridge/RKAtomicFile.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace tonelink::clone {
namespace {

constexpr int kChannels = 4;
constexpr int kKernel = 3;
const int kDilations[] = {1, 2, 4, 8, 16, 32};

// Weights in the file's order for one non-gated array with head bias.
std::vector<float> weights() {
  std::vector<float> w;
  const float drive[kChannels] = {1.5f, 3.0f, 6.0f, 12.0f};  // parallel stages from clean to saturated
  const float tone[kKernel] = {0.2f, 0.3f, 0.5f};            // a gentle low-pass, oldest tap first
  for (int c = 0; c < kChannels; ++c) w.push_back(0.5f);     // re-channel of the input
  int layer = 0;
  for (int dilation : kDilations) {
    (void)dilation;
    const float depth = 1.0f / static_cast<float>(layer + 1);
    for (int o = 0; o < kChannels; ++o)  // conv W [out][in][tap]: each channel filters itself
      for (int i = 0; i < kChannels; ++i)
        for (int k = 0; k < kKernel; ++k) w.push_back(o == i ? 0.3f * tone[k] : 0.0f);
    for (int o = 0; o < kChannels; ++o) w.push_back(0.04f * depth);  // bias: a little asymmetry
    for (int o = 0; o < kChannels; ++o) w.push_back(drive[o] * depth);  // the raw input drives each stage
    for (int o = 0; o < kChannels; ++o)
      for (int i = 0; i < kChannels; ++i) w.push_back(o == i ? 0.5f : 0.0f);  // residual mix
    for (int o = 0; o < kChannels; ++o) w.push_back(0.0f);
    ++layer;
  }
  const float head[kChannels] = {0.45f, 0.3f, 0.15f, 0.1f};
  for (float h : head) w.push_back(h);
  w.push_back(0.0f);   // head bias
  w.push_back(0.25f);  // output scale
  return w;
}

}  // namespace

std::string demoModelJson() {
  nlohmann::json layer = {{"input_size", 1},  {"condition_size", 1}, {"head_size", 1},
                          {"channels", kChannels}, {"kernel_size", kKernel},
                          {"dilations", std::vector<int>(std::begin(kDilations), std::end(kDilations))},
                          {"activation", "Tanh"}, {"gated", false},   {"head_bias", true}};
  nlohmann::json model = {
      {"version", "0.5.4"},
      {"architecture", "WaveNet"},
      {"config", {{"layers", nlohmann::json::array({layer})}, {"head", nullptr}, {"head_scale", 0.25}}},
      {"metadata", {{"name", "tonelink demo drive"}, {"modeled_by", "tonelink"}, {"gear_type", "demonstration"}}},
      {"weights", weights()},
      {"sample_rate", 48000}};
  return model.dump();
}

bool writeDemoModel(const juce::File& file, juce::String* reason) {
  const std::string text = demoModelJson();
  return tonelink::bridge::writeWholeFile(file, text.data(), text.size(), reason);
}

}  // namespace tonelink::clone
