// Exports of the simulated device: UI developers and tests work against it
// without hardware. A handle is a never-reused id mapped to its simulator, so
// a destroyed simulator's handle is refused like a foreign one even when a
// newer simulator sits at the same address.
#include <cstring>
#include <map>
#include <mutex>

#include "bridge/RKHandles.h"
#include "sim/RKSimulator.h"
#include "bridge/RKText.h"
#include "tonelink.h"

namespace {

// Held only while the map is read or changed, not during calls into a simulator, so a slow call on
// one handle does not block the others.
std::mutex g_handlesLock;
std::map<uintptr_t, std::shared_ptr<tonelink::sim::RKSimulator>> g_handles;  // guarded by g_handlesLock

// Returns a shared owner, so a simulator destroyed by another thread meanwhile stays valid until
// the caller is done with it. An id not in the map gives null.
std::shared_ptr<tonelink::sim::RKSimulator> lookup(void* handle) {
  std::lock_guard<std::mutex> guard(g_handlesLock);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
  return it != g_handles.end() ? it->second : nullptr;
}

using tonelink::latin1;  // device-link texts are ISO 8859-1, byte for byte

}  // namespace

extern "C" {

TL_API void* simulatorCreate(const char* portName) {
  try {
    auto sim = tonelink::sim::RKSimulator::create(latin1(portName));
    if (sim == nullptr) return nullptr;
    // The handle is this number cast to a pointer. It is only ever a key for the map and must not
    // be dereferenced.
    const uintptr_t id = tonelink::newHandleId();
    std::lock_guard<std::mutex> guard(g_handlesLock);
    g_handles.emplace(id, std::move(sim));
    return reinterpret_cast<void*>(id);
  } catch (...) {
    return nullptr;
  }
}

TL_API void simulatorDestroy(void* sim) {
  std::shared_ptr<tonelink::sim::RKSimulator> s;
  {
    std::lock_guard<std::mutex> guard(g_handlesLock);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(sim));
    // A second destroy of the same handle ends here. Finding and erasing under one lock means that
    // of two threads destroying at once, only one goes on to unplug.
    if (it == g_handles.end()) return;
    s = std::move(it->second);
    g_handles.erase(it);
  }
  s->unplug();  // open ports keep the simulator object until they close
}

TL_API void simulatorSetLatency(void* sim, int32_t milliseconds) {
  if (auto s = lookup(sim)) s->setLatency(std::chrono::milliseconds(milliseconds));
}

TL_API void simulatorSetFaults(void* sim, int32_t dropEveryNth, int32_t refuseEveryNth, int32_t corruptEveryNth) {
  if (auto s = lookup(sim)) s->setFaults({dropEveryNth, refuseEveryNth, corruptEveryNth});
}

// Null data or a length of 0 or less sets an empty body. Only the low 8 bits of the address count:
// 0x105 means register 0x05.
TL_API void simulatorSetRegister(void* sim, int32_t address, const uint8_t* data, int32_t length) {
  auto s = lookup(sim);
  if (s == nullptr) return;
  tonelink::sim::Bytes body;
  if (data != nullptr && length > 0) body.assign(data, data + length);
  s->setRegister(static_cast<uint8_t>(address & 0xFF), std::move(body));
}

// Returns the full size of the body, not the number of bytes copied: with 20 bytes and a capacity
// of 8, 8 are copied and 20 is returned. A null buffer therefore just asks for the size.
TL_API int32_t simulatorGetRegister(void* sim, int32_t address, uint8_t* buffer, int32_t capacity) {
  auto s = lookup(sim);
  if (s == nullptr) return -1;
  const auto body = s->writtenRegister(static_cast<uint8_t>(address & 0xFF));
  if (!body) return -1;
  if (buffer != nullptr && capacity > 0 && !body->empty())
    std::memcpy(buffer, body->data(), std::min(body->size(), static_cast<std::size_t>(capacity)));
  return static_cast<int32_t>(body->size());
}

// Here the result is the number of bytes copied. A missing buffer or capacity gives 0 before
// anything is taken, while -1 is kept for an unknown handle.
TL_API int32_t simulatorTakeReceived(void* sim, uint8_t* buffer, int32_t capacity) {
  auto s = lookup(sim);
  if (s == nullptr || buffer == nullptr || capacity <= 0) return s == nullptr ? -1 : 0;
  const auto bytes = s->takeReceived(static_cast<std::size_t>(capacity));
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return static_cast<int32_t>(bytes.size());
}

}  // extern "C"

extern "C" {

// Gives -1 both for an unknown handle and when there is no last update, so 0 can only mean an
// update without sections.
TL_API int32_t simulatorFirmwareSectionCount(void* sim) {
  auto s = lookup(sim);
  if (s == nullptr) return -1;
  const auto update = s->withDevice([](tonelink::sim::RKSimDevice& d) { return d.lastUpdate(); });
  return update ? static_cast<int32_t>(update->size()) : -1;
}

// The update is fetched anew on each call, so index is checked against the update held now, not
// the one counted earlier.
TL_API int32_t simulatorFirmwareSection(void* sim, int32_t index, int32_t* sectionId, uint8_t* buffer,
                                        int32_t capacity) {
  auto s = lookup(sim);
  if (s == nullptr) return -1;
  const auto update = s->withDevice([](tonelink::sim::RKSimDevice& d) { return d.lastUpdate(); });
  if (!update || index < 0 || static_cast<std::size_t>(index) >= update->size()) return -1;
  const auto& section = (*update)[static_cast<std::size_t>(index)];
  // Stored even when buffer is null, so a first call can fetch the id and the full size, and a
  // second one the data.
  if (sectionId != nullptr) *sectionId = section.id;
  if (buffer != nullptr && capacity > 0 && !section.data.empty())  // an empty vector's data() may be null
    std::memcpy(buffer, section.data.data(), std::min(section.data.size(), static_cast<std::size_t>(capacity)));
  return static_cast<int32_t>(section.data.size());
}

}  // extern "C"
