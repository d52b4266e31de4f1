// RKSimDevice: the device side of the link protocol, as plain state. It
// decodes the host's nibble-form frames, reassembles transfers, keeps a
// register file and answers every frame, with optional injected faults. It
// takes a transfer's frames only in sequence: a frame that leaves a gap is
// refused, an exact repeat of the last frame taken is acknowledged again.
// Not thread-safe: its owner serialises calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "link/RKProtocol.h"

namespace tonelink::sim {

using Bytes = std::vector<uint8_t>;

struct Faults {
  int dropEveryNth = 0;     ///< every Nth answer is not sent
  int refuseEveryNth = 0;   ///< every Nth acknowledgement says "refused" (body [0x01])
  int corruptEveryNth = 0;  ///< every Nth answer has one nibble flipped (its CRC fails)
};

class RKSimDevice {
 public:
  static constexpr uint8_t kWrite = protocol::kCommandWrite;
  static constexpr uint8_t kAck = protocol::kCommandAck;
  static constexpr uint8_t kReadReplyForAck = protocol::kCommandReadReply;

  /// Handles one SysEx message from the host; returns the SysEx messages to answer with.
  std::vector<Bytes> receive(const uint8_t* message, std::size_t size);

  /// A section of a completed firmware update: id and data (without the 0x11, id prefix).
  struct FirmwareSection {
    uint8_t id;
    Bytes data;
  };
  /// Sections of the last completed update; nothing before one completes.
  std::optional<std::vector<FirmwareSection>> lastUpdate() const { return lastUpdate_; }
  bool inUpdateMode() const { return updateMode_; }

  void setFaults(const Faults& f);
  void setRegister(uint8_t address, Bytes body) { registers_[address] = std::move(body); }
  /// Body of the last completed write to address, if any.
  std::optional<Bytes> writtenRegister(uint8_t address) const;

 private:
  struct Transfer {
    int total = 0;
    int expected = 0;
    uint8_t command = 0;
    uint8_t address = 0;
    Bytes body;
  };
  std::vector<Bytes> receiveUpdate(int total, int index, const Bytes& payload);
  std::vector<Bytes> acknowledge(uint8_t address, bool& taken);
  std::vector<Bytes> answerWrite(uint8_t address, bool refused);
  std::vector<Bytes> answerRead(uint8_t command, uint8_t address);
  bool countFault(int every, int& counter);
  void applyFaults(std::vector<Bytes>& answer, bool isAck, bool& refuse);

  struct Taken {
    Bytes frame;  ///< decoded, header included
    uint8_t command, address;
  };
  std::optional<Transfer> current_;
  std::optional<Taken> lastTaken_;  ///< the last frame taken, to recognise a resend of it
  std::map<uint8_t, Bytes> registers_;
  std::map<uint8_t, Bytes> written_;
  // Update mode: entered by a Start frame, left by Finish.
  struct OpenSection {
    uint8_t id = 0;
    uint32_t chunkCount = 0, payloadLength = 0;
    Bytes payload;  // 0x11, id, data
    uint32_t chunks = 0;
    bool closed = false;
  };
  bool updateMode_ = false;
  std::optional<OpenSection> section_;
  std::vector<FirmwareSection> updateSections_;
  std::optional<std::vector<FirmwareSection>> lastUpdate_;
  Bytes lastControl_;  // payload of the last control frame taken, to recognise a resend
  Faults faults_;
  int answers_ = 0, acks_ = 0, corrupts_ = 0;
};

/// The SysEx frames of a transfer (command, address, body) cut into 19-byte payloads.
std::vector<Bytes> transferFrames(uint8_t command, uint8_t address, const Bytes& body);

}  // namespace tonelink::sim
