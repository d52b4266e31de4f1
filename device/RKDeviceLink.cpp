#include "device/RKDeviceLink.h"

namespace tonelink::devicelink {

// No device can be connected yet, so every handle is unknown.
bool setSendPort(RKDevice*, int64_t) { return false; }
void runTimerStep(RKDevice*, int32_t) {}

}  // namespace tonelink::devicelink
