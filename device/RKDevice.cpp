#include "device/RKDevice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/RKFileLog.h"
#include "bridge/RKTicks.h"
#include "compress/RKCompress.h"
#include "device/RKFrame.h"

namespace {

void log(const juce::String& text) { RKFileLog::instance()->Log(text, RKFileLog::DBGL_INFO); }

constexpr uint8_t kWriteCommand = 0x11;
bool isAcknowledgement(int command) { return command == 0x13 || command == 0x14; }

}  // namespace

RKDevice::RKDevice(const juce::String& inputIdentifier, const juce::String& outputIdentifier) {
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
    deviceMidiInput->start();
    log("deviceMidiInput stop and start");
  }
  // The updater is named after the output port; a failed output leaves the name empty.
  firmware = std::make_unique<RKFirmware>(midiOutput != nullptr ? midiOutput->name() : juce::String());
  firmware->onTimer = [this] { firmwareTimerStep(); };
}

RKDevice::~RKDevice() {
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    closing = true;  // input deliveries and ticks from now on return at once
    std::vector<RKFirmware::Report> firmwareReports;
    firmware->resetLocked(firmwareReports);
    firmwareReportsLocked(firmwareReports);
    queueTimerRunning = false;
    if (!messageQueue.isEmpty() && messageQueue[0]->state != RET_SEND_SUCCESS)
      sendResultLocked({messageQueue[0]->address, messageQueue[0]->id, RET_SEND_FAILED});
    if (!messageQueue.isEmpty()) messageQueue.remove(0);
  }
  // Stops the timers and waits out a callback in progress (ticks check `closing`).
  if (tonelink::ticks::libraryRunsTimers()) {
    tonelink::ticks::stopTimerAndWait(*firmware, RKFirmware::kTimerId);
    tonelink::ticks::stopTimerAndWait(*this, 0);
  }
  drainOutbox();
  log("stopDevice");
  deviceMidiInput.reset();  // waits for a delivery in progress
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    firmware->detachLocked();
  }
  drainOutbox();  // anything a stopped thread left behind
  midiOutput.reset();
  firmware.reset();
  messageQueue.clear();
  currentData.reset();
}

//==============================================================================
void RKDevice::handleIncomingMidiMessage(juce::MidiInput* source, const juce::MidiMessage& message) {
  handleIncoming(source != nullptr ? source->getIdentifier() : juce::String(), message);
}

void RKDevice::handleIncoming(const juce::String& sourceIdentifier, const juce::MidiMessage& message) {
  if (inputId.isEmpty() || sourceIdentifier != inputId) return;
  log("handleIncomingMidiMessage");
  const auto frame = tonelink::frame::decodeFrame(message.getRawData(), static_cast<std::size_t>(message.getRawDataSize()));
  if (!frame) return;

  bool stopFirmwareTimer = false;
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (closing || !tonelink::reassembly::acceptFrame(currentData, *frame)) return;
    const uint8_t address = currentData->address;
    const uint8_t command = currentData->command;
    log("put data finsh address -----" + juce::String(address));
    std::vector<uint8_t> bytes;
    if (compressionApplies(address)) {
      if (!tonelink::compress::decompressBlock(currentData->body.data(), currentData->body.size(), bytes)) return;
    } else {
      bytes = currentData->body;
    }
    if (isAcknowledgement(command))
      reciveACKData(bytes.data(), static_cast<int>(bytes.size()), stopFirmwareTimer);
    else
      reciveMidiData(address, bytes.data(), static_cast<int>(bytes.size()), command);
  }
  if (stopFirmwareTimer) tonelink::ticks::stopTimer(*firmware, RKFirmware::kTimerId);
  drainOutbox();
}

void RKDevice::reciveACKData(const uint8_t* bytes, int count, bool& stopFirmwareTimer) {
  if (count <= 0) return;
  if (deviceMode == 2 && firmware != nullptr) {
    std::vector<RKFirmware::Report> firmwareReports;
    stopFirmwareTimer = firmware->acknowledgeLocked(bytes, count, firmwareReports);
    firmwareReportsLocked(firmwareReports);
    return;
  }
  if (messageQueue.isEmpty()) return;
  RKMessage* head = messageQueue[0];
  if (head->state != RET_SEND_WAIT_ACK) return;
  if (bytes[0] == 0)
    head->frameAnswered();
  else
    head->setMessageState(RET_SEND_RETRY);
}

