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
// Plain state driven by ticks and acknowledgements: no timer, no printing.
// Frames to send and notes to print collect until the owning device takes
// them, progress in the caller's report list; the device sends, prints and
// posts them and runs the updater's timer (id 2). Every "Locked" member
// requires the owning device's lock. Answers name no frame, so each acknowledgement is matched to the
// oldest transmission still waiting (RKAnswerLedger), and the next frame goes
// out only once no earlier transmission may still be answered: a late answer
// to a resent frame is never counted for the frame after it. An answer no
// transmission can own abandons the transfer: finished (status 0) means every
// frame of every section was acknowledged in order.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "link/RKAnswerLedger.h"
#include "link/RKProtocol.h"
#include "firmware/FirmwareImage.h"

class RKFirmware {
 public:
  static constexpr int kChunkSize = tonelink::protocol::kChunkSize;
  static constexpr int kResendBudget = tonelink::protocol::kFirmwareResendBudget;
  static constexpr int kJobKind = tonelink::protocol::kJobFirmware;

  struct Report {
    int status, done, total;
  };

  /// What the updater has to say on standard output; the owner prints it.
  enum class Note { AllFinished, ResendWithoutOutput };

  /// answerWaitTicks: ticks a frame waits for its acknowledgement.
  explicit RKFirmware(int answerWaitTicks);

  /// Begins a transfer of image (already checked to have sections within the
  /// file): sections rebuilt, counters reset, step 0. hasOutput: whether
  /// the device's output port is open (resends without one are only noted).
  void beginLocked(const std::vector<uint8_t>& image, const std::vector<tonelink::firmware::Section>& table,
                   bool hasOutput);

  /// One tick; returns true when the updater's timer should stop. nowMs: as
  /// for the command queue, a frame waits at least as many milliseconds as
  /// ticks (negative: no clock).
  bool tickLocked(std::vector<Report>& reports, int64_t nowMs = -1);

  /// An acknowledgement transfer's payload; returns true when the timer should stop.
  bool acknowledgeLocked(const uint8_t* bytes, int count, std::vector<Report>& reports);

  /// Abandons the transfer; reports -1 when one was running and progress was asked for.
  void resetLocked(std::vector<Report>& reports);

  /// A start was asked for: an abandonment from now on is reported.
  void wantProgressLocked() { progressWanted = true; }

  /// A transfer runs (from a start until Finish or abandonment).
  bool activeLocked() const { return active; }

  /// The frames to send and the notes to print since the last take, in order;
  /// the owner takes them after each call.
  std::vector<std::vector<uint8_t>> takeOutgoingLocked() { return std::exchange(outgoing, {}); }
  std::vector<Note> takeNotesLocked() { return std::exchange(notes, {}); }

  int doneChunks() const;
  int totalChunks() const;

 private:
  struct Section {
    FirmwareSectionEntry entry;
    int32_t sentChunks = 0;
    int32_t sentBytes = 0;
    int32_t chunkCount = 0;
    std::vector<uint8_t> payload;  ///< 0x11, section id, then the section's data
  };

  void sendFrame(std::vector<uint8_t> frame);
  void transmit();
  bool resendLocked(std::vector<Report>& reports);
  void report(std::vector<Report>& reports, int status);

  const int answerWaitTicks;
  bool progressWanted = false;
  bool hasOutput = false;
  std::vector<std::vector<uint8_t>> outgoing;
  std::vector<Note> notes;
  std::vector<Section> sections;
  int step = 0;
  int waiting = 0;
  int sectionIndex = 0;
  int resendCount = 0;
  std::vector<uint8_t> lastMessage;  ///< last frame sent, for resends; empty when none
  int ticksSinceSend = 0;
  bool active = false;
  int64_t now = -1, sentAt = -1;
  int frameSerial = 0;             ///< counts frames (not resends) of this transfer
  int64_t tickCount = 0;
  tonelink::link::RKAnswerLedger answers;  ///< transmissions awaiting their answer, by frame serial

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(RKFirmware)
};
