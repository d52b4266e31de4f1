// RKDevice: one connected device, a USB-MIDI input/output pair, and the
// device handle of the C interface. The JUCE shell around the protocol core:
// it owns the opened ports, the timers, the lock and the outbox, and carries
// out what the link core (RKLink: queue, answers, reassembly) and the
// firmware updater decide.
//
// Threads: the host's thread calls the exports; the queue step runs on the
// JUCE message thread (library timers) or the host's timerCallback thread;
// input arrives on the port's delivery thread. All of them meet under
// `deviceLock`, which is never held while posting to the host.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "link/RKLink.h"
#include "device/RKPorts.h"
#include "firmware/RKFirmware.h"

// A struct, as the C header declares it (clang warns on the mismatch).
struct RKDevice : public juce::MidiInputCallback, public juce::MultiTimer {
 public:
  /// Opens the output, then the input (delivering to this device), then makes
  /// the firmware updater. A port that does not open sets connectionStatus -1.
  RKDevice(const juce::String& inputIdentifier, const juce::String& outputIdentifier);

  /// Abandons a running firmware transfer (status -1), stops the timers, ends
  /// every queued message with one kind-3 post (the head 2 when it was fully
  /// answered, every other 3), closes the input, then the output.
  ~RKDevice() override;

  //==============================================================================
  // Incoming data

  /// JUCE's entry for the device's input; forwards to handleIncoming.
  void handleIncomingMidiMessage(juce::MidiInput* source, const juce::MidiMessage& message) override;

  /// Decodes one frame from the input named sourceIdentifier, reassembles,
  /// and dispatches finished transfers. Messages from other inputs are ignored.
  void handleIncoming(const juce::String& sourceIdentifier, const juce::MidiMessage& message);

  //==============================================================================
  // Outgoing queue

  /// Queues command/address/payload, applies the replacement rule, starts the
  /// queue timer, returns the message id.
  int32_t addSendMessage(uint8_t address, const uint8_t* payload, int length, uint8_t command);

  /// Timer id 0: the queue step; id 2: the firmware updater's tick (other ids do nothing).
  void timerCallback(int timerId) override;

  /// Whether transfers to and from address travel LZO-compressed (the link's test).
  bool compressionApplies(uint8_t address) const;

  //==============================================================================
  // Firmware transfer

  /// Starts (or restarts) writing the image at path (UTF-8): 0 started, -1
  /// busy or an image whose sections lie outside the file (or unreadable),
  /// -2 no such file. The device's queue stands still until it ends.
  int startUpdateFirmware(const char* path);

  /// The updater's tick (timer id 2, or the host's timerCallback(device, 2)).
  void firmwareTimerStep();

  //==============================================================================
  // Options set by the exports

  void setNoFilterArray(const uint8_t* addresses, int count);
  void setDeviceCompress(bool on);
  /// Read writes queued from now on back before they count as done; returns the previous setting.
  bool setVerifyWrites(bool on);
  void setSendPort(int64_t port);
  void setProcessCallback(std::function<void(RKDevice*, int, int, int, int)> callback);
  void setHooks(std::function<void(RKDevice*, int, const uint8_t*, int, int)> incoming,
                std::function<void(RKDevice*, int, int, int)> sendMessage,
                std::function<void(RKDevice*, int)> connection);

  /// Raises the connection hook (kind 0) with value.
  void notifyConnection(int value);

  /// Reports progress (status, done, total, job kind) through processCallback; dropped when none is set.
  void reportProgress(int status, int done, int total, int jobKind);

  /// Identifiers of the opened ports (empty when a port did not open).
  juce::String inputIdentifier() const { return inputId; }
  juce::String outputIdentifier() const { return outputId; }

  /// Snapshot of the queue for tests and diagnostics (under the lock).
  struct QueueEntry {
    int32_t id;
    uint8_t address;
    int16_t state;
    int32_t offset;
    int32_t reSendCount;
  };
  std::vector<QueueEntry> queueSnapshot() const;
  int32_t mode() const;
  void setMode(int32_t mode);
  bool compressFlag() const;
  std::vector<uint8_t> noFilter() const;
  /// The connection status the link's compression test reads (tests and fuzzing).
  void setConnectionStatus(int32_t status);

  //==============================================================================
  int32_t connectionStatus = 0;  ///< 0 both ports opened, -1 a port failed (set by the constructor)
  std::function<void(RKDevice*, int, const uint8_t*, int, int)> onIncoming;  ///< device, address, bytes, count, command
  std::function<void(RKDevice*, int, int, int)> onSendMessage;  ///< device, id, result, address
  std::function<void(RKDevice*, int)> onConnection;             ///< device, value (-1: gone)
  std::function<void(RKDevice*, int, int, int, int)> processCallback;
  std::atomic<int64_t> sendPort{0};  ///< read by the posting hooks outside the lock
  /// The waits' millisecond clock (monotonic); tests that tick by hand replace it.
  std::function<int64_t()> clock;
  bool queueTimerRunning = false;
  /// Queue, answers, reassembly, mode, compression settings (guarded by deviceLock).
  tonelink::link::RKLink link;
  std::unique_ptr<tonelink::ports::OutputPort> midiOutput;
  std::unique_ptr<tonelink::ports::InputPort> deviceMidiInput;
  std::unique_ptr<RKFirmware> firmware;

  /// Serialises the host, tick and input threads over every field above.
  mutable std::mutex deviceLock;

 private:
  struct SendResult {
    int32_t address, id, result;
  };
  /// Carries out the link's effects under the lock: frames go out on the
  /// port, acknowledgements go to the updater, host messages to the outbox.
  void applyLocked(tonelink::link::Effects& effects);
  void sendFramesLocked(const std::vector<tonelink::link::Bytes>& frames);
  /// Sends the updater's frames and queues its reports; stops its timer (under
  /// the lock, so a transfer started meanwhile keeps its timer) when told to.
  void firmwareStepDoneLocked(bool stopTimer, const std::vector<RKFirmware::Report>& reports);

  // Host messages are queued under the lock in the order the steps happen,
  // then posted by one thread at a time with no lock held, so the host sees
  // them in that order whichever thread made them.
  void sendResultLocked(const SendResult& r);
  void incomingLocked(uint8_t address, const std::vector<uint8_t>& bytes, uint8_t command);
  void progressLocked(int status, int done, int total, int jobKind);
  void drainOutbox();
  std::deque<std::function<void()>> outbox;  // guarded by deviceLock
  bool draining = false;                     // guarded by deviceLock

  juce::String inputId, outputId;
  bool closing = false;  ///< set first in the destructor: no more input or ticks

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(RKDevice)
};
