/*
 * Connects one MIDI input and output to the message link and the firmware transfer. Incoming
 * messages, new commands and timer ticks enter link or firmware under deviceLock; the frames that
 * result are sent at once, while calls to the host are queued in outbox. drainOutbox runs those
 * calls after the lock is released, so a hook may call back into the device. Methods ending in
 * Locked expect the caller to hold deviceLock. link.mode shares the device out: the queue's tick
 * works in normal mode, and a transfer holds firmware mode until it reports a status other than
 * running.
 */
#include "device/RKDevice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bridge/RKFileLog.h"
#include "bridge/RKTicks.h"

namespace {

using namespace tonelink::protocol;

void log(const juce::String& text) { RKFileLog::instance()->Log(text, RKFileLog::DBGL_INFO); }

// The few texts the device prints on standard output.
void say(const char* text) {
  if (*text == '\0') return;
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// The waits' clock: milliseconds, monotonic.
int64_t nowMs() { return static_cast<int64_t>(juce::Time::getMillisecondCounterHiRes()); }

tonelink::link::RKLink::Options linkOptions() {
  return {tonelink::ticks::answerWaitTicks(), [](const juce::String& text) { log(text); }};
}

}  // namespace

// A port that fails to open leaves its pointer null and sets the status to -1, but the object is
// still built. Without an output, frames are logged and dropped; without an input, inputId stays
// empty and handleIncoming ignores everything.
RKDevice::RKDevice(const juce::String& inputIdentifier, const juce::String& outputIdentifier)
    : clock(nowMs), link(linkOptions()) {
  midiOutput = tonelink::ports::openOutput(outputIdentifier);
  if (midiOutput == nullptr) {
    connectionStatus = -1;
  } else {
    outputId = midiOutput->identifier();
    midiOutput->startBackgroundThread();
    log("deviceMidiOutput startBackgroundThread");
  }
  deviceMidiInput = tonelink::ports::openInput(
      inputIdentifier, [this](const juce::String& source, const juce::MidiMessage& m) { handleIncoming(source, m); });
  if (deviceMidiInput == nullptr) {
    connectionStatus = -1;
  } else {
    inputId = deviceMidiInput->identifier();
    log("deviceMidiInput stop and start");
  }
  // The link keeps its own copy of the status, so both have to be set together, as
  // setConnectionStatus does.
  link.connectionStatus = connectionStatus;
  firmware = std::make_unique<RKFirmware>(tonelink::ticks::answerWaitTicks());
  // Input starts last: a frame may arrive at once, and everything it reaches is made.
  if (deviceMidiInput != nullptr) deviceMidiInput->start();
}

// Shuts down in a fixed order: mark closing and end all pending work under the lock, stop the
// timers, deliver the last reports, then release the ports. The lock must be free from the timer
// step on, because a tick or delivery in progress needs it to finish, and waiting for one while
// holding it would deadlock.
RKDevice::~RKDevice() {
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    closing = true;  // input deliveries and ticks from now on return at once
    std::vector<RKFirmware::Report> firmwareReports;
    firmware->resetLocked(firmwareReports);
    // Passes false because the firmware timer is stopped further down, outside the lock, where its
    // callback can be waited for.
    firmwareStepDoneLocked(false, firmwareReports);
    queueTimerRunning = false;
    tonelink::link::Effects effects;
    link.close(effects);  // every queued message ends with exactly one report
    applyLocked(effects);
  }
  // Stops the timers and waits out a callback in progress (ticks check `closing`).
  if (tonelink::ticks::libraryRunsTimers()) {
    tonelink::ticks::stopTimerAndWait(*this, kFirmwareTimer);
    tonelink::ticks::stopTimerAndWait(*this, kQueueTimer);
  }
  drainOutbox();
  log("stopDevice");
  deviceMidiInput.reset();  // waits for a delivery in progress
  drainOutbox();            // anything a stopped thread left behind
  midiOutput.reset();
  firmware.reset();
}

//==============================================================================
void RKDevice::handleIncomingMidiMessage(juce::MidiInput* source, const juce::MidiMessage& message) {
  // A null source becomes an empty identifier, which handleIncoming drops because it never matches
  // an open input.
  handleIncoming(source != nullptr ? source->getIdentifier() : juce::String(), message);
}

