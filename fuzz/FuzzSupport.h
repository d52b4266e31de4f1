// Shared by the fuzz targets and the seed generator: a private home for the
// library's cache folder and log, scratch files for readers that take paths,
// a byte reader for structured inputs, and the device-link input encoding.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tonelink::fuzz {

using Bytes = std::vector<uint8_t>;

/// Points HOME and the cache folder at a fresh folder of this process, so
/// runs never touch the user's cache or log; returns that folder.
inline const std::filesystem::path& scratchDir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("tonelink-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d / "cache");
    setenv("HOME", d.c_str(), 1);
    setenv("XDG_CACHE_HOME", (d / "cache").c_str(), 1);
    return d;
  }();
  return dir;
}

/// Writes bytes to a file in the scratch folder and returns its path.
inline std::filesystem::path writeScratch(const std::string& name, const uint8_t* data, std::size_t size) {
  auto path = scratchDir() / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
  return path;
}

/// Consumes a fuzz input front to back; reads past the end give zeros.
class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  /// Up to n bytes (fewer at the end).
  Bytes take(std::size_t n) {
    n = std::min(n, left());
    Bytes b(p_, p_ + n);
    p_ += n;
    return b;
  }
  Bytes rest() { return take(left()); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

/// Device-link inputs are a list of operations, each an opcode byte and its operands.
enum DeviceOp : uint8_t {
  kRawMessage = 0,    // len, bytes: delivered as one MIDI message
  kFrame = 1,         // total, index, len, payload: a well-formed nibble frame
  kTicks = 2,         // n: n*8 queue ticks
  kSend = 3,          // address, command, len, payload: the host queues a command
  kCompress = 4,      // flags: 1 compression on, 2 connection status -1 (so it applies)
  kFirmwareTicks = 5, // n: n firmware ticks
  kStartUpdate = 6,   // starts writing the target's built-in small image
  kOpCount = 7,
};

}  // namespace tonelink::fuzz
