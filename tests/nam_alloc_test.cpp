// process() must not allocate once a model has been Reset: it runs on audio
// threads. Every operator new in this program is counted while armed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "nam/kernels.h"
#include "nam/nam.h"
#include "tests/support/NamModels.h"

namespace {

// Replaces the program's global operator new and delete so that heap use can be counted while a
// model renders. The new overloads go through allocate, which adds to gAllocations only while
// gArmed is set, and the delete overloads go through release. The test loads a model, resets it
// and fills its buffers first, then zeroes the count, arms it, renders and disarms, so set-up and
// gtest's own work stay out of the total.
std::atomic<bool> gArmed{false};
std::atomic<long> gAllocations{0};

void* allocate(std::size_t size, std::size_t align) {
  if (gArmed.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be thrown below as bad_alloc; new must return a real
  // pointer even for zero bytes.
  if (size == 0) size = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else {
#ifdef _WIN32
    p = _aligned_malloc(size, align);
#else
    // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes at 64 become
    // (100 + 63) / 64 * 64 = 128.
    p = std::aligned_alloc(align, (size + align - 1) / align * align);
#endif
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Out of line: inlined into operator delete, GCC takes free() here for a
// mismatch with the operator new it can see.
[[gnu::noinline]] void release(void* p, std::size_t align) {
#ifdef _WIN32
  // Must use the same threshold as allocate, since _aligned_malloc memory may not go to free.
  if (align > alignof(std::max_align_t)) return _aligned_free(p);
#endif
  (void)align;
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { release(p, 0); }
void operator delete[](void* p) noexcept { release(p, 0); }
void operator delete(void* p, std::size_t) noexcept { release(p, 0); }
void operator delete[](void* p, std::size_t) noexcept { release(p, 0); }
void operator delete(void* p, std::align_val_t a) noexcept { release(p, static_cast<std::size_t>(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { release(p, static_cast<std::size_t>(a)); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { release(p, static_cast<std::size_t>(a)); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { release(p, static_cast<std::size_t>(a)); }

namespace {

class NamRealtime : public testing::TestWithParam<const char*> {};

TEST_P(NamRealtime, ProcessDoesNotAllocateAfterReset) {
  auto data = tonelink::test::namModel(GetParam());
  auto dsp = nam::get_dsp(data);
  dsp->Reset(48000, 256);
  std::vector<float> in = tonelink::test::namWeights(3000, 5), out(in.size());
  gAllocations = 0;
  gArmed = true;
  // 3000 frames exceed the 256 given to Reset, so longer blocks must not grow a buffer either.
  for (int n : {256, 1, 3000, 77}) dsp->process(in.data(), out.data(), n);
  gArmed = false;
  EXPECT_EQ(gAllocations.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Architectures, NamRealtime, testing::Values("WaveNet", "ConvNet", "LSTM", "Linear"));

}  // namespace
