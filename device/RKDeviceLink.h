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

}  // namespace tonelink::devicelink
