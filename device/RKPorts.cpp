#include "device/RKPorts.h"

#include <algorithm>
#include <mutex>

#include "bridge/RKTicks.h"

namespace tonelink::ports {
namespace {

// Serialises everything that reaches a back end's shared state: the list of
// back ends, listing ports, and opening, starting and closing them. JUCE's
// ALSA client, for one, is a process-wide object that it makes and frees
// with no lock of its own. Sends do not take it. Held only by the calls
// below, never while a handler or the host is called.
std::mutex portLock;
std::vector<Backend*> g_added;  // guarded by portLock

std::vector<Backend*> backendsLocked() {
  std::vector<Backend*> all{&systemBackend()};
  all.insert(all.end(), g_added.begin(), g_added.end());
  return all;
}

Backend* ownerOfLocked(const juce::String& identifier) {
  const auto all = backendsLocked();
  for (auto it = all.rbegin(); it != all.rend(); ++it)  // the system back end last: it claims anything
    if ((*it)->owns(identifier)) return *it;
  return &systemBackend();
}

class LockedInput final : public InputPort {
 public:
  explicit LockedInput(std::unique_ptr<InputPort> port) : port_(std::move(port)) {}
  ~LockedInput() override {
    std::lock_guard<std::mutex> guard(portLock);
    port_.reset();
  }
  juce::String identifier() const override { return port_->identifier(); }
  void start() override {
    std::lock_guard<std::mutex> guard(portLock);
    port_->start();
  }

 private:
  std::unique_ptr<InputPort> port_;
};

class LockedOutput final : public OutputPort {
 public:
  explicit LockedOutput(std::unique_ptr<OutputPort> port) : port_(std::move(port)) {}
  ~LockedOutput() override {
    std::lock_guard<std::mutex> guard(portLock);
    port_.reset();
  }
  juce::String identifier() const override { return port_->identifier(); }
  juce::String name() const override { return port_->name(); }
  void startBackgroundThread() override { port_->startBackgroundThread(); }
  void sendMessageNow(const juce::MidiMessage& message) override { port_->sendMessageNow(message); }

 private:
  std::unique_ptr<OutputPort> port_;
};

}  // namespace

void addBackend(Backend* backend) {
  std::lock_guard<std::mutex> guard(portLock);
  if (std::find(g_added.begin(), g_added.end(), backend) == g_added.end()) g_added.push_back(backend);
}

void removeBackend(Backend* backend) {
  std::lock_guard<std::mutex> guard(portLock);
  g_added.erase(std::remove(g_added.begin(), g_added.end(), backend), g_added.end());
}

// Listing and opening run on JUCE's message thread: JUCE makes its CoreMIDI
// client in the first of them, and a client made elsewhere misses the
// system's port notifications. The hop comes before portLock, which is never
// held while waiting for that thread.
std::vector<PortInfo> availableInputs() {
  std::vector<PortInfo> out;
  ticks::onMessageThread([&] {
    std::lock_guard<std::mutex> guard(portLock);
    for (Backend* b : backendsLocked()) {
      auto list = b->inputs();
      out.insert(out.end(), list.begin(), list.end());
    }
  });
  return out;
}

std::vector<PortInfo> availableOutputs() {
  std::vector<PortInfo> out;
  ticks::onMessageThread([&] {
    std::lock_guard<std::mutex> guard(portLock);
    for (Backend* b : backendsLocked()) {
      auto list = b->outputs();
      out.insert(out.end(), list.begin(), list.end());
    }
  });
  return out;
}

std::unique_ptr<InputPort> openInput(const juce::String& identifier, InputHandler handler) {
  if (identifier.isEmpty()) return nullptr;
  std::unique_ptr<InputPort> port;
  ticks::onMessageThread([&] {
    std::lock_guard<std::mutex> guard(portLock);
    port = ownerOfLocked(identifier)->openInput(identifier, std::move(handler));
  });
  if (port == nullptr) return nullptr;
  return std::make_unique<LockedInput>(std::move(port));
}

std::unique_ptr<OutputPort> openOutput(const juce::String& identifier) {
  if (identifier.isEmpty()) return nullptr;
  std::unique_ptr<OutputPort> port;
  ticks::onMessageThread([&] {
    std::lock_guard<std::mutex> guard(portLock);
    port = ownerOfLocked(identifier)->openOutput(identifier);
  });
  if (port == nullptr) return nullptr;
  return std::make_unique<LockedOutput>(std::move(port));
}

}  // namespace tonelink::ports
