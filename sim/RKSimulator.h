// RKSimulator: a simulated device behind the port seam. Each simulator is a
// port pair (input and output with the same name) listed after the system's
// ports. Frames sent to its output are answered by an RKSimDevice on the
// simulator's own thread, which delivers the answers to its opened inputs,
// as a MIDI input thread would, after an optional latency. Destroying it unplugs the ports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device/RKPorts.h"
#include "sim/RKSimDevice.h"

namespace tonelink::sim {

class RKSimulator : public std::enable_shared_from_this<RKSimulator> {
 public:
  /// A new simulator listed under portName; null if the name is empty or taken.
  static std::shared_ptr<RKSimulator> create(const juce::String& portName);
  ~RKSimulator();

  /// Unplugs: the ports leave the lists, nothing more is answered or delivered.
  void unplug();

  juce::String name() const { return name_; }
  juce::String inputIdentifier() const { return "tonelink-sim:" + juce::String(serial_) + ":in"; }
  juce::String outputIdentifier() const { return "tonelink-sim:" + juce::String(serial_) + ":out"; }

  void setFaults(const Faults& f);
  /// Every answer goes out this long after the frame it answers arrived (0: at once).
  void setLatency(std::chrono::milliseconds latency);
  void setRegister(uint8_t address, Bytes body);
  std::optional<Bytes> writtenRegister(uint8_t address);
  /// At most this many received bytes are kept: the newest, counted in bytes,
  /// so the oldest kept message may have lost its start.
  static constexpr std::size_t kReceivedLimit = 1048576;
  /// Moves up to capacity received bytes (SysEx messages back to back) out,
  /// oldest first.
  Bytes takeReceived(std::size_t capacity);
  /// Runs f on the device state under the simulator's lock.
  template <typename F>
  auto withDevice(F&& f) {
    std::lock_guard<std::mutex> guard(lock_);
    return f(device_);
  }

  // Port plumbing (used by the sim back end).
  void hostSent(const juce::MidiMessage& message);
  void attachInput(const void* port, ports::InputHandler handler);
  void detachInput(const void* port);
  bool plugged() const;

 private:
  RKSimulator(const juce::String& name, int serial);
  void run();

  const juce::String name_;
  const int serial_;
  mutable std::mutex lock_;  // device_, inbox_, received_, plugged_, stop_
  std::condition_variable wake_;
  RKSimDevice device_;
  using Clock = std::chrono::steady_clock;
  std::deque<std::pair<Clock::time_point, Bytes>> inbox_;        // frames and when they arrived
  std::deque<std::pair<Clock::time_point, std::vector<Bytes>>> due_;  // answers and when they go out
  std::chrono::milliseconds latency_{0};
  std::deque<uint8_t> received_;  // newest kReceivedLimit bytes; a host may never take them
  bool plugged_ = true;
  bool stop_ = false;
  std::mutex deliveryLock_;  // held while an input handler runs; detaching waits for it
  std::vector<std::pair<const void*, ports::InputHandler>> inputs_;
  std::thread thread_;
};

/// Every plugged simulator, in order of creation.
std::vector<std::shared_ptr<RKSimulator>> pluggedSimulators();

}  // namespace tonelink::sim
