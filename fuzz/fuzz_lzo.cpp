// LZO1X-1 blocks through the decompression export: any bytes must give a
// bounded result or -1; a block it accepts must survive a round trip.
#include <cstring>
#include <vector>

#include "compress/RKCompress.h"
#include "tonelink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(INT32_MAX)) return 0;
  constexpr size_t limit = tonelink::compress::kResultLimit;
  std::vector<uint8_t> out(limit);
  const int n = toolStartDecompress(reinterpret_cast<const char*>(data), static_cast<int>(size), out.data());
  if (n < -1 || n > static_cast<int>(limit)) __builtin_trap();
  if (n <= 0) return 0;
  std::vector<uint8_t> packed(tonelink::compress::worstCaseSize(limit));
  const int c = toolStartCompress(reinterpret_cast<const char*>(out.data()), n, packed.data());
  if (c <= 0) return 0;  // may exceed the result limit
  std::vector<uint8_t> again(limit);
  if (toolStartDecompress(reinterpret_cast<const char*>(packed.data()), c, again.data()) != n ||
      std::memcmp(again.data(), out.data(), static_cast<size_t>(n)) != 0)
    __builtin_trap();
  return 0;
}
