#include "device/RKMIDIManager.h"

std::atomic<RKMIDIManager*> RKMIDIManager::manager{nullptr};

RKMIDIManager* RKMIDIManager::getInstance() {
  static std::once_flag once;
  std::call_once(once, [] { manager.store(new RKMIDIManager()); });
  return manager.load();
}

RKMIDIManager::~RKMIDIManager() {
  // last connected first
  while (RKDevice* d = lastDevice()) destroyDevice(d);
  manager.store(nullptr);
}

RKDevice* RKMIDIManager::connectDevice(const juce::String& inputIdentifier, const juce::String& outputIdentifier,
                                       const juce::String&) {
  auto* device = new RKDevice(inputIdentifier, outputIdentifier);
  std::lock_guard<std::mutex> guard(registryLock);
  (device->connectionStatus == 0 ? devices : failed).add(device);
  live.emplace(device, Entry{});
  return device;
}

RKMIDIManager::Pin RKMIDIManager::pin(RKDevice* device) {
  if (device == nullptr) return {};
  std::lock_guard<std::mutex> guard(registryLock);
  auto it = live.find(device);
  if (it == live.end() || it->second.dying) return {};
  ++it->second.pins;
  return Pin(device);
}

RKMIDIManager::Pin::~Pin() {
  if (device_ != nullptr) {
    if (RKMIDIManager* m = RKMIDIManager::manager.load()) m->unpin(device_);
  }
}

void RKMIDIManager::unpin(RKDevice* device) {
  std::lock_guard<std::mutex> guard(registryLock);
  auto it = live.find(device);
  if (it != live.end()) --it->second.pins;
  unpinned.notify_all();
}

bool RKMIDIManager::destroyDevice(RKDevice* device) {
  {
    std::unique_lock<std::mutex> guard(registryLock);
    auto it = live.find(device);
    if (it == live.end() || it->second.dying) return false;
    it->second.dying = true;  // no new pins; wait for the ones in use
    unpinned.wait(guard, [&] { return live.at(device).pins == 0; });
    live.erase(device);
    devices.removeObject(device, false);
    failed.removeObject(device, false);
  }
  delete device;  // outside the lock: its destructor may post to the host
  return true;
}

bool RKMIDIManager::isListed(RKDevice* device) {
  std::lock_guard<std::mutex> guard(registryLock);
  return devices.contains(device);
}

int RKMIDIManager::listedCount() {
  std::lock_guard<std::mutex> guard(registryLock);
  return devices.size();
}

RKDevice* RKMIDIManager::lastDevice() {
  std::lock_guard<std::mutex> guard(registryLock);
  if (!devices.isEmpty()) return devices.getLast();
  return failed.isEmpty() ? nullptr : failed.getLast();
}