void RKDevice::reciveMidiData(uint8_t address, const uint8_t* bytes, int count, int command) {
  log("reciveMidiData-----");
  std::fputs("\n incoming: ", stdout);
  std::fflush(stdout);
  uint8_t* buffer = nullptr;  // passes to the host with the kind-1 message
  if (count > 0) {
    buffer = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(count)));
    if (buffer == nullptr) return;
    std::memcpy(buffer, bytes, static_cast<std::size_t>(count));
  }
  if (!messageQueue.isEmpty()) {
    RKMessage* head = messageQueue[0];
    if (head->state == RET_SEND_WAIT_REPLY && head->address == address) head->frameAnswered();
  }
  auto hook = onIncoming;
  outbox.push_back([this, hook, address, buffer, count, command] {
    if (hook)
      hook(this, address, buffer, count, command);
    else
      std::free(buffer);
  });
  currentData.reset();
}

//==============================================================================
bool RKDevice::compressionApplies(uint8_t address) const {
  // Kept as the device firmware expects it: only a connection whose status is
  // not 0 compresses, and address '0' never does.
  return deviceCompress && address != 0x30 && connectionStatus != 0;
}

int32_t RKDevice::addSendMessage(uint8_t address, const uint8_t* payload, int length, uint8_t command) {
  log("RKMIDIMessage-----" + juce::String(address));
  std::vector<uint8_t> data{command, address};
  if (payload != nullptr && length > 0) data.insert(data.end(), payload, payload + length);

  int32_t id = 0;
  bool startTimer = false;
  int queueSize = 0;
  bool wasRunning = false;
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (compressionApplies(address)) {
      std::vector<uint8_t> packed;
      if (tonelink::compress::compressBlock(data.data(), data.size(), packed)) data = std::move(packed);
    }
    auto message = std::make_unique<RKMessage>(command, address, std::move(data));
    if (messageQueue.size() > 1) {
      for (int i = messageQueue.size() - 1; i >= 1; --i) {
        const uint8_t a = messageQueue[i]->address;
        if (std::find(noFilterArray.begin(), noFilterArray.end(), a) != noFilterArray.end()) continue;
        if (a == address) {
          sendResultLocked({a, messageQueue[i]->id, RET_SEND_FAILED});
          messageQueue.remove(i);
          break;
        }
      }
    }
    id = nextMessageId++;
    message->id = id;
    messageQueue.add(message.release());
    queueSize = messageQueue.size();
    wasRunning = queueTimerRunning;
    if (!queueTimerRunning && !messageQueue.isEmpty()) {
      queueTimerRunning = true;
      startTimer = true;
    }
  }
  drainOutbox();
  log("addSendMessage:messageQueue.size():" + juce::String(address) + " " + juce::String(queueSize));
  log("startQueueTimer-----" + juce::String(queueSize) + "----" + (wasRunning ? "true" : "false"));
  if (startTimer) {
    log("startQueueTimer-----1");
    const bool onMessageThread = tonelink::ticks::isMessageThread();
    log(juce::String("isThisTheMessageThread-----") + (onMessageThread ? "true" : "false"));
    tonelink::ticks::startTimer(*this, 0);
  }
  return id;
}

void RKDevice::sendMessage(RKMessage* message) {
  const std::vector<uint8_t> frame = message->currentFrame();
  if (midiOutput == nullptr) {
    log("midiOutput == nullptr");
  } else {
    midiOutput->sendMessageNow(juce::MidiMessage(frame.data(), static_cast<int>(frame.size()), 0.0));
    log("sendMessageNow:" + juce::String(static_cast<int>(frame.size()) - 2));
  }
  message->state = message->command == kWriteCommand ? RET_SEND_WAIT_ACK : RET_SEND_WAIT_REPLY;
}

