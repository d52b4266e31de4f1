#include "clone/analysis/RKFftw.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <tuple>

namespace tonelink::clone {
namespace {

std::mutex& plannerLock() {
  static std::mutex lock;
  return lock;
}

// Plans by (kind, size): kind 0 real forward, kRealInverse real inverse,
// otherwise the complex sign. A
// handful of sizes, reused by every clone until the process ends.
struct PlanCache {
  std::map<std::tuple<int, int>, fftwf_plan> plans;
  PlanCache() = default;
  PlanCache(const PlanCache&) = delete;
  PlanCache& operator=(const PlanCache&) = delete;
  ~PlanCache() {
    for (auto& entry : plans) fftwf_destroy_plan(entry.second);
  }
};

PlanCache& planCache() {
  static PlanCache cache;
  return cache;
}

constexpr int kRealInverse = 2;  // neither FFTW_FORWARD (-1) nor FFTW_BACKWARD (+1)

fftwf_plan cachedPlan(int kind, int n) {
  std::lock_guard<std::mutex> guard(plannerLock());
  auto& cache = planCache().plans;
  if (auto it = cache.find({kind, n}); it != cache.end()) return it->second;
  // Planned on arrays of the same allocator as the callers' buffers; with
  // FFTW_ESTIMATE the planner does not touch them.
  FftwFloats in = fftwFloats(2 * n), out = fftwFloats(2 * n + 2);
  fftwf_plan plan = kind == 0              ? fftwf_plan_dft_r2c_1d(n, in.get(), asComplex(out.get()), FFTW_ESTIMATE)
                    : kind == kRealInverse ? fftwf_plan_dft_c2r_1d(n, asComplex(in.get()), out.get(), FFTW_ESTIMATE)
                                           : fftwf_plan_dft_1d(n, asComplex(in.get()), asComplex(out.get()), kind, FFTW_ESTIMATE);
  if (plan == nullptr) throw std::bad_alloc();
  cache.emplace(std::tuple<int, int>{kind, n}, plan);
  return plan;
}

}  // namespace

FftwFloats fftwFloats(int n) {
  const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(n > 0 ? n : 1);
  auto* p = static_cast<float*>(fftwf_malloc(bytes));
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, bytes);
  return FftwFloats(p);
}

fftwf_plan realForwardPlan(int n) { return cachedPlan(0, n); }

fftwf_plan realInversePlan(int n) { return cachedPlan(kRealInverse, n); }

fftwf_plan complexPlan(int n, int sign) { return cachedPlan(sign, n); }

}  // namespace tonelink::clone
