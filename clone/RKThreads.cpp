#include "clone/RKThreads.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace tonelink::clone {
namespace {
std::atomic<int> threadLimit{0};
}  // namespace

void setConversionThreadLimit(int threads) { threadLimit = std::max(0, threads); }

bool conversionMaySplit() { return threadLimit.load() != 1 && std::thread::hardware_concurrency() > 1; }

}  // namespace tonelink::clone
