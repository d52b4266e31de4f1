#include "compress/RKCompress.h"

#include <lzo/lzo1x.h>

#include <memory>
#include <mutex>

namespace tonelink::compress {
namespace {

// One work area for the life of the process, shared under a lock.
struct WorkArea {
  std::mutex lock;
  std::unique_ptr<lzo_align_t[]> memory{
      new lzo_align_t[(LZO1X_1_MEM_COMPRESS + sizeof(lzo_align_t) - 1) / sizeof(lzo_align_t)]};
};

WorkArea& workArea() {
  static WorkArea area;
  return area;
}

void initLzo() {
  static const int once = lzo_init();  // result not needed: lzo_init only checks the build's ABI
  (void)once;
}

}  // namespace

bool compressBlock(const uint8_t* data, std::size_t size, std::vector<uint8_t>& out) {
  initLzo();
  if (data == nullptr && size != 0) return false;
  static const uint8_t kEmpty = 0;
  std::vector<uint8_t> result(worstCaseSize(size));
  lzo_uint resultSize = result.size();
  {
    WorkArea& area = workArea();
    std::lock_guard<std::mutex> guard(area.lock);
    if (lzo1x_1_compress(size != 0 ? data : &kEmpty, static_cast<lzo_uint>(size), result.data(), &resultSize,
                         area.memory.get()) != LZO_E_OK)
      return false;
  }
  if (resultSize > kResultLimit) return false;
  result.resize(resultSize);
  out = std::move(result);
  return true;
}

bool decompressBlock(const uint8_t* data, std::size_t size, std::vector<uint8_t>& out, std::size_t limit) {
  initLzo();
  if (data == nullptr || size == 0) return false;
  std::vector<uint8_t> result(limit);
  lzo_uint resultSize = limit;
  // The safe decompressor never reads past the input or writes past limit;
  // it reports success only when the stream ends exactly at the last byte.
  if (lzo1x_decompress_safe(data, static_cast<lzo_uint>(size), result.data(), &resultSize, nullptr) != LZO_E_OK)
    return false;
  result.resize(resultSize);
  out = std::move(result);
  return true;
}

}  // namespace tonelink::compress
