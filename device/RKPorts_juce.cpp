// The system's MIDI ports through JUCE (CoreMIDI, the Windows MIDI service,
// ALSA). On a machine without a MIDI service the lists are empty.
#include <juce_audio_devices/juce_audio_devices.h>

#include "device/RKPorts.h"
#include "device/RKSystemMidi.h"

namespace tonelink::ports {
namespace {

// Adapts JUCE's callback to an InputHandler. Apart from the destructor, its methods dereference
// input_ unchecked, so opened() must be true before the object is handed out.
class JuceInput final : public InputPort, private juce::MidiInputCallback {
 public:
  JuceInput(const juce::String& identifier, InputHandler handler) : handler_(std::move(handler)) {
    // Passing this is sound here because handler_ is already initialised. A failed open leaves
    // input_ null.
    input_ = juce::MidiInput::openDevice(identifier, this);
  }
  ~JuceInput() override {
    // Null when the open failed. Stopping first keeps handler_ alive until no callback can use it.
    if (input_ != nullptr) input_->stop();  // JUCE joins its delivery before returning
    input_.reset();
  }
  bool opened() const { return input_ != nullptr; }
  juce::String identifier() const override { return input_->getIdentifier(); }
  void start() override { input_->start(); }

 private:
  void handleIncomingMidiMessage(juce::MidiInput* source, const juce::MidiMessage& message) override {
    // A null source gives the handler an empty identifier.
    handler_(source != nullptr ? source->getIdentifier() : juce::String(), message);
  }
  InputHandler handler_;
  std::unique_ptr<juce::MidiInput> input_;
};

class JuceOutput final : public OutputPort {
 public:
  // output must not be null: every method dereferences it, so openOutput checks before
  // constructing.
  explicit JuceOutput(std::unique_ptr<juce::MidiOutput> output) : output_(std::move(output)) {}
  juce::String identifier() const override { return output_->getIdentifier(); }
  juce::String name() const override { return output_->getName(); }
  void startBackgroundThread() override { output_->startBackgroundThread(); }
  void sendMessageNow(const juce::MidiMessage& message) override { output_->sendMessageNow(message); }

 private:
  std::unique_ptr<juce::MidiOutput> output_;
};

std::vector<PortInfo> toInfos(const juce::Array<juce::MidiDeviceInfo>& devices) {
  std::vector<PortInfo> out;
  for (const auto& d : devices) out.push_back({d.name, d.identifier});
  return out;
}

class JuceBackend final : public Backend {
 public:
  // An identifier that no added back end owns ends up here too; if JUCE cannot open it, the caller
  // gets null.
  bool owns(const juce::String&) const override { return true; }
  std::vector<PortInfo> inputs() override {
    quietSystemMidiErrors();
    return toInfos(juce::MidiInput::getAvailableDevices());
  }
  std::vector<PortInfo> outputs() override {
    quietSystemMidiErrors();
    return toInfos(juce::MidiOutput::getAvailableDevices());
  }
  std::unique_ptr<InputPort> openInput(const juce::String& identifier, InputHandler handler) override {
    quietSystemMidiErrors();
    auto in = std::make_unique<JuceInput>(identifier, std::move(handler));
    // Dropping the unopened object here keeps LockedInput from wrapping a port whose start() would
    // dereference null.
    if (!in->opened()) return nullptr;
    return in;
  }
  std::unique_ptr<OutputPort> openOutput(const juce::String& identifier) override {
    quietSystemMidiErrors();
    auto out = juce::MidiOutput::openDevice(identifier);
    if (out == nullptr) return nullptr;
    return std::make_unique<JuceOutput>(std::move(out));
  }
};

}  // namespace

Backend& systemBackend() {
  // Built on the first call, with initialisation that C++ makes thread-safe; later calls return
  // the same object, so its address stays valid in back end lists.
  static JuceBackend backend;
  return backend;
}

}  // namespace tonelink::ports
