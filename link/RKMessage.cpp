/*
 * Tracks how far a message's data has been answered and cuts the frame at offset from it. Only
 * frameAnswered moves offset here, so a retry cuts the same chunk again.
 */
#include "link/RKMessage.h"

#include "link/RKFrame.h"

RKMessage::RKMessage(uint8_t command_, uint8_t address_, std::vector<uint8_t> data_)
    : address(address_), command(command_), data(std::move(data_)) {}

void RKMessage::setMessageState(int s, const tonelink::link::LogSink& log) {
  state = static_cast<int16_t>(s);
  if (s != RET_SEND_RETRY) return;
  if (log) log("reSendCount++-----" + juce::String(reSendCount));
  const int before = reSendCount;
  ++reSendCount;
  ticks = 0;
  // The count is not reset when a frame is answered, so resends add up over the whole message; the
  // tenth return sees before at 9 and fails.
  if (before > kMaxResends - 1) state = RET_SEND_FAILED;
}

void RKMessage::frameAnswered() {
  offset += kChunkSize;
  state = offset >= static_cast<int32_t>(data.size()) ? RET_SEND_SUCCESS : RET_SEND_NEXT;
}

std::vector<uint8_t> RKMessage::currentFrame() const {
  const auto length = static_cast<int>(data.size());
  if (offset >= length) return {0xF0, 0xF7};
  // Rounds up: 40 bytes give 58 / 19 = 3 frames, of 19, 19 and 2 bytes.
  const int frames = std::max(1, (length + kChunkSize - 1) / kChunkSize);
  const int n = std::min(kChunkSize, length - offset);
  return tonelink::frame::buildFrame(frames, offset / kChunkSize, data.data() + offset, n, true);
}
