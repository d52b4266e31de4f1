/*
 * Plays the device end of the link: each message is decoded, checked against the transfer in
 * progress and answered with frames that may carry injected faults. receive handles register reads
 * and writes and hands over to receiveUpdate once a firmware update starts, until Finish arrives.
 * Both build the answer and apply faults before they store anything, so a refused frame leaves the
 * state as it was, while a frame whose answer is dropped or corrupted still counts as taken.
 */
#include "sim/RKSimDevice.h"

#include <algorithm>

#include "link/RKFrame.h"
#include "link/RKProtocol.h"

namespace tonelink::sim {

// Command and address travel as the first two data bytes, so even an empty body yields one frame.
// With 19-byte chunks a 40-byte body makes 42 bytes and (42 + 18) / 19 = 3 frames, of 19, 19 and 4
// bytes.
std::vector<Bytes> transferFrames(uint8_t command, uint8_t address, const Bytes& body) {
  Bytes data{command, address};
  data.insert(data.end(), body.begin(), body.end());
  constexpr std::size_t kChunk = protocol::kChunkSize;
  const std::size_t frames = (data.size() + kChunk - 1) / kChunk;
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t n = std::min(kChunk, data.size() - i * kChunk);
    out.push_back(frame::buildFrame(static_cast<int>(frames), static_cast<int>(i), data.data() + i * kChunk,
                                    static_cast<int>(n), true));
  }
  return out;
}

void RKSimDevice::setFaults(const Faults& f) {
  faults_ = f;
  answers_ = acks_ = corrupts_ = 0;
}

std::optional<Bytes> RKSimDevice::writtenRegister(uint8_t address) const {
  auto it = written_.find(address);
  if (it == written_.end()) return std::nullopt;
  return it->second;
}

// The counter moves only while the fault is enabled; every = 3 hits on the 3rd, 6th and 9th call.
bool RKSimDevice::countFault(int every, int& counter) {
  if (every <= 0) return false;
  return ++counter % every == 0;
}

std::vector<Bytes> RKSimDevice::receive(const uint8_t* message, std::size_t size) {
  const auto d = frame::decodeFrame(message, size);
  if (!d || d->size() < 4) return {};  // bad CRC or not a frame: no answer
  const int total = (*d)[1];
  const int index = (*d)[2];
  const Bytes payload(d->begin() + 4, d->end());
  if (updateMode_ || (total == 1 && payload == Bytes{kWrite, protocol::kFirmwareStart}))
    return receiveUpdate(total, index, payload);

  // An exact repeat of the last frame taken (its answer was lost, or crossed a
  // resend) is answered again without being stored twice.
  if (lastTaken_ && *d == lastTaken_->frame) {
    bool refuse = false;
    const bool isWrite = lastTaken_->command == kWrite;
    std::vector<Bytes> answer = isWrite ? answerWrite(lastTaken_->address, false)
                                        : answerRead(lastTaken_->command, lastTaken_->address);
    applyFaults(answer, isWrite, refuse);
    return refuse ? answerWrite(lastTaken_->address, true) : answer;
  }

  std::size_t payloadStart = 4;
  std::optional<Transfer> opened;
  // A frame with index 0 starts a new transfer, kept apart from current_ until it is taken, so
  // refusing it leaves the transfer in progress untouched.
  if (index == 0) {
    if (d->size() < 6) return {};
    opened = Transfer{total, index, (*d)[4], (*d)[5], {}};
    payloadStart = 6;
  } else if (!current_ || index != current_->expected) {
    // A frame that leaves a gap is never taken: a write is refused, so the
    // host sends the frame the device is missing; a read is not answered.
    const bool isWrite = current_ && current_->command == kWrite;
    if (current_ && !isWrite) return {};
    return answerWrite(current_ ? current_->address : 0x00, true);
  }
  Transfer& t = opened ? *opened : *current_;
  const bool isWrite = t.command == kWrite;
  bool refuse = false;
  std::vector<Bytes> answer = isWrite ? answerWrite(t.address, false) : answerRead(t.command, t.address);
  applyFaults(answer, isWrite, refuse);
  if (refuse) return answerWrite(t.address, true);  // not taken: the host sends it again

  t.body.insert(t.body.end(), d->begin() + static_cast<long>(payloadStart), d->end());
  t.expected = index + 1;
  lastTaken_ = Taken{*d, t.command, t.address};
  // t may refer to opened, which is moved from here, so the lines below must go through current_.
  if (opened) current_ = std::move(opened);
  // Registers change only with the last frame, so an unfinished write is never visible. For total
  // = 3 that is index 2, as 3 - 2 = 1.
  if (total - index <= 1) {
    if (current_->command == kWrite) {
      registers_[current_->address] = current_->body;
      written_[current_->address] = current_->body;
    }
    current_.reset();
  }
  return answer;
}

