// Chooses the inner loops from the CPU's features.
#include "nam/kernels.h"

#include <atomic>
#include <initializer_list>

#if NAM_HAVE_AVX2_KERNELS || NAM_HAVE_AVX512_KERNELS
#include <cpuid.h>
#endif

namespace nam::kernels {
namespace {

#if NAM_HAVE_AVX2_KERNELS || NAM_HAVE_AVX512_KERNELS
struct Features {
  bool avx2 = false;    // with FMA and the YMM state saved by the OS
  bool avx512 = false;  // F, DQ and VL, with the opmask and ZMM state saved too
};

// An instruction set is usable only when the CPU has it and the OS saves its
// registers on a context switch (XCR0); a VM or an OS may turn AVX-512 off
// while CPUID still lists it.
Features detect() {
  Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
  const bool osxsave = (c & bit_OSXSAVE) != 0, avx = (c & bit_AVX) != 0, fma = (c & bit_FMA) != 0;
  if (!osxsave || !avx || !fma) return f;
  unsigned xlo = 0, xhi = 0;
  __asm__("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
  constexpr unsigned kYmmState = 0x6;   // SSE, AVX
  constexpr unsigned kZmmState = 0xe6;  // and opmask, ZMM0-15 upper halves, ZMM16-31
  if ((xlo & kYmmState) != kYmmState) return f;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return f;
  f.avx2 = (b & bit_AVX2) != 0;
  const unsigned avx512 = bit_AVX512F | bit_AVX512DQ | bit_AVX512VL;
  f.avx512 = f.avx2 && (b & avx512) == avx512 && (xlo & kZmmState) == kZmmState;
  return f;
}

const Features& features() {
  static const Features f = detect();
  return f;
}
#endif

// Each kernel file holds a level and its FMA twin and is built with -mfma, so
// both need FMA.
bool cpuHas(Level l) {
  switch (l) {
    case Level::Generic: return true;
#if NAM_HAVE_AVX2_KERNELS
    case Level::Avx2:
    case Level::Avx2Fma: return features().avx2;
#endif
#if NAM_HAVE_AVX512_KERNELS
    case Level::Avx512:
    case Level::Avx512Fma: return features().avx512;
#endif
    default: return false;
  }
}

const Table& tableFor(Level l) {
  switch (l) {
#if NAM_HAVE_AVX2_KERNELS
    case Level::Avx2: return avx2Table();
    case Level::Avx2Fma: return avx2FmaTable();
#endif
#if NAM_HAVE_AVX512_KERNELS
    case Level::Avx512: return avx512Table();
    case Level::Avx512Fma: return avx512FmaTable();
#endif
    default: return genericTable();
  }
}

// Fused multiply-adds would be faster still, but the default sums in the
// reference renderer's order: matching it matters more than the last 30 %.
const Table* best() {
  for (Level l : {Level::Avx512, Level::Avx2})
    if (cpuHas(l)) return &tableFor(l);
  return &genericTable();
}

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
    case Level::Avx512: return "avx512";
    case Level::Avx512Fma: return "avx512fma";
  }
  return "?";
}

}  // namespace nam::kernels