void RKDevice::handleIncoming(const juce::String& sourceIdentifier, const juce::MidiMessage& message) {
  if (inputId.isEmpty() || sourceIdentifier != inputId) return;
  log("handleIncomingMidiMessage");
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (closing) return;
    tonelink::link::Effects effects;
    link.receive(message.getRawData(), static_cast<std::size_t>(message.getRawDataSize()), effects);
    applyLocked(effects);
  }
  drainOutbox();
}

// Carries out what the link asked for, in a fixed order: frames first, then firmware
// acknowledgements, then posts to the host. Nothing here calls the host directly, so the caller
// must run drainOutbox once it has released deviceLock.
void RKDevice::applyLocked(tonelink::link::Effects& effects) {
  sendFramesLocked(effects.frames);
  for (const auto& ack : effects.firmwareAcks) {
    if (firmware == nullptr) break;
    std::vector<RKFirmware::Report> reports;
    // An acknowledgement can move the transfer on, so its frames, notes and reports are handled
    // before the next acknowledgement is looked at.
    const bool stop = firmware->acknowledgeLocked(ack.data(), static_cast<int>(ack.size()), reports);
    firmwareStepDoneLocked(stop, reports);
  }
  for (auto& post : effects.posts) {
    if (post.kind == tonelink::link::Post::kSendResult)
      sendResultLocked({post.address, post.id, post.result});
    else
      incomingLocked(post.address, post.bytes, post.command);
  }
}

void RKDevice::sendFramesLocked(const std::vector<tonelink::link::Bytes>& frames) {
  for (const auto& frame : frames) {
    if (midiOutput == nullptr) {
      log("midiOutput == nullptr");
      continue;
    }
    midiOutput->sendMessageNow(juce::MidiMessage(frame.data(), static_cast<int>(frame.size()), 0.0));
    log("sendMessageNow:" + juce::String(static_cast<int>(frame.size()) - 2));
  }
}

// Copies the bytes into a malloc block, since the post runs later, when the link's own vector may
// be gone. The block goes to the hook, or is freed with the matching free when none is set. An
// empty message passes a null buffer and count 0.
void RKDevice::incomingLocked(uint8_t address, const std::vector<uint8_t>& bytes, uint8_t command) {
  std::fputs("\n incoming: ", stdout);
  std::fflush(stdout);
  const int count = static_cast<int>(bytes.size());
  uint8_t* buffer = nullptr;  // passes to the host with the kind-1 message
  if (count > 0) {
    buffer = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(count)));
    if (buffer == nullptr) return;
    std::memcpy(buffer, bytes.data(), static_cast<std::size_t>(count));
  }
  // The hook is copied while the lock is held, so a later setHooks does not change who receives a
  // message already queued.
  auto hook = onIncoming;
  outbox.push_back([this, hook, address, buffer, count, command] {
    if (hook)
      hook(this, address, buffer, count, command);
    else
      std::free(buffer);
  });
}

//==============================================================================
bool RKDevice::compressionApplies(uint8_t address) const {
  std::lock_guard<std::mutex> guard(deviceLock);
  return link.compressionApplies(address);
}

// Queues a command in the link and returns the link's id for it. The queue timer is started only
// when it is not running and something is still queued after the link's effects are applied.
int32_t RKDevice::addSendMessage(uint8_t address, const uint8_t* payload, int length, uint8_t command) {
  int32_t id = 0;
  bool startTimer = false;
  std::size_t queueSize = 0;
  bool wasRunning = false;
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    tonelink::link::Effects effects;
    id = link.add(address, payload, length, command, effects);
    applyLocked(effects);
    queueSize = link.queue().size();
    wasRunning = queueTimerRunning;
    if (!queueTimerRunning && !link.queueEmpty()) {
      // Set under the lock, so of two threads adding commands together only one starts the timer.
      queueTimerRunning = true;
      startTimer = true;
    }
  }
  drainOutbox();
  log("addSendMessage:messageQueue.size():" + juce::String(address) + " " + juce::String(queueSize));
  log("startQueueTimer-----" + juce::String(queueSize) + "----" + (wasRunning ? "true" : "false"));
  if (startTimer) {
    log("startQueueTimer-----1");
    // The first command of the process makes the message manager, and with it
    // the message thread: ask which thread this is only once that exists.
    tonelink::ticks::ensureMessageManager();
    const bool onMessageThread = tonelink::ticks::isMessageThread();
    log(juce::String("isThisTheMessageThread-----") + (onMessageThread ? "true" : "false"));
    tonelink::ticks::startTimer(*this, kQueueTimer);
  }
  return id;
}