// At most one fault hits an answer, with drop ahead of refuse and refuse ahead of corrupt. Dropped
// answers do not advance acks_: with drop and refuse both at 2, answer 2 is dropped and answer 3,
// the second acknowledgement counted, is refused.
void RKSimDevice::applyFaults(std::vector<Bytes>& answer, bool isAck, bool& refuse) {
  ++answers_;
  if (faults_.dropEveryNth > 0 && answers_ % faults_.dropEveryNth == 0) {
    answer.clear();
    return;
  }
  if (isAck && countFault(faults_.refuseEveryNth, acks_)) {
    refuse = true;
    return;
  }
  if (faults_.corruptEveryNth > 0 && answers_ % faults_.corruptEveryNth == 0 && !answer.empty() &&
      answer.front().size() > 2)
    answer.front()[1] ^= 0x01;  // high nibble of the CRC: the host drops the frame
}

namespace {
uint32_t le32(const Bytes& b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
}  // namespace

std::vector<Bytes> RKSimDevice::acknowledge(uint8_t address, bool& taken) {
  bool refuse = false;
  std::vector<Bytes> answer = answerWrite(address, false);
  applyFaults(answer, true, refuse);
  taken = !refuse;  // a dropped or corrupted answer still means the frame was taken
  return refuse ? answerWrite(address, true) : answer;
}

std::vector<Bytes> RKSimDevice::receiveUpdate(int total, int index, const Bytes& payload) {
  bool taken = false;
  const bool control = total == 1 && payload.size() >= 2 && payload[0] == kWrite;
  if (control && payload[1] == protocol::kFirmwareStart) {  // Start (again): a fresh update
    auto answer = acknowledge(protocol::kFirmwareStart, taken);
    if (taken) {
      updateMode_ = true;
      updateSections_.clear();
      section_.reset();
      lastControl_ = payload;
    }
    return answer;
  }
  if (total == protocol::kFirmwareDataTotal) {  // Data
    if (!section_ || section_->closed) return answerWrite(0x00, true);
    // The index carries just the low 8 bits of the chunk number, so chunk 256 arrives as index 0.
    if (static_cast<uint32_t>(index) == (section_->chunks & 0xFF)) {
      auto answer = acknowledge(0x00, taken);
      if (taken) {
        section_->payload.insert(section_->payload.end(), payload.begin(), payload.end());
        ++section_->chunks;
        // Once data has followed, a control frame equal to the last one is a new request and not a
        // resend.
        lastControl_.clear();
      }
      return answer;
    }
    // The test for chunks > 0 matters: without it, 0 - 1 would wrap and index 255 would pass as a
    // resend in an empty section.
    if (section_->chunks > 0 && static_cast<uint32_t>(index) == ((section_->chunks - 1) & 0xFF))
      return acknowledge(0x00, taken);  // resent: stored already
    return answerWrite(0x00, true);
  }
  if (!control || payload.size() < 4) return {};
  if (payload == lastControl_) return acknowledge(payload[1], taken);  // a resent control frame
  // The length check covers the second le32, which reads bytes 10 to 13. Taking this frame
  // replaces the current section, and data from an unclosed one is lost.
  if (payload[1] == protocol::kFirmwareSectionBegin && payload.size() >= 14) {  // Section begin
    auto answer = acknowledge(protocol::kFirmwareSectionBegin, taken);
    if (taken) {
      section_ = OpenSection{payload[2], le32(payload, 6), le32(payload, 10), {}, 0, false};
      lastControl_ = payload;
    }
    return answer;
  }
  if (payload[1] == protocol::kFirmwareEnd) {
    if (section_ && !section_->closed && payload[2] == section_->id) {  // Section end
      const OpenSection& open = *section_;
      // The announced length includes the two prefix bytes, so 100 bytes of section data must be
      // announced as 102.
      const bool whole = open.chunks == open.chunkCount && open.payload.size() == open.payloadLength &&
                         open.payload.size() >= 2 && open.payload[0] == kWrite && open.payload[1] == open.id;
      if (!whole) return answerWrite(protocol::kFirmwareEnd, true);  // not what Section begin announced
      auto answer = acknowledge(protocol::kFirmwareEnd, taken);
      if (taken) {
        section_->closed = true;
        updateSections_.push_back({open.id, Bytes(open.payload.begin() + 2, open.payload.end())});
        lastControl_ = payload;
      }
      return answer;
    }
    // Reached only if the frame did not match an open section's id. A section still open is
    // discarded, and only now does lastUpdate_ change.
    if (payload[2] == protocol::kFirmwareEnd) {  // Finish: not acknowledged
      updateMode_ = false;
      lastUpdate_ = updateSections_;
      section_.reset();
      lastControl_.clear();
      return {};
    }
  }
  return answerWrite(payload[1], true);
}

std::vector<Bytes> RKSimDevice::answerWrite(uint8_t address, bool refused) {
  return transferFrames(kAck, address, Bytes{refused ? protocol::kAckRefused : protocol::kAckTaken});
}

// An address with no register gets a reply with an empty body, not silence.
std::vector<Bytes> RKSimDevice::answerRead(uint8_t command, uint8_t address) {
  // A reply must never look like an acknowledgement.
  const uint8_t replyCommand = protocol::isAcknowledgement(command) ? kReadReplyForAck : command;
  auto it = registers_.find(address);
  return transferFrames(replyCommand, address, it != registers_.end() ? it->second : Bytes{});
}

}  // namespace tonelink::sim
