// Small helpers shared by the test programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace tonelink::test {

/// Work to do after every test has run, before the program exits (latest first).
inline std::vector<std::function<void()>>& testExitHooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}
inline void atTestExit(std::function<void()> hook) { testExitHooks().push_back(std::move(hook)); }

/// The per-run folder that HOME points at (see TestMain.cpp).
inline std::filesystem::path testHome() {
  const char* d = std::getenv("TONELINK_TEST_HOME");
  return d != nullptr ? std::filesystem::path(d) : std::filesystem::temp_directory_path();
}

inline std::vector<uint8_t> readBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A path as UTF-8 text (what the library's path arguments take on every platform).
inline std::string utf8(const std::filesystem::path& p) {
  const auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

/// Deterministic pseudo-random bytes (xorshift), for fixtures built in code.
inline std::vector<uint8_t> noiseBytes(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed ? seed : 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

}  // namespace tonelink::test
