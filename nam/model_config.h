// Reading architecture configs and weight lists safely. Internal to nam/.
//
// The reference renderer reads past the end of the weights, or crashes, on
// configs with missing keys or too few weights; these helpers turn every such
// case into a std::runtime_error naming the architecture and the problem.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "nam/activations.h"

namespace nam::detail {

/// config[key] as an integer >= minimum.
int configInt(const nlohmann::json& config, const std::string& key, const std::string& where, int minimum);
bool configBool(const nlohmann::json& config, const std::string& key, const std::string& where);
std::string configString(const nlohmann::json& config, const std::string& key, const std::string& where);
/// A non-empty list of integers, each >= minimum.
std::vector<int> configInts(const nlohmann::json& config, const std::string& key, const std::string& where,
                            int minimum);
/// The registry entry for the activation named by config[key]; throws when
/// the name is unknown (the reference would crash at the first sample).
const activations::Activation* configActivation(const nlohmann::json& config, const std::string& key,
                                                const std::string& where);

/// Throws unless weights has at least needed entries. Counts are doubles so
/// that absurd configs cannot overflow them.
void requireWeights(const std::vector<float>& weights, double needed, const std::string& architecture);

/// Hands out the weight list front to back, in file order.
class WeightReader {
 public:
  explicit WeightReader(const std::vector<float>& weights) : mWeights(weights) {}
  float next() { return mWeights.at(mPos++); }
  std::size_t used() const { return mPos; }

 private:
  const std::vector<float>& mWeights;
  std::size_t mPos = 0;
};

/// Upper bound on a model's total history (samples), so silly dilations fail
/// cleanly instead of exhausting memory.
constexpr long long kMaxLookback = 1LL << 22;

}  // namespace nam::detail
