// The port seam under RKMIDIManager and RKDevice: MIDI port lists and the
// opened ports of one device. Two back ends sit behind it: the system's ports
// through JUCE (every shipped build; it may list nothing), and the simulated
// devices of sim/, listed after the system's ports. A port identifier tells
// which back end owns the port. Safe from any thread: listing, opening,
// starting and closing ports are serialised inside (RKPorts.cpp), and listing
// and opening run on JUCE's message thread (ticks::onMessageThread), so a
// caller holds no lock or device pin that the message thread may wait for.
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace tonelink::ports {

struct PortInfo {
  juce::String name;
  juce::String identifier;
};

/// Called for every complete MIDI message on an opened input, on that input's
/// own delivery thread, with the input's identifier.
using InputHandler = std::function<void(const juce::String& sourceIdentifier, const juce::MidiMessage& message)>;

/// An opened input. Deleting it stops delivery and waits for a delivery in
/// progress to return, so no handler call outlives it.
class InputPort {
 public:
  virtual ~InputPort() = default;
  virtual juce::String identifier() const = 0;
  virtual void start() = 0;
};

/// An opened output.
class OutputPort {
 public:
  virtual ~OutputPort() = default;
  virtual juce::String identifier() const = 0;
  virtual juce::String name() const = 0;
  virtual void startBackgroundThread() = 0;
  virtual void sendMessageNow(const juce::MidiMessage& message) = 0;
};

/// One back end: lists and opens its own ports.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool owns(const juce::String& identifier) const = 0;
  virtual std::vector<PortInfo> inputs() = 0;
  virtual std::vector<PortInfo> outputs() = 0;
  virtual std::unique_ptr<InputPort> openInput(const juce::String& identifier, InputHandler handler) = 0;
  virtual std::unique_ptr<OutputPort> openOutput(const juce::String& identifier) = 0;
};

/// The current input and output lists: the system's ports, then those of the
/// added back ends (simulated devices) in the order they were added.
std::vector<PortInfo> availableInputs();
std::vector<PortInfo> availableOutputs();

/// Opens a port of any back end; null when no back end has it or it fails to open.
std::unique_ptr<InputPort> openInput(const juce::String& identifier, InputHandler handler);
std::unique_ptr<OutputPort> openOutput(const juce::String& identifier);

/// The system back end (JUCE).
Backend& systemBackend();

/// Adds a back end after the system's (idempotent); it must outlive its use.
void addBackend(Backend* backend);
void removeBackend(Backend* backend);

}  // namespace tonelink::ports
