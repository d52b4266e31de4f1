/*
 * Holds one shared, stateless object per activation and a name map pointing at them. Callers fetch
 * a pointer with get_activation and apply it in place to a buffer. Switching fast tanh redirects
 * the map's Tanh entry, so pointers fetched earlier keep their old function.
 */
#include "nam/activations.h"

#include <cmath>

#include "nam/kernels.h"

namespace nam::activations {
namespace {

class Tanh final : public Activation {
 public:
  void apply(float* data, long size) const override {
    for (long i = 0; i < size; ++i) data[i] = tanhf(data[i]);
  }
};

class FastTanh final : public Activation {
 public:
  void apply(float* data, long size) const override { kernels::active().fastTanh(data, size); }
};

class HardTanh final : public Activation {
 public:
  void apply(float* data, long size) const override {
    for (long i = 0; i < size; ++i) {
      const float x = data[i];
      // A NaN fails both comparisons and passes through unchanged.
      data[i] = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    }
  }
};

class ReLU final : public Activation {
 public:
  void apply(float* data, long size) const override {
    // A NaN compares false here and becomes 0, whereas LeakyReLU keeps it NaN.
    for (long i = 0; i < size; ++i) data[i] = data[i] > 0.0f ? data[i] : 0.0f;
  }
};

class LeakyReLU final : public Activation {
 public:
  void apply(float* data, long size) const override {
    for (long i = 0; i < size; ++i) data[i] = data[i] > 0.0f ? data[i] : 0.01f * data[i];
  }
};

class Sigmoid final : public Activation {
 public:
  void apply(float* data, long size) const override {
    // For strongly negative input expf overflows to infinity and the quotient becomes 0.
    for (long i = 0; i < size; ++i) data[i] = 1.0f / (1.0f + expf(-data[i]));
  }
};

Tanh gTanh;
FastTanh gFastTanh;
HardTanh gHardTanh;
ReLU gReLU;
LeakyReLU gLeakyReLU;
Sigmoid gSigmoid;
// The exact "Tanh" entry while fast tanh has replaced it.
Activation* gTanhBackup = nullptr;

}  // namespace

bool Activation::using_fast_tanh = false;

std::unordered_map<std::string, Activation*> Activation::_activations = {
    {"Tanh", &gTanh},         {"Fasttanh", &gFastTanh},   {"Hardtanh", &gHardTanh},
    {"ReLU", &gReLU},         {"LeakyReLU", &gLeakyReLU}, {"Sigmoid", &gSigmoid}};

Activation* Activation::get_activation(const std::string& name) {
  // Unlike operator[], find does not insert a null entry for an unknown name.
  const auto it = _activations.find(name);
  return it == _activations.end() ? nullptr : it->second;
}

void Activation::enable_fast_tanh() {
  using_fast_tanh = true;
  // Without this test a second call would save the fast object as the backup, and the exact one
  // could not be restored.
  if (_activations["Tanh"] != _activations["Fasttanh"]) {
    gTanhBackup = _activations["Tanh"];
    _activations["Tanh"] = _activations["Fasttanh"];
  }
}

void Activation::disable_fast_tanh() {
  using_fast_tanh = false;
  // Undoes only a swap made by enable_fast_tanh; with no backup saved, the call just clears the
  // flag.
  if (gTanhBackup != nullptr && _activations["Tanh"] == _activations["Fasttanh"]) {
    _activations["Tanh"] = gTanhBackup;
    gTanhBackup = nullptr;
  }
}

}  // namespace nam::activations
