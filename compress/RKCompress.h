// LZO1X-1 blocks: raw LZO streams with no header, length or checksum, ending
// with LZO's end marker 0x11 0x00 0x00. Results are bounded to 50000 bytes.
// Thread-safe: compressions share one work area under a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tonelink::compress {

/// Largest result either direction produces.
constexpr std::size_t kResultLimit = 50000;

/// Largest LZO1X-1 output for n input bytes.
constexpr std::size_t worstCaseSize(std::size_t n) { return n + n / 16 + 64 + 3; }

/// Compresses size bytes; false (out untouched) when the block would exceed kResultLimit.
bool compressBlock(const uint8_t* data, std::size_t size, std::vector<uint8_t>& out);

/// Decompresses a whole block into at most limit bytes; false (out untouched)
/// for a malformed or truncated block, unconsumed input, or a longer result.
bool decompressBlock(const uint8_t* data, std::size_t size, std::vector<uint8_t>& out,
                     std::size_t limit = kResultLimit);

}  // namespace tonelink::compress
