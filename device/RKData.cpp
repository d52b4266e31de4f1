/*
 * Rebuilds a message from its numbered frames. acceptFrame opens a record on index 0 or continues
 * the open one when the index matches, and putData appends the payload and moves the expected
 * index on by one.
 */
#include "device/RKData.h"

#include "bridge/RKFileLog.h"

RKData::RKData(int32_t total_, int32_t offset_, uint8_t command_, uint8_t address_)
    : total(total_), offset(offset_), command(command_), address(address_) {}

void RKData::putData(const uint8_t* bytes, int count, int index) {
  if (count > 0) body.insert(body.end(), bytes, bytes + count);
  offset = index + 1;
  RKFileLog::instance()->Log("putData suer-----size:" + juce::String(count) + "   bOffset:" + juce::String(index) +
                                 "   offset:" + juce::String(offset),
                             RKFileLog::DBGL_INFO);
}

namespace tonelink::reassembly {

bool acceptFrame(std::unique_ptr<RKData>& current, const std::vector<uint8_t>& d) {
  const int count = static_cast<int>(d.size());
  if (count < 4) return false;
  const int index = d[2];
  int payloadStart;
  if (index == 0 || current == nullptr) {
    // A frame with index 0, or any frame while no record is open, opens one
    // and carries command and address in its first two payload bytes.
    if (count < 6) return false;
    // Replaces whatever record was open, so an index 0 arriving midway drops the partial body and
    // starts over.
    current = std::make_unique<RKData>(d[1], index, d[4], d[5]);
    payloadStart = 6;
  } else if (index == current->offset) {
    payloadStart = 4;
  } else {
    RKFileLog::instance()->Log("putData error -----size:" + juce::String(count - 4) + "   bOffset:" +
                                   juce::String(index) + "   offset:" + juce::String(current->offset),
                               RKFileLog::DBGL_INFO);
    return false;
  }
  current->putData(d.data() + payloadStart, count - payloadStart, index);
  // True on the last frame: with d[1] = 3, index 0 gives 3 and index 1 gives 2, both false, and
  // index 2 gives 1, true.
  return static_cast<int>(d[1]) - index <= 1;
}

}  // namespace tonelink::reassembly
