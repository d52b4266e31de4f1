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
// Plain state driven by ticks and acknowledgements: frames to send collect in
// `outgoing` and progress in the caller's report list; the owning device
// sends and posts them. Every "Locked" member requires the owning device's
// lock. Answers name no frame, so each acknowledgement is matched to the
// oldest transmission still waiting (RKAnswerLedger), and the next frame goes
// out only once no earlier transmission may still be answered: a late answer
// to a resent frame is never counted for the frame after it. An answer no
// transmission can own abandons the transfer: finished (status 0) means every
// frame of every section was acknowledged in order.
#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <vector>

#include "link/RKAnswerLedger.h"
#include "link/RKProtocol.h"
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
  static constexpr int kTimerId = tonelink::protocol::kFirmwareTimer;
  static constexpr int kChunkSize = tonelink::protocol::kChunkSize;
  static constexpr int kResendBudget = tonelink::protocol::kFirmwareResendBudget;
  static constexpr int kJobKind = tonelink::protocol::kJobFirmware;

  struct Report {
    int status, done, total;
  };

  /// portName: the device's output port name when the updater was made;
  /// answerWaitTicks: ticks a frame waits for its acknowledgement.
  RKFirmware(juce::String portName, int answerWaitTicks);
  ~RKFirmware() override;

  /// Begins a transfer of image (already checked to have sections within the
  /// file): sections rebuilt, counters reset, step 0. hasOutput: whether
  /// the device's output port is open (resends without one are only logged).
  void beginLocked(const FirmwareHeader& header, const std::vector<uint8_t>& image,
                   const std::vector<tonelink::firmware::Section>& table, bool hasOutput);

  /// One tick; returns true when the updater's timer should stop. nowMs: as
  /// for the command queue, a frame waits at least as many milliseconds as
  /// ticks (negative: no clock).
  bool tickLocked(std::vector<Report>& reports, int64_t nowMs = -1);

  /// An acknowledgement transfer's payload; returns true when the timer should stop.
  bool acknowledgeLocked(const uint8_t* bytes, int count, std::vector<Report>& reports);

  /// Abandons the transfer; reports -1 when one was running.
  void resetLocked(std::vector<Report>& reports);

  /// Called by the updater's own timer (library-timer build).
  void timerCallback(int timerId) override;
  /// Set by the owning device: runs its firmware tick under its lock.
  std::function<void()> onTimer;

  bool progressCallbackSet = false;
  juce::String portName;
  FirmwareHeader header;
  bool hasOutput = false;
  std::vector<std::vector<uint8_t>> outgoing;  ///< frames to send, taken by the owner after each call
  bool useNibbles = true;
  std::vector<FirmwareSection> sections;
  int step = 0;
  int waiting = 0;
  int sectionIndex = 0;
  int resendCount = 0;
  std::vector<uint8_t> lastMessage;  ///< last frame sent, for resends; empty when none
  int ticksSinceSend = 0;
  bool active = false;  ///< a transfer runs (from a start until Finish or abandonment)
  int answerWaitTicks;

  int doneChunks() const;
  int totalChunks() const;

 private:
  void sendFrame(std::vector<uint8_t> frame);
  void transmit();
  int64_t now = -1, sentAt = -1;
  int frameSerial = 0;             ///< counts frames (not resends) of this transfer
  int64_t tickCount = 0;
  tonelink::link::RKAnswerLedger answers;  ///< transmissions awaiting their answer, by frame serial
  bool resendLocked(std::vector<Report>& reports);
  void report(std::vector<Report>& reports, int status);

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(RKFirmware)
};
