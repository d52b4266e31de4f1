#include "device/RKMIDIManager.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "bridge/RKHandles.h"

std::atomic<RKMIDIManager*> RKMIDIManager::manager{nullptr};

namespace {

uintptr_t idOf(const RKDevice* handle) { return reinterpret_cast<uintptr_t>(handle); }
RKDevice* handleOf(uintptr_t id) { return reinterpret_cast<RKDevice*>(id); }

// Made once and never destroyed: exports may run while JUCE's shutdown list
// deletes the manager, and at process exit.
struct Registry {
  struct Entry {
    RKDevice* device = nullptr;
    int pins = 0;
    bool dying = false;
  };
  std::mutex registryLock;  // guards live
  std::condition_variable unpinned;
  std::map<uintptr_t, Entry> live;  // by handle; ids grow, so this is the order of connection
};

Registry& registry() {
  static Registry* const r = new Registry();
  return *r;
}

std::mutex g_managerLock;  // makes the manager once per shutdown-list run

}  // namespace

RKMIDIManager* RKMIDIManager::getInstance() {
  if (RKMIDIManager* m = manager.load()) return m;
  std::lock_guard<std::mutex> guard(g_managerLock);
  if (RKMIDIManager* m = manager.load()) return m;
  auto* m = new RKMIDIManager();
  manager.store(m);
  return m;
}

RKMIDIManager::~RKMIDIManager() {
  {
    std::lock_guard<std::mutex> guard(g_managerLock);
    RKMIDIManager* self = this;
    manager.compare_exchange_strong(self, nullptr);
  }
  // Devices connected from here on belong to the next manager.
  std::vector<uintptr_t> ids;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.registryLock);
    for (const auto& [id, entry] : r.live) ids.push_back(id);
  }
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) destroyDevice(handleOf(*it));
}

RKDevice* RKMIDIManager::connectDevice(const juce::String& inputIdentifier, const juce::String& outputIdentifier,
                                       const juce::String&, const std::function<void(RKDevice&, RKDevice*)>& prepare) {
  auto device = std::make_unique<RKDevice>(inputIdentifier, outputIdentifier);
  RKDevice* const handle = handleOf(tonelink::newHandleId());
  if (prepare) prepare(*device, handle);
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.registryLock);
  r.live.emplace(idOf(handle), Registry::Entry{device.release()});
  return handle;
}

RKMIDIManager::Pin RKMIDIManager::pin(const RKDevice* handle) {
  if (handle == nullptr) return {};
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.registryLock);
  auto it = r.live.find(idOf(handle));
  if (it == r.live.end() || it->second.dying) return {};
  ++it->second.pins;
  return Pin(it->first, it->second.device);
}

RKMIDIManager::Pin::~Pin() {
  if (device_ == nullptr) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.registryLock);
  auto it = r.live.find(id_);
  if (it != r.live.end()) --it->second.pins;
  r.unpinned.notify_all();
}

bool RKMIDIManager::destroyDevice(RKDevice* handle, const std::function<void(RKDevice&)>& lastWords) {
  Registry& r = registry();
  RKDevice* device = nullptr;
  {
    std::unique_lock<std::mutex> guard(r.registryLock);
    auto it = r.live.find(idOf(handle));
    if (it == r.live.end() || it->second.dying) return false;
    it->second.dying = true;  // no new pins; wait for the ones in use
    r.unpinned.wait(guard, [&] { return it->second.pins == 0; });
    device = it->second.device;
    r.live.erase(it);
  }
  // Outside the lock: both may post to the host.
  if (lastWords) lastWords(*device);
  delete device;
  return true;
}
