#include "nam/get_dsp.h"

#include <cmath>
#include <fstream>
#ifdef _WIN32
#include <filesystem>
#else
#include <sys/stat.h>
#endif
#include <optional>
#include <stdexcept>
#include <string_view>

#include "nam/convnet.h"
#include "nam/linear.h"
#include "nam/lstm.h"
#include "nam/wavenet.h"

namespace nam {

namespace {

using Factory = std::unique_ptr<DSP> (*)(const nlohmann::json& config, const std::vector<float>& weights,
                                         double expected_sample_rate);

// Every architecture the kit builds, by its exact name in the file.
struct Architecture {
  std::string_view name;
  Factory build;
};
constexpr Architecture kArchitectures[] = {
    {"WaveNet", &wavenet::Factory},
    {"LSTM", &lstm::Factory},
    {"ConvNet", &convnet::Factory},
    {"Linear", &linear::Factory},
};

int versionPart(const std::string& part, const std::string& version) {
  try {
    return std::stoi(part);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("Invalid version string: " + version);
  } catch (const std::out_of_range&) {
    throw std::out_of_range("Version string out of range: " + version);
  }
}

// Opens the file at a UTF-8 path. Windows needs the wide path (a narrow one is
// read in the ANSI code page); elsewhere the bytes are the path, and
// std::filesystem stays out because macOS has it only from 10.15.
bool openModelFile(const std::string& path, std::ifstream& in) {
#ifdef _WIN32
  const auto p = std::filesystem::u8path(path);
  if (!std::filesystem::exists(p)) return false;
  in.open(p, std::ios::binary);
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  in.open(path, std::ios::binary);
#endif
  return true;
}

}  // namespace

nlohmann::json parseModelJson(std::istream& in) {
  // The parser itself keeps its own stack, but copying and printing a value
  // recurse once per level: a few hundred thousand levels overflow the
  // thread's stack. Refused while parsing, before anything is built.
  const nlohmann::json::parser_callback_t bound = [](int depth, nlohmann::json::parse_event_t event,
                                                     nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth)
      throw std::runtime_error("Model file nests deeper than " + std::to_string(kMaxJsonDepth) +
                               " levels; no model file needs that many.");
    return true;
  };
  return nlohmann::json::parse(in, bound);
}

void verify_config_version(const std::string& version) {
  const auto dot1 = version.find('.');
  const auto dot2 = dot1 == std::string::npos ? std::string::npos : version.find('.', dot1 + 1);
  const std::string major = version.substr(0, dot1);
  const std::string minor = dot1 == std::string::npos ? "" : version.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string patch = dot2 == std::string::npos ? "" : version.substr(dot2 + 1);
  const int parts[] = {versionPart(major, version), versionPart(minor, version), versionPart(patch, version)};
  for (int p : parts)
    if (p < 0) throw std::invalid_argument("Negative version component: " + version);
  if (parts[0] != 0 || parts[1] != 5)
    throw std::runtime_error("Model config is an unsupported version " + version +
                             ". Try either converting the model to a more recent version, or update your version "
                             "of the NAM plugin.");
}

std::unique_ptr<DSP> get_dsp(const std::string& path) {
  dspData unused;
  return get_dsp(path, unused);
}

std::unique_ptr<DSP> get_dsp(const std::string& path, dspData& out) {
  out = readModelFile(path);
  dspData copy = out;
  return get_dsp(copy);
}

dspData readModelFile(const std::string& path) {
  dspData out;
  std::ifstream in;
  if (!openModelFile(path, in)) throw std::runtime_error("Config file doesn't exist!\n");
  const nlohmann::json j = parseModelJson(in);

  // A missing member reads as null, so a missing version is a type error.
  const auto member = [&j](const char* key) {
    return j.is_object() && j.contains(key) ? j.at(key) : nlohmann::json();
  };
  const std::string version = member("version").get<std::string>();
  verify_config_version(version);
  if (!j.is_object() || !j.contains("weights")) throw std::runtime_error("Corrupted model file is missing weights.");

  out.version = version;
  out.architecture = member("architecture").get<std::string>();
  out.config = member("config");
  out.metadata = member("metadata");
  out.weights = j.at("weights").get<std::vector<float>>();
  // 1e39 and the like round to infinity as floats; a model with such a weight
  // renders nothing but NaN and infinity.
  for (std::size_t i = 0; i < out.weights.size(); ++i)
    if (!std::isfinite(out.weights[i]))
      throw std::runtime_error("Model weight " + std::to_string(i) + " (" + j.at("weights").at(i).dump() +
                               ") is not a finite float.");
  out.sample_rate_given = j.contains("sample_rate");
  out.expected_sample_rate = out.sample_rate_given ? j.at("sample_rate").get<double>() : -1.0;
  return out;
}

std::unique_ptr<DSP> get_dsp(dspData& data) {
  verify_config_version(data.version);
  // Metadata is read before the architecture is looked up, as the reference does.
  std::optional<double> levels[3];
  const char* const keys[3] = {"loudness", "input_level_dbu", "output_level_dbu"};
  if (data.metadata.is_object())
    for (int i = 0; i < 3; ++i) {
      const auto it = data.metadata.find(keys[i]);
      if (it != data.metadata.end() && !it->is_null()) levels[i] = it->get<double>();
    }

  Factory build = nullptr;
  for (const auto& a : kArchitectures)
    if (a.name == data.architecture) build = a.build;
  if (build == nullptr) throw std::runtime_error("Factory not found for name: " + data.architecture);

  std::unique_ptr<DSP> dsp = build(data.config, data.weights, data.expected_sample_rate);
  if (levels[0]) dsp->SetLoudness(*levels[0]);
  if (levels[1]) dsp->SetInputLevel(*levels[1]);
  if (levels[2]) dsp->SetOutputLevel(*levels[2]);
  dsp->prewarm();
  return dsp;
}

}  // namespace nam
