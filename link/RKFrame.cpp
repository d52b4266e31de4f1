/*
 * Converts between header fields plus payload and the SysEx bytes that carry them. buildFrame lays
 * out the header, computes the CRC over the rest and optionally splits bytes into nibbles;
 * decodeFrame joins nibble pairs and returns the bytes only if the CRC agrees. Both use one table,
 * computed at compile time.
 */
#include "link/RKFrame.h"

#include <array>

namespace tonelink::frame {
namespace {

constexpr std::array<uint8_t, 256> makeTable() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    auto c = static_cast<uint8_t>(i);
    // Each pass shifts out one bit and folds in the polynomial when that bit was set: 1 reaches
    // 0x80 after seven shifts, and the eighth gives 0x07.
    for (int b = 0; b < 8; ++b) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : (c << 1));
    t[static_cast<std::size_t>(i)] = c;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kCrcTable = makeTable();
static_assert(kCrcTable[1] == 0x07 && kCrcTable[2] == 0x0E && kCrcTable[3] == 0x09);

}  // namespace

const uint8_t* crc8Table() { return kCrcTable.data(); }

uint8_t crc8(const uint8_t* data, std::size_t size) {
  uint8_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) crc = kCrcTable[crc ^ data[i]];
  return crc;
}

std::vector<uint8_t> buildFrame(int total, int index, const uint8_t* data, int length, bool split) {
  const std::size_t n = (length > 0 && data != nullptr) ? static_cast<std::size_t>(length) : 0;
  std::vector<uint8_t> decoded(kHeaderSize + n);
  decoded[1] = static_cast<uint8_t>(total & 0xFF);
  decoded[2] = static_cast<uint8_t>(index & 0xFF);
  decoded[3] = static_cast<uint8_t>(length & 0xFF);
  for (std::size_t i = 0; i < n; ++i) decoded[kHeaderSize + i] = data[i];
  // A leading zero leaves the CRC at 0 because table entry 0 is 0, which is why decodeFrame can
  // start at byte 1.
  decoded[0] = crc8(decoded.data(), decoded.size());  // byte 0 still 0: same as the CRC of bytes 1..

  std::vector<uint8_t> out;
  out.reserve(split ? decoded.size() * 2 + 2 : decoded.size() + 2);
  out.push_back(0xF0);
  for (uint8_t b : decoded) {
    if (split) {
      // High nibble first, as decodeFrame expects: 0x9C goes out as 0x09, 0x0C.
      out.push_back(static_cast<uint8_t>(b >> 4));
      out.push_back(static_cast<uint8_t>(b & 0x0F));
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0xF7);
  return out;
}

std::optional<std::vector<uint8_t>> decodeFrame(const uint8_t* message, std::size_t size) {
  if (message == nullptr || size < 2 || message[0] != 0xF0) return std::nullopt;
  // The size check above keeps this unsigned subtraction from wrapping.
  const std::size_t n = size - 2;
  // An odd count cannot come from a frame builder; zero-filling it would pass
  // the CRC test as an all-zero header, so such messages are dropped.
  if (n < 4 || (n % 2) != 0) return std::nullopt;
  const uint8_t* s = message + 1;
  std::vector<uint8_t> d(n / 2);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>((s[2 * i] << 4) | s[2 * i + 1]);
  if (crc8(d.data() + 1, d.size() - 1) != d[0]) return std::nullopt;
  return d;
}

}  // namespace tonelink::frame

juce::MidiMessage getMidiMessage(int total, int index, uint8_t* data, int length, bool split) {
  const std::vector<uint8_t> bytes = tonelink::frame::buildFrame(total, index, data, length, split);
  return juce::MidiMessage(bytes.data(), static_cast<int>(bytes.size()), 0.0);
}
