/*
 * Rebuilds a transfer from its frames: acceptFrame checks a frame's index against the open record,
 * putData appends the payload and moves the expected index on, and the record is marked finished
 * once the last index is in.
 */
#include "link/RKData.h"

RKData::RKData(int32_t total_, int32_t offset_, uint8_t command_, uint8_t address_)
    : total(total_), offset(offset_), command(command_), address(address_) {}

void RKData::putData(const uint8_t* bytes, int count, int index, const std::function<void(const juce::String&)>& log) {
  if (count > 0) body.insert(body.end(), bytes, bytes + count);
  offset = index + 1;
  if (log)
    log("putData suer-----size:" + juce::String(count) + "   bOffset:" + juce::String(index) +
        "   offset:" + juce::String(offset));
}

namespace tonelink::reassembly {

bool acceptFrame(std::unique_ptr<RKData>& current, const std::vector<uint8_t>& d,
                 const std::function<void(const juce::String&)>& log) {
  const int count = static_cast<int>(d.size());
  if (count < 4) return false;
  const int index = d[2];
  int payloadStart;
  if (index == 0) {
    if (count < 6) return false;
    // Index 0 replaces whatever record was there, finished or not, so a partly received transfer
    // is discarded with its bytes.
    current = std::make_unique<RKData>(d[1], index, d[4], d[5]);
    payloadStart = 6;
  } else if (current != nullptr && !current->finished && index == current->offset) {
    payloadStart = 4;
  } else {
    if (log)
      log("putData error -----size:" + juce::String(count - 4) + "   bOffset:" + juce::String(index) +
          "   offset:" + juce::String(current != nullptr && !current->finished ? current->offset : 0));
    return false;
  }
  current->putData(d.data() + payloadStart, count - payloadStart, index, log);
  // The frame's own total decides the end: with total 3, index 1 leaves 2 and waits, index 2
  // leaves 1 and completes.
  if (static_cast<int>(d[1]) - index > 1) return false;
  current->finished = true;
  return true;
}

}  // namespace tonelink::reassembly
