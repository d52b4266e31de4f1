// Exports of the device link: port scans, connection, presence, commands and
// per-device options. Handles are checked against the live registry: a null,
// dead or foreign handle is refused with the failure result. Every export is
// safe from any thread: the registry and the port seam have their own locks.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bridge/RKFileLog.h"
#include "bridge/RKHostMessages.h"
#include "exports/RKConversionJobs.h"
#include "device/RKDeviceLink.h"
#include "device/RKMIDIManager.h"
#include "bridge/RKText.h"
#include "tonelink.h"

namespace {

void log(const char* text) { RKFileLog::instance()->Log(text, RKFileLog::DBGL_INFO); }

using tonelink::latin1;  // device-link texts are ISO 8859-1, byte for byte

void scan(const std::vector<tonelink::ports::PortInfo>& ports, const char* nameFilter,
          void (*result)(const int32_t*, int32_t)) {
  const juce::String filter = latin1(nameFilter);
  std::vector<int32_t> indices;
  for (std::size_t i = 0; i < ports.size(); ++i)
    if (ports[i].name.contains(filter)) indices.push_back(static_cast<int32_t>(i));
  if (result != nullptr) result(indices.data(), static_cast<int32_t>(indices.size()));
}

juce::String identifierAt(const std::vector<tonelink::ports::PortInfo>& ports, int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= ports.size()) return {};
  return ports[static_cast<std::size_t>(index)].identifier;
}

}  // namespace

extern "C" {

TL_API void scanInDevice(const char* nameFilter, void (*result)(const int32_t* indices, int32_t count)) {
  try {
    log("scanInDevice-----");
    RKMIDIManager::getInstance();
    scan(tonelink::ports::availableInputs(), nameFilter, result);
  } catch (...) {
  }
}

TL_API void scanOutDevice(const char* nameFilter, void (*result)(const int32_t* indices, int32_t count)) {
  try {
    RKMIDIManager::getInstance();
    scan(tonelink::ports::availableOutputs(), nameFilter, result);
  } catch (...) {
  }
}

TL_API RKDevice* connectDevice(int32_t inputIndex, int32_t outputIndex, const char* name, int64_t incomingTag,
                               int64_t connectionTag, int64_t sendResultTag) {
  try {
    RKMIDIManager::getInstance();
    const juce::String deviceName = latin1(name);
    // An index outside the current lists opens nothing: the handle comes back failed (status -1).
    const juce::String inputId = identifierAt(tonelink::ports::availableInputs(), inputIndex);
    const juce::String outputId = identifierAt(tonelink::ports::availableOutputs(), outputIndex);
    // Every message names the device by the handle the host holds, never by its address.
    RKDevice* handle = RKMIDIManager::connectDevice(inputId, outputId, deviceName, [=](RKDevice& device, RKDevice* h) {
      device.setHooks(
          [incomingTag, h](RKDevice* d, int address, const uint8_t* bytes, int count, int command) {
            // A refused post (no port registered yet) hands the buffer to no one.
            if (!tonelink::host::postIncoming(d->sendPort.load(), incomingTag, h, address, bytes, count, command))
              std::free(const_cast<uint8_t*>(bytes));
          },
          [sendResultTag, h](RKDevice* d, int id, int result, int address) {
            tonelink::host::postSendResult(d->sendPort.load(), sendResultTag, h, address, id, result);
          },
          [connectionTag, h](RKDevice* d, int value) {
            tonelink::host::postConnection(d->sendPort.load(), connectionTag, h, value);
          });
    });
    std::fputs("\n connectDevice: ", stdout);
    std::fflush(stdout);
    return handle;
  } catch (...) {
    return nullptr;
  }
}

TL_API bool checkDeviceConnecting(RKDevice* device) {
  try {
    RKMIDIManager::getInstance();
    juce::String in, out;
    {
      RKMIDIManager::Pin d = RKMIDIManager::pin(device);
      if (!d) return false;
      in = d->inputIdentifier();
      out = d->outputIdentifier();
    }
    // Listed unpinned: listing waits for the message thread, which may be
    // waiting in a disconnect of this device for its pins to go.
    if (in.isNotEmpty() && out.isNotEmpty()) {
      bool inputPresent = false, outputPresent = false;
      for (const auto& p : tonelink::ports::availableInputs()) inputPresent = inputPresent || p.identifier == in;
      if (inputPresent)
        for (const auto& p : tonelink::ports::availableOutputs()) outputPresent = outputPresent || p.identifier == out;
      if (inputPresent && outputPresent) return static_cast<bool>(RKMIDIManager::pin(device));  // false once disconnected
    }
    // Gone (or never connected): false tells the host the handle is dead. Of
    // several threads checking at once, only the one that deletes the device
    // reports it gone.
    RKMIDIManager::destroyDevice(device, [](RKDevice& d) { d.notifyConnection(-1); });
    tonelink::jobs::forgetJobDevice(device);
    return false;
  } catch (...) {
    return false;
  }
}

TL_API void disConnectDevice(RKDevice* device) {
  try {
    log("disConnectDevice");
    RKMIDIManager::getInstance();
    // Only a job that reports to this device (or to none that is live) is cancelled.
    tonelink::jobs::stopJobForDisconnect(device);
    RKMIDIManager::destroyDevice(device);
    log("disConnectDevice over");
  } catch (...) {
  }
}

TL_API int32_t sendMidiMessage(RKDevice* device, int32_t address, const uint8_t* data, int32_t length,
                               int32_t command) {
  try {
    RKMIDIManager::Pin d = RKMIDIManager::pin(device);
    if (!d) return -1;
    return d->addSendMessage(static_cast<uint8_t>(address & 0xFF), data, length, static_cast<uint8_t>(command & 0xFF));
  } catch (...) {
    return -1;
  }
}

TL_API int32_t deviceProcessCallback(RKDevice* device, int64_t processTag) {
  try {
    RKMIDIManager::Pin d = RKMIDIManager::pin(device);
    if (!d) return -1;
    d->setProcessCallback([processTag, device](RKDevice* dev, int a, int b, int c, int e) {
      tonelink::host::postProcess(dev->sendPort.load(), processTag, device, a, b, c, e);
    });
    return 0;
  } catch (...) {
    return -1;
  }
}

TL_API bool setDeviceCompress(RKDevice* device, int32_t flag) {
  try {
    RKMIDIManager::Pin d = RKMIDIManager::pin(device);
    if (!d) return false;
    d->setDeviceCompress(flag == 1);
    return true;
  } catch (...) {
    return false;
  }
}

TL_API int32_t setDeviceVerifyWrites(RKDevice* device, int32_t on) {
  try {
    RKMIDIManager::Pin d = RKMIDIManager::pin(device);
    if (!d) return -1;
    return d->setVerifyWrites(on != 0) ? 1 : 0;
  } catch (...) {
    return -1;
  }
}

TL_API void setNoFilterArray(RKDevice* device, const uint8_t* addresses, int32_t count) {
  try {
    RKMIDIManager::Pin d = RKMIDIManager::pin(device);
    if (d) d->setNoFilterArray(addresses, count);
  } catch (...) {
  }
}

}  // extern "C"
