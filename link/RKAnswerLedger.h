// RKAnswerLedger: the transmissions that still await the device's answer, for
// the command queue and the firmware updater. Answers name no frame; the
// device answers the frames it takes in order, at most once each. So an answer
// belongs to the oldest transmission whose answer may still come, and a
// transmission is taken as lost only after kAnswerHorizonWaits waits, longer
// than any answer latency the link is meant to survive: its owner sends a
// frame other than the one waiting only once nothing else waits. An answer
// that no waiting transmission can own, or a transmission given up as lost,
// means the line may be out of step: then nothing is sent until no answer
// has been heard for a whole wait. Plain state; clocks in ticks and, when the
// owner has one, milliseconds (negative: none).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include <juce_core/juce_core.h>

namespace tonelink::link {

class RKAnswerLedger {
 public:
  struct Entry {
    int64_t frame;     ///< the owner's key of the frame sent
    bool wantsAck;     ///< a write's frame; otherwise a reply from address answers it
    uint8_t address;
    int64_t tick, ms;  ///< when it was sent
  };
  explicit RKAnswerLedger(int waitTicks) : wait_(waitTicks) {}

  void sent(const Entry& e) { entries_.push_back(e); }
  const Entry* front() const { return entries_.empty() ? nullptr : &entries_.front(); }
  void popFront() { entries_.pop_front(); }
  void clear() {
    entries_.clear();
    resync_ = false;
  }

  /// Forgets transmissions older than the horizon, and then resynchronises;
  /// returns how many were forgotten.
  int expire(int64_t tick, int64_t ms, const std::function<void(const juce::String&)>& log);
  /// An answer reached the owner (owned or not): the line is not quiet.
  void heard(int64_t tick, int64_t ms) {
    heardTick_ = tick;
    heardMs_ = ms;
  }
  /// The answers are out of step: send nothing until the line is quiet.
  void resynchronise() { resync_ = true; }
  /// Whether the owner may send frame now: no other frame's transmission
  /// waits and the line is not being resynchronised (ends it once quiet).
  bool clearFor(int64_t frame, int64_t tick, int64_t ms);
  bool resyncing() const { return resync_; }

 private:
  bool waited(int64_t sinceTick, int64_t sinceMs, int64_t tick, int64_t ms, int64_t span) const {
    return tick - sinceTick >= span && (ms < 0 || sinceMs < 0 || ms - sinceMs >= span);
  }

  std::deque<Entry> entries_;
  const int wait_;
  bool resync_ = false;
  int64_t heardTick_ = INT64_MIN / 2, heardMs_ = -1;
};

}  // namespace tonelink::link
