// Loading ".nam" model files (JSON, versions 0.5.x) and building models.
#pragma once

#include <nlohmann/json.hpp>

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "nam/dsp.h"

namespace nam {

/// A model file's contents, as read from disk.
struct dspData {
  std::string version;
  std::string architecture;
  nlohmann::json config;
  nlohmann::json metadata;      ///< null when the file has none
  std::vector<float> weights;   ///< each number rounded to float
  double expected_sample_rate;  ///< the file's sample_rate, or -1.0 when absent
  bool sample_rate_given = false;  ///< whether the file has "sample_rate" (it may itself be -1)
};

/// Deepest nesting of arrays and objects a model file may have. Real files
/// use about five levels.
constexpr int kMaxJsonDepth = 64;

/// Parses model-file JSON, throwing std::runtime_error for text nested deeper
/// than kMaxJsonDepth (values that deep overflow the stack when copied) and
/// nlohmann::json::parse_error for text that is not JSON.
nlohmann::json parseModelJson(std::istream& in);

/// Accepts exactly major 0, minor 5 (any patch, parsed like std::stoi).
/// Throws std::invalid_argument ("Invalid version string: V", "Negative
/// version component: V"), std::out_of_range ("Version string out of range: V")
/// or std::runtime_error ("Model config is an unsupported version V. ...").
void verify_config_version(const std::string& version);

/// Loads, builds and prewarms (4096-sample blocks) the model at path (UTF-8).
/// A UTF-8 string rather than std::filesystem::path: the library's macOS
/// deployment target (10.14) predates std::filesystem there.
///
/// Errors, in the order checked: a missing file throws std::runtime_error
/// "Config file doesn't exist!\n"; text that is not JSON throws
/// nlohmann::json::parse_error, text nested too deep std::runtime_error; a
/// bad or unsupported version throws as
/// verify_config_version does (a missing one: nlohmann::json::type_error);
/// no "weights" throws std::runtime_error "Corrupted model file is missing
/// weights."; wrong member types throw nlohmann::json::type_error; a weight
/// that is not finite as a float throws std::runtime_error; then
/// everything get_dsp(dspData&) throws.
std::unique_ptr<DSP> get_dsp(const std::string& path);
/// Reads and checks the model file at path without building a model: the
/// contents get_dsp(dspData&) builds from, any number of times. Throws what
/// get_dsp(path) throws before it builds.
dspData readModelFile(const std::string& path);
/// As above, and copies the file's contents into out.
std::unique_ptr<DSP> get_dsp(const std::string& path, dspData& out);

/// Builds and prewarms a model. Throws std::runtime_error "Factory not found
/// for name: X" for an unknown architecture, and std::runtime_error for bad
/// configs, unknown activations and wrong weight counts.
std::unique_ptr<DSP> get_dsp(dspData& data);

}  // namespace nam
