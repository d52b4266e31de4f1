// Activation functions, looked up by name through a process-wide registry.
//
// The fast-tanh switch is process-wide as well: enable_fast_tanh() makes the
// registry's "Tanh" entry the "Fasttanh" object, which affects WaveNet and
// ConvNet models built afterwards (they look their activation up once), and
// sets using_fast_tanh, which LSTM models read on every block. Flip it before
// loading models, from one thread.
#pragma once

#include <string>
#include <unordered_map>

namespace nam::activations {

/// Rational approximation of tanh, evaluated in float in exactly this order
/// (no reassociation, no FMA). Exceeds 1 for |x| above about 8.56.
inline float fast_tanh(const float x) {
  const float ax = x < 0 ? -x : x;
  const float x2 = x * x;
  const float num =
      x * (2.45550750702956f + 2.45550750702956f * ax + (0.893229853513558f + 0.821226666969744f * ax) * x2);
  const float inner = x + 0.814642734961073f * x * ax;
  return num / (2.44506634652299f + (2.44506634652299f + x2) * (inner < 0 ? -inner : inner));
}

inline float fast_sigmoid(const float x) { return 0.5f * (fast_tanh(0.5f * x) + 1.0f); }

class Activation {
 public:
  Activation() = default;
  Activation(const Activation&) = delete;
  Activation& operator=(const Activation&) = delete;
  virtual ~Activation() = default;

  /// Applies the function in place to size consecutive values.
  virtual void apply(float* data, long size) const = 0;

  /// The registry entry for name (exact, case-sensitive), or nullptr.
  static Activation* get_activation(const std::string& name);
  static void enable_fast_tanh();
  static void disable_fast_tanh();

  static bool using_fast_tanh;
  /// "Tanh", "Fasttanh", "Hardtanh", "ReLU", "LeakyReLU", "Sigmoid".
  static std::unordered_map<std::string, Activation*> _activations;
};

}  // namespace nam::activations
