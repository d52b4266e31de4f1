/*
 * Expiry and the send gate share one resync flag: giving up an old entry raises it, and the gate
 * lowers it after a whole wait with no answer heard.
 */
#include "link/RKAnswerLedger.h"

#include <algorithm>

#include "link/RKProtocol.h"

namespace tonelink::link {

int RKAnswerLedger::expire(int64_t tick, int64_t ms, const std::function<void(const juce::String&)>& log) {
  const int64_t horizon = static_cast<int64_t>(wait_) * protocol::kAnswerHorizonWaits;
  const auto lost = std::erase_if(entries_, [&](const Entry& e) { return waited(e.tick, e.ms, tick, ms, horizon); });
  if (lost > 0) {
    if (log) log("no answer to a transmission-----" + juce::String(static_cast<int>(lost)));
    resync_ = true;
  }
  return static_cast<int>(lost);
}

bool RKAnswerLedger::clearFor(int64_t frame, int64_t tick, int64_t ms) {
  // Tested first, so the call that finds the line quiet can already allow the frame.
  if (resync_ && waited(heardTick_, heardMs_, tick, ms, wait_)) resync_ = false;
  if (resync_) return false;
  return std::all_of(entries_.begin(), entries_.end(), [frame](const Entry& e) { return e.frame == frame; });
}

}  // namespace tonelink::link
