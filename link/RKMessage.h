// RKMessage: one queued command (command byte, address byte, payload) on its
// way to the device, cut into 19-byte frames and sent one frame at a time.
// Owned by its device's messageQueue; every field is guarded by the device's
// lock. Plain state: no ports, timers or threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <juce_core/juce_core.h>

#include "link/RKProtocol.h"

namespace tonelink::link {
/// Where the protocol core writes its diagnostics (the file log in the library).
using LogSink = std::function<void(const juce::String&)>;
}

enum RKSendState : int16_t {
  RET_SEND_RETRY = 0,       ///< send (again) the frame at offset on the next tick; a new message's state
  RET_SEND_NEXT = 1,        ///< the previous frame was answered; send the frame at offset next tick
  RET_SEND_SUCCESS = 2,     ///< every byte answered; report and remove on the next tick
  RET_SEND_FAILED = 3,      ///< too many resends; report and remove on the next tick
  RET_SEND_WAIT_ACK = 4,    ///< a frame went out; waiting for an acknowledgement (0x13/0x14)
  RET_SEND_WAIT_REPLY = 5,  ///< a frame went out; waiting for a data transfer from the same address
};

class RKMessage {
 public:
  /// Payload bytes per frame.
  static constexpr int kChunkSize = tonelink::protocol::kChunkSize;
  /// A message goes back to RET_SEND_RETRY at most this many times; the next fails it.
  static constexpr int kMaxResends = tonelink::protocol::kMaxResends;

  RKMessage(uint8_t command, uint8_t address, std::vector<uint8_t> data);

  /// Sets the state; RET_SEND_RETRY also counts a resend (logged to log),
  /// restarts the wait and turns into RET_SEND_FAILED on the tenth return to retry.
  void setMessageState(int state, const tonelink::link::LogSink& log = {});

  /// Counts the answered frame: offset moves one chunk on, and the state
  /// becomes RET_SEND_SUCCESS once every byte is answered, else RET_SEND_NEXT.
  void frameAnswered();

  /// The frame at offset, as SysEx bytes (the bare F0 F7 for empty data).
  std::vector<uint8_t> currentFrame() const;

  uint8_t address;
  uint8_t command;
  int32_t id = 0;
  int32_t ticks = 0;  ///< ticks waited since the frame at offset was last sent
  std::vector<uint8_t> data;  ///< command, address, payload, or their compressed form
  int16_t state = RET_SEND_RETRY;
  int32_t offset = 0;
  int32_t reSendCount = 0;
  int32_t transmissions = 0;  ///< frames sent for it, resends included
  /// Set for a write that is read back before it counts as done: the payload
  /// the device must then hold.
  std::optional<std::vector<uint8_t>> verifyBody;
  bool verifying = false;  ///< its frames were acknowledged; data is now the read-back

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(RKMessage)
};
