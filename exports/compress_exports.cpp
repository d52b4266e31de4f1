// Exports of the compression tools. The caller owns every buffer; nothing is
// written to dst unless the call succeeds.
#include <cstring>
#include <vector>

#include "compress/RKCompress.h"
#include "tonelink.h"

namespace {

// dst comes without a capacity, so the caller must have made it large enough for the whole result.
// The empty test keeps a possibly null data() away from memcpy.
int copyOut(const std::vector<uint8_t>& result, void* dst) {
  if (!result.empty()) std::memcpy(dst, result.data(), result.size());
  return static_cast<int>(result.size());
}

}  // namespace

extern "C" {

// Empty input is accepted here, even with a null src. A negative length is refused before the cast
// to size_t would turn it into a huge one.
TL_API int toolStartCompress(const char* src, int srcLen, void* dst) {
  if (srcLen < 0 || dst == nullptr || (src == nullptr && srcLen > 0)) return -1;
  try {
    std::vector<uint8_t> result;
    if (!tonelink::compress::compressBlock(reinterpret_cast<const uint8_t*>(src), static_cast<std::size_t>(srcLen),
                                           result))
      return -1;
    return copyOut(result, dst);
  } catch (...) {
    return -1;
  }
}

// Unlike compression, this refuses a length of 0. The result is built in a local vector first, so
// a failure midway leaves dst untouched.
TL_API int toolStartDecompress(const char* src, int srcLen, void* dst) {
  if (srcLen <= 0 || src == nullptr || dst == nullptr) return -1;
  try {
    std::vector<uint8_t> result;
    if (!tonelink::compress::decompressBlock(reinterpret_cast<const uint8_t*>(src),
                                             static_cast<std::size_t>(srcLen), result))
      return -1;
    return copyOut(result, dst);
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
