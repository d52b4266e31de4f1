// The deterministic noise source of the project's generated signals: integer
// state (xorshift), so the material is the same on every platform.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tonelink::clone {

class Noise {
 public:
  explicit Noise(uint32_t seed) : s_(seed ? seed : 1) {}
  double next() {  // uniform in [-1, 1)
    s_ ^= s_ << 13;
    s_ ^= s_ >> 17;
    s_ ^= s_ << 5;
    return static_cast<double>(s_) / 2147483648.0 - 1.0;
  }
  double between(double lo, double hi) { return lo + (hi - lo) * 0.5 * (next() + 1.0); }
  int below(int n) { return std::min(n - 1, static_cast<int>(0.5 * (next() + 1.0) * n)); }

 private:
  uint32_t s_;
};

}  // namespace tonelink::clone
