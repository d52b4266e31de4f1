#include "firmware/RKFirmware.h"

#include "link/RKFrame.h"

namespace {

using namespace tonelink::protocol;
constexpr uint8_t kWrite = kCommandWrite;

std::vector<uint8_t> controlFrame(std::vector<uint8_t> payload) {
  return tonelink::frame::buildFrame(1, 0, payload.data(), static_cast<int>(payload.size()), true);
}

void putLe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace

RKFirmware::RKFirmware(int answerWaitTicks_) : answerWaitTicks(answerWaitTicks_), answers(answerWaitTicks_) {}

int RKFirmware::doneChunks() const {
  int n = 0;
  for (const auto& s : sections) n += s.sentChunks;
  return n;
}

int RKFirmware::totalChunks() const {
  int n = 0;
  for (const auto& s : sections) n += s.chunkCount;
  return n;
}

void RKFirmware::report(std::vector<Report>& reports, int status) {
  reports.push_back({status, doneChunks(), totalChunks()});
}

void RKFirmware::beginLocked(const std::vector<uint8_t>& image, const std::vector<tonelink::firmware::Section>& table,
                             bool outputOpen) {
  progressWanted = true;
  hasOutput = outputOpen;
  sections.clear();
  for (const auto& t : table) {
    Section s;
    s.entry = t.entry;
    s.payload.reserve(static_cast<std::size_t>(t.entry.dataLength) + 2);
    s.payload.push_back(kWrite);
    s.payload.push_back(t.entry.sectionId);
    s.payload.insert(s.payload.end(), image.begin() + static_cast<long>(t.dataStart),
                     image.begin() + static_cast<long>(t.dataStart) + t.entry.dataLength);
    // Exact integer ceiling: the same as the single-precision quotient for
    // every size below 2^24 bytes, and still exact above.
    s.chunkCount = static_cast<int32_t>((s.payload.size() + kChunkSize - 1) / kChunkSize);
    sections.push_back(std::move(s));
  }
  step = waiting = sectionIndex = resendCount = ticksSinceSend = 0;
  lastMessage.clear();
  answers.clear();
  active = true;
}

void RKFirmware::sendFrame(std::vector<uint8_t> frame) {
  ++frameSerial;
  lastMessage = std::move(frame);
  transmit();
}

void RKFirmware::transmit() {
  ticksSinceSend = 0;
  sentAt = now;
  waiting = 1;
  answers.sent({frameSerial, true, 0, tickCount, now});
  if (hasOutput) outgoing.push_back(lastMessage);
}

bool RKFirmware::tickLocked(std::vector<Report>& reports, int64_t nowMs) {
  now = nowMs;
  // A host may keep ticking id 2 after a transfer ended; that must not start
  // the next one by itself.
  if (!active && step != 4) return false;
  ++tickCount;
  answers.expire(tickCount, now, {});
  if (waiting == 1) {
    const int waited = ticksSinceSend++;
    // A whole wait without an answer: send again; the earlier transmission
    // stays in the ledger, its answer may only be late.
    if (waited >= answerWaitTicks && (now < 0 || sentAt < 0 || now - sentAt >= answerWaitTicks) &&
        answers.clearFor(frameSerial, tickCount, now))
      return resendLocked(reports);
    return false;
  }
  // The next frame waits until no earlier transmission can still be answered.
  if (active && !answers.clearFor(frameSerial + 1, tickCount, now)) return false;
  switch (step) {
    case 0:
      sectionIndex = 0;
      step = 1;
      sendFrame(controlFrame({kWrite, kFirmwareStart}));
      return false;
    case 1: {
      if (sectionIndex >= static_cast<int>(sections.size())) break;  // no sections: straight to Finish
      const Section& s = sections[static_cast<std::size_t>(sectionIndex)];
      std::vector<uint8_t> p{kWrite, kFirmwareSectionBegin, s.entry.sectionId, 0x00, 0x00, 0x00};
      putLe32(p, static_cast<uint32_t>(s.chunkCount));
      putLe32(p, static_cast<uint32_t>(s.payload.size()));
      sendFrame(controlFrame(std::move(p)));
      step = 2;
      report(reports, 1);
      return false;
    }
    case 2: {
      Section& s = sections[static_cast<std::size_t>(sectionIndex)];
      const int remaining = static_cast<int>(s.payload.size()) - s.sentBytes;
      if (remaining > 0) {
        const int n = std::min(remaining, kChunkSize);
        std::vector<uint8_t> frame = tonelink::frame::buildFrame(kFirmwareDataTotal, s.sentChunks & 0xFF, s.payload.data() + s.sentBytes, n, true);
        s.sentChunks += 1;
        s.sentBytes += n;
        sendFrame(std::move(frame));
        report(reports, 1);
      } else {
        sendFrame(controlFrame({kWrite, kFirmwareEnd, s.entry.sectionId, 0x00}));
        step = 3;
      }
      return false;
    }
    case 3:
      ++sectionIndex;
      if (sectionIndex < static_cast<int>(sections.size())) {
        step = 1;
        return false;
      }
      break;
    case 4:
      // Said once: a host may go on ticking id 2 long after the end.
      notes.push_back(Note::AllFinished);
      step = 5;
      return false;
    default:
      return false;
  }
  // Finish: sent once, neither awaited nor resent.
  lastMessage = controlFrame({kWrite, kFirmwareEnd, kFirmwareEnd, 0x00});
  if (hasOutput) outgoing.push_back(lastMessage);
  answers.clear();
  report(reports, 0);
  waiting = 0;
  step = 4;
  active = false;
  return true;
}

bool RKFirmware::acknowledgeLocked(const uint8_t* bytes, int count, std::vector<Report>& reports) {
  if (count <= 0 || !active) return false;
  answers.heard(tickCount, now);
  const tonelink::link::RKAnswerLedger::Entry* sent = answers.front();
  if (sent == nullptr) {
    // No transmission can own it: one given up as lost was answered after
    // all, and the frames counted since may not be the device's.
    resetLocked(reports);
    return true;
  }
  const int64_t answered = sent->frame;
  answers.popFront();
  if (waiting != 1 || answered != frameSerial) return false;  // answers an earlier frame
  if (bytes[0] == kAckTaken) {
    waiting = 0;
    return false;
  }
  return resendLocked(reports);
}

bool RKFirmware::resendLocked(std::vector<Report>& reports) {
  if (resendCount >= kResendBudget) {
    resetLocked(reports);
    return true;
  }
  ++resendCount;
  if (hasOutput && !lastMessage.empty()) {
    transmit();
  } else if (hasOutput) {
    waiting = 1;
    ticksSinceSend = 0;
    sentAt = now;
  } else {
    waiting = 1;
    ticksSinceSend = 0;
    sentAt = now;
    notes.push_back(Note::ResendWithoutOutput);
  }
  return false;
}

void RKFirmware::resetLocked(std::vector<Report>& reports) {
  const bool wasRunning = active;
  lastMessage.clear();
  answers.clear();
  resendCount = 0;
  step = 0;
  active = false;
  // Only a transfer that was running is abandoned: not one that finished, nor
  // a start that was refused before it ran.
  if (wasRunning && progressWanted) report(reports, kFirmwareAbandoned);
}
