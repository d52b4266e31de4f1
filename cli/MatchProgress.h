// The matched fit's progress bar, shared by the commands that fit.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>

namespace tonelink::cli {

// The matched fit's steps on one line of stderr, redrawn at every step.
class MatchProgress {
 public:
  void operator()(int step, int steps, double validationEsr) {
    const std::size_t filled = steps > 0 ? static_cast<std::size_t>(std::clamp(step * 20 / steps, 0, 20)) : 20;
    std::fprintf(stderr, "\rmatched fit [%s%s] step %d/%d, validation ESR %.4g   ", std::string(filled, '#').c_str(),
                 std::string(20 - filled, '.').c_str(), step, steps, validationEsr);
    std::fflush(stderr);
    shown_ = true;
  }
  void finish() {
    if (shown_) std::fprintf(stderr, "\n");
    shown_ = false;
  }

 private:
  bool shown_ = false;
};

}  // namespace tonelink::cli
