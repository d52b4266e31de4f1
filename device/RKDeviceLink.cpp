/*
 * Pins the device behind a host handle for the length of one call, so destroyDevice waits until
 * the port is stored or the timer step returns.
 */
#include "device/RKDeviceLink.h"

#include "device/RKMIDIManager.h"
#include "link/RKProtocol.h"

namespace tonelink::devicelink {

bool setSendPort(RKDevice* device, int64_t port) {
  RKMIDIManager::Pin d = RKMIDIManager::pin(device);
  if (!d) return false;
  d->setSendPort(port);
  return true;
}

void runTimerStep(RKDevice* device, int32_t timerId) {
  RKMIDIManager::Pin d = RKMIDIManager::pin(device);
  if (!d) return;
  if (timerId == tonelink::protocol::kFirmwareTimer)
    d->firmwareTimerStep();
  else
    d->timerCallback(timerId);
}

}  // namespace tonelink::devicelink