void RKDevice::timerCallback(int timerId) {
  if (timerId != 0) return;
  bool stop = false;
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (closing || deviceMode != 0) return;
    queueStep();
    if (messageQueue.isEmpty() && queueTimerRunning) {
      queueTimerRunning = false;
      stop = true;
    }
  }
  if (stop) tonelink::ticks::stopTimer(*this, 0);
  drainOutbox();
}

void RKDevice::queueStep() {
  if (messageQueue.isEmpty()) return;
  RKMessage* head = messageQueue[0];
  switch (head->state) {
    case RET_SEND_SUCCESS:
      sendResultLocked({head->address, head->id, RET_SEND_SUCCESS});
      messageQueue.remove(0);
      break;
    case RET_SEND_FAILED:
      log("RET_SEND_FAILED-----RET_SEND_FAILED");
      sendResultLocked({head->address, head->id, RET_SEND_FAILED});
      messageQueue.remove(0);
      break;
    case RET_SEND_WAIT_ACK:
    case RET_SEND_WAIT_REPLY: {
      const int waited = head->ticks++;
      if (waited >= tonelink::ticks::answerWaitTicks()) head->setMessageState(RET_SEND_RETRY);
      break;
    }
    default:  // RET_SEND_RETRY, RET_SEND_NEXT
      sendMessage(head);
      break;
  }
}

void RKDevice::sendResultLocked(const SendResult& r) {
  auto hook = onSendMessage;
  if (hook) outbox.push_back([this, hook, r] { hook(this, r.id, r.result, r.address); });
}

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
  noFilterArray.clear();
  if (addresses != nullptr && count > 0) noFilterArray.assign(addresses, addresses + count);
}

void RKDevice::setDeviceCompress(bool on) {
  std::lock_guard<std::mutex> guard(deviceLock);
  deviceCompress = on;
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

std::vector<RKDevice::QueueEntry> RKDevice::queueSnapshot() const {
  std::lock_guard<std::mutex> guard(deviceLock);
  std::vector<QueueEntry> out;
  for (const RKMessage* m : messageQueue) out.push_back({m->id, m->address, m->state, m->offset, m->reSendCount});
  return out;
}

int32_t RKDevice::mode() const {
  std::lock_guard<std::mutex> guard(deviceLock);
  return deviceMode;
}

void RKDevice::setMode(int32_t m) {
  std::lock_guard<std::mutex> guard(deviceLock);
  deviceMode = m;
}

//==============================================================================
int RKDevice::startUpdateFirmware(const char* path) {
  const juce::String text = path != nullptr ? juce::String::fromUTF8(path) : juce::String();
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (closing || (deviceMode != 0 && deviceMode != 2)) return -1;
    firmware->progressCallbackSet = true;
    firmware->output = midiOutput.get();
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
  std::string error;
  const auto table = tonelink::firmware::parseSections(header, image, error);
  if (!table) {
    log("firmware: refused " + text + ": " + juce::String(error));
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (closing || (deviceMode != 0 && deviceMode != 2)) return -1;
    deviceMode = 2;
    firmware->beginLocked(header, image, *table, midiOutput.get());
  }
  tonelink::ticks::ensureMessageManager();
  tonelink::ticks::startTimer(*firmware, RKFirmware::kTimerId);
  return 0;
}

void RKDevice::firmwareTimerStep() {
  bool stop = false;
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (closing) return;
    std::vector<RKFirmware::Report> reports;
    stop = firmware->tickLocked(reports);
    firmwareReportsLocked(reports);
  }
  if (stop) tonelink::ticks::stopTimer(*firmware, RKFirmware::kTimerId);
  drainOutbox();
}

void RKDevice::firmwareReportsLocked(const std::vector<RKFirmware::Report>& reports) {
  for (const auto& r : reports) {
    if (r.status != 1 && deviceMode != 0) deviceMode = 0;  // the command queue resumes
    progressLocked(r.status, r.done, r.total, RKFirmware::kJobKind);
  }
}
