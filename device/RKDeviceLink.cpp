#include "device/RKDeviceLink.h"

#include <atomic>

#include "device/RKMIDIManager.h"
#include "device/RKProtocol.h"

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

namespace tonelink::devicelink {
namespace {
std::atomic<void (*)(RKDevice*)> stopHook{nullptr}, forgetHook{nullptr};
}  // namespace

void setConversionWorker(ConversionWorker worker) {
  stopHook.store(worker.stopForDisconnect);
  forgetHook.store(worker.forgetDevice);
}

ConversionWorker conversionWorker() { return {stopHook.load(), forgetHook.load()}; }

}  // namespace tonelink::devicelink
