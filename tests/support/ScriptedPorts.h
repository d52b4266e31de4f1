// A port back end for deterministic device tests: frames the device sends are
// recorded, and the test delivers the device's answers itself, on its own
// thread, through inject(). No threads, no timers.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "device/RKPorts.h"

namespace tonelink::test {

// Stands in for MIDI hardware: it registers itself as a port back end for its lifetime and offers
// one input and one output. Messages sent through an opened output are appended to a log that the
// test drains with takeSent(). Starting an opened input stores its handler in the back end, and
// inject() calls that handler on the caller's thread. The ports hold a reference to the back end
// and use its lock, so it must outlive them.
class ScriptedPorts final : public ports::Backend {
 public:
  ScriptedPorts() { ports::addBackend(this); }
  ~ScriptedPorts() override { ports::removeBackend(this); }

  static constexpr const char* kName = "Scripted Device";
  juce::String inputId() const { return "script:" + juce::String(serial_) + ":in"; }
  juce::String outputId() const { return "script:" + juce::String(serial_) + ":out"; }

  bool owns(const juce::String& id) const override { return id == inputId() || id == outputId(); }
  std::vector<ports::PortInfo> inputs() override { return present_ ? std::vector<ports::PortInfo>{{kName, inputId()}} : std::vector<ports::PortInfo>{}; }
  std::vector<ports::PortInfo> outputs() override { return present_ ? std::vector<ports::PortInfo>{{kName, outputId()}} : std::vector<ports::PortInfo>{}; }

  std::unique_ptr<ports::InputPort> openInput(const juce::String& id, ports::InputHandler handler) override {
    if (!present_ || id != inputId()) return nullptr;
    return std::make_unique<Input>(*this, std::move(handler));
  }
  std::unique_ptr<ports::OutputPort> openOutput(const juce::String& id) override {
    if (!present_ || id != outputId()) return nullptr;
    return std::make_unique<Output>(*this);
  }

  /// Delivers bytes as one message from this input (or from another input's identifier).
  void inject(const std::vector<uint8_t>& bytes, const juce::String& from = {}) {
    // The handler is copied under the lock but called after its release: a handler that answers by
    // sending reaches sendMessageNow(), which takes the same non-recursive mutex and would
    // otherwise deadlock.
    ports::InputHandler h;
    {
      std::lock_guard<std::mutex> g(lock_);
      h = handler_;
    }
    if (h) h(from.isEmpty() ? inputId() : from, juce::MidiMessage(bytes.data(), static_cast<int>(bytes.size()), 0.0));
  }

  // Moves the log out and leaves it empty, so a call returns just the messages sent since the
  // previous call, in sending order.
  std::vector<std::vector<uint8_t>> takeSent() {
    std::lock_guard<std::mutex> g(lock_);
    return std::exchange(sent_, {});
  }
  // Empties the port lists and makes further opens return null. Ports already open keep working:
  // sends are still recorded and inject() still delivers.
  void unplug() { present_ = false; }

 private:
  struct Input final : ports::InputPort {
    Input(ScriptedPorts& p, ports::InputHandler h) : owner(p), handler(std::move(h)) {}
    ~Input() override {
      std::lock_guard<std::mutex> g(owner.lock_);
      owner.handler_ = nullptr;
    }
    juce::String identifier() const override { return owner.inputId(); }
    // Until this runs the handler slot is empty and injected messages are dropped. There is one
    // slot per back end, so a later start replaces the earlier handler.
    void start() override {
      std::lock_guard<std::mutex> g(owner.lock_);
      owner.handler_ = handler;
    }
    ScriptedPorts& owner;
    ports::InputHandler handler;
  };
  struct Output final : ports::OutputPort {
    explicit Output(ScriptedPorts& p) : owner(p) {}
    juce::String identifier() const override { return owner.outputId(); }
    juce::String name() const override { return kName; }
    void startBackgroundThread() override {}
    void sendMessageNow(const juce::MidiMessage& m) override {
      std::lock_guard<std::mutex> g(owner.lock_);
      owner.sent_.emplace_back(m.getRawData(), m.getRawData() + m.getRawDataSize());
    }
    ScriptedPorts& owner;
  };

  // Numbers start at 1, so the first instance's input is "script:1:in". A distinct number per
  // instance lets owns() tell several back ends apart.
  static int nextSerial() {
    static int n = 0;
    return ++n;
  }
  const int serial_ = nextSerial();
  bool present_ = true;
  std::mutex lock_;
  ports::InputHandler handler_;
  std::vector<std::vector<uint8_t>> sent_;
};

}  // namespace tonelink::test