void RKDevice::timerCallback(int timerId) {
  if (timerId == kFirmwareTimer) {
    firmwareTimerStep();
    return;
  }
  if (timerId != kQueueTimer) return;
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    // In any other mode the tick leaves the queue alone but keeps the timer running, so queued
    // commands continue on the first tick after the mode is normal again.
    if (closing || link.mode != kModeNormal) return;
    tonelink::link::Effects effects;
    // -1 stands in for the time when no clock is set.
    link.tick(effects, clock ? clock() : -1);
    applyLocked(effects);
    if (link.queueEmpty() && queueTimerRunning) {
      queueTimerRunning = false;
      // Stopped under the lock: a command queued meanwhile restarts it after this.
      tonelink::ticks::stopTimer(*this, kQueueTimer);
    }
  }
  drainOutbox();
}

void RKDevice::sendResultLocked(const SendResult& r) {
  auto hook = onSendMessage;
  if (hook) outbox.push_back([this, hook, r] { hook(this, r.id, r.result, r.address); });
}

// Runs queued host calls one at a time, in the order they were queued. Only one thread drains:
// another caller, or a hook that calls back into the device, returns at once and leaves its posts
// to the loop already running. A caller may therefore return before its own posts have been
// delivered.
void RKDevice::drainOutbox() {
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (draining) return;  // the thread draining now posts ours too, in order
    draining = true;
  }
  for (;;) {
    std::function<void()> post;
    {
      std::lock_guard<std::mutex> guard(deviceLock);
      if (outbox.empty()) {
        // Cleared under the same lock that found the outbox empty. Were the lock released in
        // between, a post added there could see draining still set and be left with nobody to run
        // it.
        draining = false;
        return;
      }
      post = std::move(outbox.front());
      outbox.pop_front();
    }
    post();  // no lock held while posting to the host
  }
}

//==============================================================================
void RKDevice::setNoFilterArray(const uint8_t* addresses, int count) {
  std::lock_guard<std::mutex> guard(deviceLock);
  // Cleared first, so a null pointer or a count of 0 leaves an empty list.
  link.noFilter.clear();
  if (addresses != nullptr && count > 0) link.noFilter.assign(addresses, addresses + count);
}

void RKDevice::setDeviceCompress(bool on) {
  std::lock_guard<std::mutex> guard(deviceLock);
  link.compress = on;
}

bool RKDevice::setVerifyWrites(bool on) {
  std::lock_guard<std::mutex> guard(deviceLock);
  // Returns the previous setting, so a caller can restore it afterwards.
  return std::exchange(link.verifyWrites, on);
}

bool RKDevice::compressFlag() const {
  std::lock_guard<std::mutex> guard(deviceLock);
  return link.compress;
}

std::vector<uint8_t> RKDevice::noFilter() const {
  std::lock_guard<std::mutex> guard(deviceLock);
  return link.noFilter;
}

void RKDevice::setConnectionStatus(int32_t status) {
  std::lock_guard<std::mutex> guard(deviceLock);
  connectionStatus = status;
  link.connectionStatus = status;
}

void RKDevice::setSendPort(int64_t port) {
  std::lock_guard<std::mutex> guard(deviceLock);
  sendPort.store(port);
}

void RKDevice::setProcessCallback(std::function<void(RKDevice*, int, int, int, int)> callback) {
  std::lock_guard<std::mutex> guard(deviceLock);
  processCallback = std::move(callback);
}

void RKDevice::setHooks(std::function<void(RKDevice*, int, const uint8_t*, int, int)> incoming,
                        std::function<void(RKDevice*, int, int, int)> sendMessage,
                        std::function<void(RKDevice*, int)> connection) {
  std::lock_guard<std::mutex> guard(deviceLock);
  onIncoming = std::move(incoming);
  onSendMessage = std::move(sendMessage);
  onConnection = std::move(connection);
}

void RKDevice::notifyConnection(int value) {
  decltype(onConnection) hook;
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    hook = onConnection;
  }
  // Called directly on the caller's thread with the lock released, not through outbox, so it has
  // no fixed order against queued posts.
  if (hook) hook(this, value);
}

void RKDevice::reportProgress(int status, int done, int total, int jobKind) {
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    progressLocked(status, done, total, jobKind);
  }
  drainOutbox();
}

