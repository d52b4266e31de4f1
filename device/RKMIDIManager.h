// RKMIDIManager: the process-wide registry of devices. The host holds only
// handles, opaque ids that are never reused (bridge/RKHandles.h); the registry
// maps each to its live device, so a handle whose device was deleted is
// refused even when a newer device occupies the same memory. Failed
// connections are registered too. A device is never deleted while an export
// uses it (Pin).
//
// The registry lives for the whole process. The manager object is JUCE's
// shutdown hook: when DeletedAtShutdown::deleteAll deletes it, the devices
// registered then are deleted, and the next export makes a new manager.
#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>

#include "device/RKDevice.h"

class RKMIDIManager : public juce::DeletedAtShutdown {
 public:
  /// The manager: made on first use, and made again after JUCE's shutdown list deleted it.
  static RKMIDIManager* getInstance();
  static std::atomic<RKMIDIManager*> manager;

  /// Deletes the devices registered at this point, the last connected first.
  ~RKMIDIManager() override;

  /// Opens a device on the two ports and returns its new handle, also when a
  /// port failed; name is not used. prepare runs before any other export can reach the device.
  static RKDevice* connectDevice(const juce::String& inputIdentifier, const juce::String& outputIdentifier,
                                 const juce::String& name,
                                 const std::function<void(RKDevice& device, RKDevice* handle)>& prepare);

  /// Unregisters the handle, waits until no export uses its device, runs
  /// lastWords (no lock held) and deletes the device. False for a handle that
  /// is not live, or that another caller is already deleting.
  static bool destroyDevice(RKDevice* handle, const std::function<void(RKDevice& device)>& lastWords = {});

  /// Keeps a live device from being deleted while an export uses it.
  class Pin {
   public:
    Pin() = default;
    Pin(Pin&& other) noexcept : id_(other.id_), device_(other.device_) { other.device_ = nullptr; }
    Pin& operator=(Pin&&) = delete;
    ~Pin();
    RKDevice* get() const { return device_; }
    explicit operator bool() const { return device_ != nullptr; }
    RKDevice* operator->() const { return device_; }

   private:
    friend class RKMIDIManager;
    Pin(uintptr_t id, RKDevice* d) : id_(id), device_(d) {}
    uintptr_t id_ = 0;
    RKDevice* device_ = nullptr;
  };
  /// The device of a live handle; an empty pin for null, unknown or dying handles.
  static Pin pin(const RKDevice* handle);

 private:
  RKMIDIManager() = default;
};
