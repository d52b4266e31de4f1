// RKSimDevice: the device side of the link protocol, as plain state. It
// decodes the host's nibble-form frames, reassembles transfers, keeps a
// register file and answers every frame, with optional injected faults.
// Not thread-safe: its owner serialises calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tonelink::sim {

using Bytes = std::vector<uint8_t>;

struct Faults {
  int dropEveryNth = 0;     ///< every Nth answer is not sent
  int refuseEveryNth = 0;   ///< every Nth acknowledgement says "refused" (body [0x01])
  int corruptEveryNth = 0;  ///< every Nth answer has one nibble flipped (its CRC fails)
};

class RKSimDevice {
 public:
  static constexpr uint8_t kWrite = 0x11;
  static constexpr uint8_t kAck = 0x13;
  static constexpr uint8_t kReadReplyForAck = 0x12;

  /// Handles one SysEx message from the host; returns the SysEx messages to answer with.
  std::vector<Bytes> receive(const uint8_t* message, std::size_t size);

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
  std::vector<Bytes> answerWrite(uint8_t address, bool refused);
  std::vector<Bytes> answerRead(uint8_t command, uint8_t address);
  bool countFault(int every, int& counter);
  void applyFaults(std::vector<Bytes>& answer, bool isAck, bool& refuse);

  std::optional<Transfer> current_;
  std::optional<Transfer> last_;  ///< the transfer completed last, to recognise a resent final frame
  std::map<uint8_t, Bytes> registers_;
  std::map<uint8_t, Bytes> written_;
  Faults faults_;
  int answers_ = 0, acks_ = 0, corrupts_ = 0;
};

/// The SysEx frames of a transfer (command, address, body) cut into 19-byte payloads.
std::vector<Bytes> transferFrames(uint8_t command, uint8_t address, const Bytes& body);

}  // namespace tonelink::sim
