// RKFirmware: the firmware updater of one device. It sends an image section
// by section, one frame per tick, each frame waiting for the device's
// acknowledgement; lost or refused frames are resent from a budget of six
// for the whole transfer.
//
// Frames: Start; per section Section begin, its Data frames (19 payload bytes
// each, header total 255, index = frames sent modulo 256), Section end; then
// Finish (not awaited). Progress: (status 1 running / 0 finished / -1
// abandoned, done = data frames sent, total = data frames in all sections).
//
// Every "Locked" member requires the owning device's lock; progress reports
// are collected and posted by the device once that lock is released.
#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <vector>

#include "device/RKPorts.h"
#include "firmware/FirmwareImage.h"

struct FirmwareSection {
  FirmwareSectionEntry entry;
  int32_t sentChunks = 0;
  int32_t sentBytes = 0;
  int32_t chunkCount = 0;
  std::vector<uint8_t> payload;  ///< 0x11, section id, then the section's data
  bool useNibbles = true;
};

class RKFirmware : public juce::MultiTimer {
 public:
  static constexpr int kTimerId = 2;
  static constexpr int kChunkSize = 19;
  static constexpr int kResendBudget = 6;
  static constexpr int kJobKind = 2;

  struct Report {
    int status, done, total;
  };

  /// portName: the device's output port name when the updater was made.
  explicit RKFirmware(juce::String portName);
  ~RKFirmware() override;

  /// Begins a transfer of image (already checked to have sections within the
  /// file): sections rebuilt, counters reset, step 0.
  void beginLocked(const FirmwareHeader& header, const std::vector<uint8_t>& image,
                   const std::vector<tonelink::firmware::Section>& table, tonelink::ports::OutputPort* output);

  /// One tick; returns true when the updater's timer should stop.
  bool tickLocked(std::vector<Report>& reports);

  /// An acknowledgement transfer's payload; returns true when the timer should stop.
  bool acknowledgeLocked(const uint8_t* bytes, int count, std::vector<Report>& reports);

  /// Abandons the transfer (reports -1 once a progress callback has been set).
  void resetLocked(std::vector<Report>& reports);

  /// Forgets the output port (the device is closing it).
  void detachLocked() { output = nullptr; }

  /// Called by the updater's own timer (library-timer build).
  void timerCallback(int timerId) override;
  /// Set by the owning device: runs its firmware tick under its lock.
  std::function<void()> onTimer;

  bool progressCallbackSet = false;
  juce::String portName;
  FirmwareHeader header;
  tonelink::ports::OutputPort* output = nullptr;
  bool useNibbles = true;
  std::vector<FirmwareSection> sections;
  int step = 0;
  int waiting = 0;
  int sectionIndex = 0;
  int resendCount = 0;
  std::vector<uint8_t> lastMessage;  ///< last frame sent, for resends; empty when none
  int ticksSinceSend = 0;
  bool active = false;  ///< a transfer runs (from a start until Finish or abandonment)

  int doneChunks() const;
  int totalChunks() const;

 private:
  void sendFrame(std::vector<uint8_t> frame);
  bool resendLocked(std::vector<Report>& reports);
  void report(std::vector<Report>& reports, int status);

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(RKFirmware)
};
