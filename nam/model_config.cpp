/*
 * Turns entries of a JSON config into checked C++ values, and rejects bad ones with a
 * std::runtime_error. Readers look the key up through member, then test the JSON type before
 * converting, so the library's own conversions and exceptions don't decide what is accepted.
 * Single integers and list elements share toInt, so both obey the same limits.
 */
#include "nam/model_config.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace nam::detail {
namespace {

// Returns a reference into config, so the result must not outlive it.
const nlohmann::json& member(const nlohmann::json& config, const std::string& key, const std::string& where) {
  if (!config.is_object()) throw std::runtime_error(where + " config must be an object");
  const auto it = config.find(key);
  if (it == config.end()) throw std::runtime_error(where + " config is missing \"" + key + "\"");
  return *it;
}

int toInt(const nlohmann::json& v, const std::string& key, const std::string& where, int minimum) {
  if (v.is_number()) {
    const double d = v.get<double>();
    // Going through double lets 16.0 pass as 16, while 16.5 and 3e9 fail. The range test must come
    // before the cast, which is undefined for values outside int.
    if (d == std::floor(d) && d >= minimum && d <= std::numeric_limits<int>::max()) return static_cast<int>(d);
  }
  throw std::runtime_error(where + " config \"" + key + "\" must be an integer >= " + std::to_string(minimum) +
                           ", got " + v.dump());
}

}  // namespace

int configInt(const nlohmann::json& config, const std::string& key, const std::string& where, int minimum) {
  return toInt(member(config, key, where), key, where, minimum);
}

bool configBool(const nlohmann::json& config, const std::string& key, const std::string& where) {
  const auto& v = member(config, key, where);
  if (!v.is_boolean()) throw std::runtime_error(where + " config \"" + key + "\" must be true or false");
  return v.get<bool>();
}

std::string configString(const nlohmann::json& config, const std::string& key, const std::string& where) {
  const auto& v = member(config, key, where);
  if (!v.is_string()) throw std::runtime_error(where + " config \"" + key + "\" must be a string");
  return v.get<std::string>();
}

std::vector<int> configInts(const nlohmann::json& config, const std::string& key, const std::string& where,
                            int minimum) {
  const auto& v = member(config, key, where);
  if (!v.is_array() || v.empty()) throw std::runtime_error(where + " config \"" + key + "\" must be a non-empty list");
  std::vector<int> out;
  // One bad element rejects the whole list, and the message quotes that element.
  for (const auto& e : v) out.push_back(toInt(e, key, where, minimum));
  return out;
}

const activations::Activation* configActivation(const nlohmann::json& config, const std::string& key,
                                                const std::string& where) {
  const std::string name = configString(config, key, where);
  const auto* a = activations::Activation::get_activation(name);
  if (a == nullptr) throw std::runtime_error(where + ": unknown activation \"" + name + "\"");
  return a;
}

void requireWeights(const std::vector<float>& weights, double needed, const std::string& architecture) {
  // A surplus passes. In the message, the cap keeps the cast defined: unsigned long long ends near
  // 1.8e19, and needed may be far larger.
  if (static_cast<double>(weights.size()) < needed)
    throw std::runtime_error(architecture + " model has too few weights: its config needs " +
                             std::to_string(static_cast<unsigned long long>(std::min(needed, 1e19))) +
                             ", the file has " + std::to_string(weights.size()));
}

}  // namespace nam::detail
