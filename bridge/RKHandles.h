// Handles given to the host (devices, simulators) are ids from one process-wide
// counter, not addresses: an id is never given out twice while the process
// runs, so a stale handle cannot reach a newer object that happens to occupy
// the old one's memory, and a handle of one kind is never one of another.
#pragma once

#include <atomic>
#include <cstdint>

namespace tonelink {

inline uintptr_t newHandleId() {
  static std::atomic<uintptr_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace tonelink
