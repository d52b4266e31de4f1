// What the host bridge needs from the device link: the live-handle check and
// the per-device timer steps. Unknown or dead handles are refused.
#pragma once

#include <cstdint>

#include "tonelink.h"

namespace tonelink::devicelink {

/// Stores port as the device's Dart port; false (nothing changed) for a handle that is not live.
bool setSendPort(RKDevice* device, int64_t port);

/// Runs the device's timer step for timerId (0: queue, 2: firmware updater); no-op for a dead handle.
void runTimerStep(RKDevice* device, int32_t timerId);

/// The model-conversion worker's part in the device link, installed by the
/// conversion subsystem when the library loads (absent in programs without it).
struct ConversionWorker {
  /// device is being disconnected: a job reporting to it, or to no live
  /// device, is stopped (forget the device, request a stop, wait for the end).
  void (*stopForDisconnect)(RKDevice* device) = nullptr;
  /// device has gone: a job reporting to it forgets it (its reports are dropped).
  void (*forgetDevice)(RKDevice* device) = nullptr;
};
void setConversionWorker(ConversionWorker worker);
ConversionWorker conversionWorker();

}  // namespace tonelink::devicelink