void RKDevice::progressLocked(int status, int done, int total, int jobKind) {
  auto hook = processCallback;  // a report made while no callback is set is dropped
  if (hook) outbox.push_back([this, hook, status, done, total, jobKind] { hook(this, status, done, total, jobKind); });
}

// Returns copies, so the entries stay valid while the queue moves on, but may be out of date by
// the time they are read.
std::vector<RKDevice::QueueEntry> RKDevice::queueSnapshot() const {
  std::lock_guard<std::mutex> guard(deviceLock);
  std::vector<QueueEntry> out;
  for (const auto& m : link.queue()) out.push_back({m->id, m->address, m->state, m->offset, m->reSendCount});
  return out;
}

int32_t RKDevice::mode() const {
  std::lock_guard<std::mutex> guard(deviceLock);
  return link.mode;
}

void RKDevice::setMode(int32_t m) {
  std::lock_guard<std::mutex> guard(deviceLock);
  link.mode = m;
}

//==============================================================================
int RKDevice::startUpdateFirmware(const char* path) {
  const juce::String text = path != nullptr ? juce::String::fromUTF8(path) : juce::String();
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    // A transfer that runs keeps the device: a second start would take its
    // ending away from it.
    if (closing || firmware->activeLocked() || (link.mode != kModeNormal && link.mode != kModeFirmware)) return -1;
    firmware->wantProgressLocked();
  }
  if (text.isEmpty() || !juce::File::isAbsolutePath(text)) return -2;
  const juce::File file(text);
  if (!file.existsAsFile()) return -2;
  // Read and check the whole image before anything changes: a table or data
  // outside the file must never be walked.
  std::vector<uint8_t> image;
  if (!tonelink::firmware::readFile(file, image)) {
    log("firmware: cannot read " + text);
    return -1;
  }
  const FirmwareHeader header = tonelink::firmware::parseHeader(image.data(), image.size());
  // What the host's check refuses is never written, whoever calls.
  const juce::String portName = midiOutput != nullptr ? midiOutput->name() : juce::String();
  const tonelink::firmware::Refusal refusal = tonelink::firmware::checkHeader(header, portName);
  // The header's length must equal the file's size exactly: a header giving 1000 bytes refuses a
  // file of 999 or 1001.
  if (refusal != tonelink::firmware::Refusal::None || image.size() != header.length) {
    say(tonelink::firmware::refusalWord(refusal));
    log("firmware: refused " + text + ": not an image for " + portName);
    return -1;
  }
  std::string error;
  const auto table = tonelink::firmware::parseSections(header, image, error);
  if (!table) {
    log("firmware: refused " + text + ": " + juce::String(error));
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    // Checked again because the lock was free while the file was read and parsed; another start or
    // a shutdown may have come in meanwhile.
    if (closing || firmware->activeLocked() || (link.mode != kModeNormal && link.mode != kModeFirmware)) return -1;
    link.mode = kModeFirmware;
    firmware->beginLocked(image, *table, midiOutput != nullptr);
  }
  tonelink::ticks::ensureMessageManager();
  tonelink::ticks::startTimer(*this, kFirmwareTimer);
  return 0;
}

void RKDevice::firmwareTimerStep() {
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (closing) return;
    std::vector<RKFirmware::Report> reports;
    const bool stop = firmware->tickLocked(reports, clock ? clock() : -1);
    firmwareStepDoneLocked(stop, reports);
  }
  drainOutbox();
}

// Ends each firmware step, whether from a tick, an acknowledgement or the destructor: sends the
// waiting frames, prints the notes, stops the timer if asked, then queues the progress reports.
void RKDevice::firmwareStepDoneLocked(bool stopTimer, const std::vector<RKFirmware::Report>& reports) {
  sendFramesLocked(firmware->takeOutgoingLocked());
  for (const RKFirmware::Note note : firmware->takeNotesLocked())
    say(note == RKFirmware::Note::AllFinished ? "all finish" : "\n reSendMidiMessage error: ");
  // Decided and stopped under the lock: a transfer started after this keeps its timer.
  if (stopTimer) tonelink::ticks::stopTimer(*this, kFirmwareTimer);
  for (const auto& r : reports) {
    // Any status but running ends the transfer. The mode goes back before the report is queued, so
    // a host callback already finds the device in normal mode.
    if (r.status != kFirmwareRunning && link.mode != kModeNormal) link.mode = kModeNormal;  // the queue resumes
    progressLocked(r.status, r.done, r.total, RKFirmware::kJobKind);
  }
}
