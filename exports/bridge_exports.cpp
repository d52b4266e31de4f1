// Exports of the host bridge: binding the Dart table, the device's port, the
// native-to-host call test and the host-driven timer steps.
#include "bridge/DartApiDL.h"
#include "bridge/RKFileLog.h"
#include "bridge/RKTicks.h"
#include "device/RKDeviceLink.h"
#include "link/RKProtocol.h"
#include "tonelink.h"

extern "C" {

TL_API intptr_t InitDartApiDL(void* data) {
  try {
    RKFileLog::instance()->Log("Init dart API DL", RKFileLog::DBGL_INFO);
  } catch (...) {
  }
  return tonelink::dart::initializeApiDL(data);
}

TL_API void registerSendPort(RKDevice* device, int64_t port) {
  try {
    (void)tonelink::devicelink::setSendPort(device, port);
  } catch (...) {
  }
}

TL_API void executeCallback(void (*callback)(int32_t, int32_t, int32_t, int32_t, int32_t)) {
  if (callback != nullptr) callback(0, 1, 0, 1, 1);
}

TL_API void timerCallback(RKDevice* device, int32_t timerId) {
  try {
    if (device != nullptr) tonelink::devicelink::runTimerStep(device, timerId);
    if (timerId == tonelink::protocol::kMessagePump && !tonelink::ticks::libraryRunsTimers()) tonelink::ticks::pumpOnce();
  } catch (...) {
  }
}

}  // extern "C"
