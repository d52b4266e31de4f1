// RKMIDIManager: the process-wide list of devices. `devices` holds the
// connected ones (both ports opened) in order of connection; every handle
// ever given to the host, failed connections included, is also known to the
// registry, so that dead or foreign handles are refused instead of used, and
// a device is never deleted while an export is still using it.
#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "device/RKDevice.h"

class RKMIDIManager : public juce::DeletedAtShutdown {
 public:
  /// The manager, made on first use.
  static RKMIDIManager* getInstance();
  static std::atomic<RKMIDIManager*> manager;

  ~RKMIDIManager() override;

  /// Opens a device on the two ports; listed in `devices` when both opened.
  /// The handle is returned (and registered) also when a port failed.
  RKDevice* connectDevice(const juce::String& inputIdentifier, const juce::String& outputIdentifier,
                          const juce::String& name);

  /// Unregisters device, waits until no export uses it, removes it from
  /// `devices` and deletes it. False for an unknown handle.
  bool destroyDevice(RKDevice* device);

  /// Keeps a live device from being deleted while an export uses it.
  class Pin {
   public:
    Pin() = default;
    Pin(Pin&& other) noexcept : device_(other.device_) { other.device_ = nullptr; }
    Pin& operator=(Pin&&) = delete;
    ~Pin();
    RKDevice* get() const { return device_; }
    explicit operator bool() const { return device_ != nullptr; }
    RKDevice* operator->() const { return device_; }

   private:
    friend class RKMIDIManager;
    explicit Pin(RKDevice* d) : device_(d) {}
    RKDevice* device_ = nullptr;
  };
  /// An empty pin for null, unknown or dying handles.
  Pin pin(RKDevice* device);

  bool isListed(RKDevice* device);
  int listedCount();

  juce::OwnedArray<RKDevice> devices;  ///< connected devices, in order of connection

 private:
  RKMIDIManager() = default;
  void unpin(RKDevice* device);

  RKDevice* lastDevice();

  struct Entry {
    int pins = 0;
    bool dying = false;
  };
  std::mutex registryLock;  // guards live, devices and failed
  std::condition_variable unpinned;
  std::unordered_map<RKDevice*, Entry> live;  ///< every handle given out
  juce::OwnedArray<RKDevice> failed;          ///< handles whose ports did not both open
};
