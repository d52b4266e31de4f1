// RKData: the transfer being reassembled from the device's frames. A frame
// with index 0 always opens a new record; later frames must arrive in index
// order. Plain state, guarded by the device's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <juce_core/juce_core.h>

class RKData {
 public:
  RKData(int32_t total, int32_t offset, uint8_t command, uint8_t address);

  /// Appends a frame's payload and expects the frame after index next.
  void putData(const uint8_t* bytes, int count, int index,
               const std::function<void(const juce::String&)>& log = {});

  int32_t total;
  int32_t offset;  ///< index of the next frame expected
  uint8_t command;
  uint8_t address;
  std::vector<uint8_t> body;  ///< payload bytes so far, without command and address
  bool finished = false;      ///< completed (or failed): takes no more frames

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(RKData)
};

namespace tonelink::reassembly {

/// Feeds one decoded frame (CRC, total, index, length, payload) into the
/// record. Returns true when the frame completes a transfer; current then
/// holds it, marked finished. Only a frame with index 0 opens a transfer: a
/// later frame with no open transfer (its first frame was lost), a frame for
/// a finished one and an out-of-sequence frame are dropped and leave current
/// unchanged, since their payload cannot be placed. So are frames shorter
/// than their header (fewer than 6 bytes when opening a record, 4 otherwise).
bool acceptFrame(std::unique_ptr<RKData>& current, const std::vector<uint8_t>& frame,
                 const std::function<void(const juce::String&)>& log = {});

}  // namespace tonelink::reassembly
