/*
 * Keeps a per-thread pointer to the limit in force. Each scope saves the pointer it found and
 * restores it on destruction, so scopes must end in reverse order, on the thread that opened them.
 */
#include "clone/RKThreads.h"

#include <algorithm>
#include <thread>

namespace tonelink::clone {
namespace {
thread_local const std::atomic<int>* current = nullptr;
}  // namespace

ConversionThreads::ConversionThreads(int limit) : own_(std::max(0, limit)), previous_(current) { current = &own_; }

ConversionThreads::ConversionThreads(const std::atomic<int>* shared) : previous_(current) {
  if (shared != nullptr) current = shared;
}

ConversionThreads::~ConversionThreads() { current = previous_; }

bool conversionMaySplit() {
  return (current == nullptr || current->load() != 1) && std::thread::hardware_concurrency() > 1;
}

}  // namespace tonelink::clone
