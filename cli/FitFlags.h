// The conversion flags that convert and fit share: which fit, and the
// matched fit's step cap, declared once and handed to the library as one
// options value.
#pragma once

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string>

#include "clone/convert/RKNamConvert.h"

namespace tonelink::cli {

struct FitFlags {
  std::string fit = "matched";
  int maxSteps = 0;  // 0: the matched fit's own limit

  clone::FitMode mode() const { return fit == "exact" ? clone::FitMode::DeviceExact : clone::FitMode::Matched; }
  clone::ConversionOptions conversion() const { return {mode(), std::max(0, maxSteps)}; }
};

/// Adds --fit and --max-steps to command.
inline void addFitFlags(CLI::App* command, FitFlags& flags) {
  command->add_option("--fit", flags.fit, "the device's own fit, or the matched one that starts from it")
      ->capture_default_str()
      ->check(CLI::IsMember({"matched", "exact"}));
  command->add_option("--max-steps", flags.maxSteps, "cap the matched fit's steps")->option_text("N")->check(CLI::Range(1, 999));
}

}  // namespace tonelink::cli
