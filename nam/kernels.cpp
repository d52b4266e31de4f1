// Chooses the inner loops from the CPU's features.
#include "nam/kernels.h"

#include <atomic>

namespace nam::kernels {
namespace {

#if NAM_HAVE_AVX2_KERNELS
// Both AVX2 tables come from one file built with -mfma, so both need FMA.
bool cpuHas(Level l) {
  return l == Level::Generic || (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
}
#else
bool cpuHas(Level l) { return l == Level::Generic; }
#endif

const Table& tableFor(Level l) {
  switch (l) {
#if NAM_HAVE_AVX2_KERNELS
    case Level::Avx2: return avx2Table();
    case Level::Avx2Fma: return avx2FmaTable();
#endif
    default: return genericTable();
  }
}

// Fused multiply-adds would be faster still, but Avx2 sums in the reference
// renderer's order, and matching it matters more than the last 20 %.
const Table* best() { return cpuHas(Level::Avx2) ? &tableFor(Level::Avx2) : &genericTable(); }

std::atomic<const Table*> gActive{nullptr};

}  // namespace

const Table& active() {
  const Table* t = gActive.load(std::memory_order_acquire);
  if (t == nullptr) {
    const Table* b = best();
    // Only the first caller installs the default; a level set meanwhile wins.
    gActive.compare_exchange_strong(t, b, std::memory_order_acq_rel);
    t = gActive.load(std::memory_order_acquire);
  }
  return *t;
}

Level level() { return active().level; }

bool supported(Level l) { return cpuHas(l); }

bool setLevel(Level l) {
  if (!cpuHas(l)) return false;
  gActive.store(&tableFor(l), std::memory_order_release);
  return true;
}

const char* name(Level l) {
  switch (l) {
    case Level::Generic: return "generic";
    case Level::Avx2: return "avx2";
    case Level::Avx2Fma: return "avx2fma";
  }
  return "?";
}

}  // namespace nam::kernels
