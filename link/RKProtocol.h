// The numbers of the device protocol and of the library's host-facing state,
// named once. Everything that speaks to the device (link, firmware updater,
// simulated device) or reports to the host takes them from here.
#pragma once

#include <cstdint>

namespace tonelink::protocol {

// Transfers: command byte, address byte, body.
constexpr uint8_t kCommandWrite = 0x11;     ///< a write; each frame is acknowledged
constexpr uint8_t kCommandReadReply = 0x12; ///< what a device answers a read of 0x13/0x14 with
constexpr uint8_t kCommandAck = 0x13;       ///< acknowledgement; body byte 0: 0 taken, else refused
constexpr uint8_t kCommandAckAlt = 0x14;    ///< acknowledgement, second form
inline bool isAcknowledgement(int command) { return command == kCommandAck || command == kCommandAckAlt; }
constexpr uint8_t kAckTaken = 0x00;
constexpr uint8_t kAckRefused = 0x01;
/// Address '0': its transfers never travel compressed.
constexpr uint8_t kUncompressedAddress = 0x30;

// Frames.
constexpr int kChunkSize = 19;           ///< payload bytes per frame

// The outgoing queue.
constexpr int kMaxResends = 9;              ///< returns to resend a message may make; the next fails it
constexpr int kAnswerWaitTicksHost = 1000;  ///< ticks a frame waits for its answer, host-driven ticks
constexpr int kAnswerWaitTicksTimers = 3000; ///< the same with the library's 1 ms timers
/// Waits after which a transmission's answer is taken as lost: answers later
/// than this may be taken for another frame's (reads back verify against it).
constexpr int kAnswerHorizonWaits = 4;
/// What the queue reads an address back with to verify a write (opt-in): the
/// device answers it with a data transfer from that address holding its bytes.
constexpr uint8_t kCommandRead = 0x20;

// Firmware transfer frames (each a one-frame write unless noted).
constexpr uint8_t kFirmwareStart = 0x60;
constexpr uint8_t kFirmwareSectionBegin = 0x61;
constexpr uint8_t kFirmwareEnd = 0x6E;   ///< Section end (with the section id) and Finish (0x6E 0x6E)
constexpr int kFirmwareDataTotal = 255;  ///< header total of every data frame
constexpr int kFirmwareResendBudget = 6; ///< resends for the whole transfer

/// RKDevice::deviceMode values.
enum DeviceMode : int32_t { kModeNormal = 0, kModeFirmware = 2 };

/// Timer ids, also the ids of the host's timerCallback.
enum TimerId : int32_t { kQueueTimer = 0, kFirmwareTimer = 2, kMessagePump = 9 };

/// Job kinds of progress reports (the fourth value of kind 2).
enum JobKind : int32_t { kJobFirmware = 2, kJobConversion = 111 };

/// Firmware progress statuses.
enum FirmwareStatus : int32_t { kFirmwareRunning = 1, kFirmwareFinished = 0, kFirmwareAbandoned = -1 };

/// Conversion progress statuses: (2, block, blocks) and (2, -1, -1) while it
/// runs, then exactly one ending, (3, 0, 0) with the record delivered or
/// (-1, 0, 0) when the job failed. A cancelled job ends with neither.
enum ConversionStatus : int32_t { kConversionRunning = 2, kConversionEnded = 3, kConversionFailed = -1 };

/// Results of a queued message (kind 3).
enum SendResultCode : int32_t { kResultDone = 2, kResultFailed = 3 };

}  // namespace tonelink::protocol
