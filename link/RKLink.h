// RKLink: the host side of the device protocol as plain state. It owns the
// outgoing queue, the answer ledger and the transfer being reassembled; it is
// driven by bytes (frames from the device) and ticks, and says what to send
// and what to post in an Effects record. No ports, timers, threads or locks:
// its owner (RKDevice) serialises the calls and carries the effects out.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <juce_core/juce_core.h>

#include "link/RKData.h"
#include "link/RKMessage.h"
#include "link/RKProtocol.h"

namespace tonelink::link {

using Bytes = std::vector<uint8_t>;
using LogSink = std::function<void(const juce::String&)>;

/// A host message the owner posts once no lock is held, in the order made.
struct Post {
  enum Kind { kSendResult, kIncoming } kind;
  uint8_t address = 0;
  int32_t id = 0;      ///< kSendResult: the message id
  int32_t result = 0;  ///< kSendResult: protocol::kResultDone or kResultFailed
  uint8_t command = 0; ///< kIncoming: the transfer's command
  Bytes bytes;         ///< kIncoming: the transfer's body
};

/// What one call asks the owner to do.
struct Effects {
  std::vector<Bytes> frames;        ///< SysEx frames to send, in order
  std::vector<Post> posts;          ///< host messages, in order
  std::vector<Bytes> firmwareAcks;  ///< acknowledgements for the firmware updater (firmware mode)
};

class RKLink {
 public:
  struct Options {
    int answerWaitTicks = protocol::kAnswerWaitTicksHost;
    LogSink log;  ///< diagnostics; may be empty
  };
  explicit RKLink(Options options);

  /// Queues command/address/payload (compressed when compression applies),
  /// applies the replacement rule, returns the message id.
  int32_t add(uint8_t address, const uint8_t* payload, int length, uint8_t command, Effects& out);

  /// One queue step: acts on the head only. Nothing happens outside normal mode.
  /// nowMs, a monotonic millisecond clock (negative: none), keeps a frame
  /// waiting for its answer at least as many milliseconds as ticks, so a host
  /// that ticks faster than once a millisecond does not shorten the wait.
  void tick(Effects& out, int64_t nowMs = -1);

  /// One MIDI message from the device's input: decoded, reassembled and,
  /// when it completes a transfer, dispatched.
  void receive(const uint8_t* message, std::size_t size, Effects& out);

  /// The device is going away: every queued message ends now, the head with
  /// result 2 when it was fully answered, every other message with 3.
  void close(Effects& out);

  bool queueEmpty() const { return queue_.empty(); }
  const std::deque<std::unique_ptr<RKMessage>>& queue() const { return queue_; }

  /// Whether transfers to and from address travel LZO-compressed. One test for
  /// both directions, so the wire stays symmetric.
  bool compressionApplies(uint8_t address) const;

  int32_t mode = protocol::kModeNormal;  ///< protocol::DeviceMode
  int32_t connectionStatus = 0;          ///< 0 both ports opened, -1 a port failed
  bool compress = false;
  std::vector<uint8_t> noFilter;         ///< addresses exempt from replacement
  int32_t nextMessageId = 0;

 private:
  // One frame sent and not yet answered. Answers name no frame, so each one is
  // matched to the oldest transmission still waiting: the device answers
  // frames in the order it gets them, at most once each. A transmission whose
  // wait ran out stays here while its frame is the head's (its answer may only
  // be late), and the next frame goes out only once no earlier frame's
  // transmission has been waiting less than a whole wait. So neither a late
  // answer nor the device's answer to the resend it crossed is counted for a
  // later frame. The price: a lost answer costs up to two waits, not one.
  struct Sent {
    int32_t id;
    int32_t offset;
    uint8_t address;
    bool wantsAck;  ///< a write's frame (acknowledged); otherwise a reply from address answers it
    int64_t tick;   ///< tickCount_ when sent
    int64_t ms;     ///< now_ when sent (negative: no clock)
  };
  void forgetStale();
  void send(RKMessage& head, Effects& out);
  void dispatch(Effects& out);
  void acknowledgement(const Bytes& bytes, Effects& out);
  void reply(uint8_t address, Bytes bytes, uint8_t command, Effects& out);
  RKMessage* head() const { return queue_.empty() ? nullptr : queue_.front().get(); }
  void log(const juce::String& text) const {
    if (options_.log) options_.log(text);
  }

  Options options_;
  std::deque<std::unique_ptr<RKMessage>> queue_;
  std::deque<Sent> unanswered_;
  std::unique_ptr<RKData> current_;
  int64_t now_ = -1;       ///< the clock of the current tick
  int64_t tickCount_ = 0;  ///< ticks seen, in every mode
  int64_t headSentAt_ = -1; ///< when the head's frame was last sent
};

}  // namespace tonelink::link
