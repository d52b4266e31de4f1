#include "firmware/RKFirmware.h"

#include <cstdio>

#include "bridge/RKTicks.h"
#include "device/RKFrame.h"

namespace {

constexpr uint8_t kWrite = 0x11;

std::vector<uint8_t> controlFrame(std::vector<uint8_t> payload) {
  return tonelink::frame::buildFrame(1, 0, payload.data(), static_cast<int>(payload.size()), true);
}

void putLe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace

RKFirmware::RKFirmware(juce::String portName_) : portName(std::move(portName_)) {}

RKFirmware::~RKFirmware() {
  stopTimer(kTimerId);
  output = nullptr;
}

void RKFirmware::timerCallback(int timerId) {
  if (timerId == kTimerId && onTimer) onTimer();
}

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

void RKFirmware::beginLocked(const FirmwareHeader& h, const std::vector<uint8_t>& image,
                             const std::vector<tonelink::firmware::Section>& table,
                             tonelink::ports::OutputPort* out) {
  progressCallbackSet = true;
  output = out;
  header = h;
  sections.clear();
  for (const auto& t : table) {
    FirmwareSection s;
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
  active = true;
}

void RKFirmware::sendFrame(std::vector<uint8_t> frame) {
  ticksSinceSend = 0;
  waiting = 1;
  lastMessage = std::move(frame);
  if (output != nullptr)
    output->sendMessageNow(juce::MidiMessage(lastMessage.data(), static_cast<int>(lastMessage.size()), 0.0));
}

bool RKFirmware::tickLocked(std::vector<Report>& reports) {
  // A host may keep ticking id 2 after a transfer ended; that must not start
  // the next one by itself.
  if (!active && step != 4) return false;
  if (waiting == 1) {
    const int waited = ticksSinceSend++;
    if (waited >= tonelink::ticks::answerWaitTicks()) return resendLocked(reports);
    return false;
  }
  switch (step) {
    case 0:
      sectionIndex = 0;
      step = 1;
      sendFrame(controlFrame({kWrite, 0x60}));
      return false;
    case 1: {
      if (sectionIndex >= static_cast<int>(sections.size())) break;  // no sections: straight to Finish
      const FirmwareSection& s = sections[static_cast<std::size_t>(sectionIndex)];
      std::vector<uint8_t> p{kWrite, 0x61, s.entry.sectionId, 0x00, 0x00, 0x00};
      putLe32(p, static_cast<uint32_t>(s.chunkCount));
      putLe32(p, static_cast<uint32_t>(s.payload.size()));
      sendFrame(controlFrame(std::move(p)));
      step = 2;
      report(reports, 1);
      return false;
    }
    case 2: {
      FirmwareSection& s = sections[static_cast<std::size_t>(sectionIndex)];
      const int remaining = static_cast<int>(s.payload.size()) - s.sentBytes;
      if (remaining > 0) {
        const int n = std::min(remaining, kChunkSize);
        std::vector<uint8_t> frame = tonelink::frame::buildFrame(255, s.sentChunks & 0xFF, s.payload.data() + s.sentBytes, n, true);
        s.sentChunks += 1;
        s.sentBytes += n;
        sendFrame(std::move(frame));
        report(reports, 1);
      } else {
        sendFrame(controlFrame({kWrite, 0x6E, s.entry.sectionId, 0x00}));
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
    default:
      std::fputs("all finish", stdout);
      std::fflush(stdout);
      return false;
  }
  // Finish: sent once, neither awaited nor resent.
  sendFrame(controlFrame({kWrite, 0x6E, 0x6E, 0x00}));
  report(reports, 0);
  waiting = 0;
  step = 4;
  active = false;
  return true;
}

bool RKFirmware::acknowledgeLocked(const uint8_t* bytes, int count, std::vector<Report>& reports) {
  if (count <= 0 || waiting != 1 || !active) return false;
  if (bytes[0] == 0) {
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
  waiting = 1;
  ticksSinceSend = 0;
  if (output != nullptr) {
    if (!lastMessage.empty())
      output->sendMessageNow(juce::MidiMessage(lastMessage.data(), static_cast<int>(lastMessage.size()), 0.0));
  } else {
    std::fputs("\n reSendMidiMessage error: ", stdout);
    std::fflush(stdout);
  }
  return false;
}

void RKFirmware::resetLocked(std::vector<Report>& reports) {
  lastMessage.clear();
  resendCount = 0;
  step = 0;
  active = false;
  if (progressCallbackSet) report(reports, -1);
}
