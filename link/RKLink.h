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

#include "link/RKAnswerLedger.h"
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
  /// A write ends with result 2 only when every frame was acknowledged in
  /// order (and, with verifyWrites, the device's read-back matched).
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
  /// Writes queued from now on are read back (protocol::kCommandRead) after
  /// their last acknowledgement and end with 2 only when the bytes match.
  bool verifyWrites = false;
  std::vector<uint8_t> noFilter;         ///< addresses exempt from replacement
  int32_t nextMessageId = 0;

 private:
  static int64_t frameKey(const RKMessage& m);
  Bytes wireData(uint8_t command, uint8_t address, const uint8_t* payload, int length) const;
  void send(RKMessage& head, Effects& out);
  void outOfStep();
  void dispatch(Effects& out);
  void acknowledgement(const Bytes& bytes, Effects& out);
  void reply(uint8_t address, Bytes bytes, uint8_t command, Effects& out);
  RKMessage* head() const { return queue_.empty() ? nullptr : queue_.front().get(); }
  void log(const juce::String& text) const {
    if (options_.log) options_.log(text);
  }

  Options options_;
  std::deque<std::unique_ptr<RKMessage>> queue_;
  RKAnswerLedger answers_;
  std::unique_ptr<RKData> current_;
  int64_t now_ = -1;       ///< the clock of the current tick
  int64_t tickCount_ = 0;  ///< ticks seen, in every mode
  int64_t headSentAt_ = -1; ///< when the head's frame was last sent
};

}  // namespace tonelink::link
