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
}

RKDevice::~RKDevice() {
  bool timerWasRunning = false;
  std::vector<SendResult> reports;
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    closing = true;  // input deliveries and ticks from now on return at once
    timerWasRunning = queueTimerRunning;
    queueTimerRunning = false;
    if (!messageQueue.isEmpty() && messageQueue[0]->state != RET_SEND_SUCCESS)
      reports.push_back({messageQueue[0]->address, messageQueue[0]->id, RET_SEND_FAILED});
    if (!messageQueue.isEmpty()) messageQueue.remove(0);
  }
  // Stops the timer and waits out a callback in progress (ticks check `closing`).
  if (timerWasRunning || tonelink::ticks::libraryRunsTimers()) tonelink::ticks::stopTimerAndWait(*this, 0);
  postSendResults(reports);
  log("stopDevice");
  deviceMidiInput.reset();  // waits for a delivery in progress
  midiOutput.reset();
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

  std::function<void()> post;
  int replyAddress = -1;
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
      reciveACKData(bytes.data(), static_cast<int>(bytes.size()));
    else
      replyAddress = reciveMidiData(address, bytes.data(), static_cast<int>(bytes.size()), command, post);
  }
  if (post) post();
  // The reply step comes after the kind-1 post, so a host always has a read's
  // data before the kind-3 result that ends it.
  if (replyAddress >= 0) {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (!closing && !messageQueue.isEmpty()) {
      RKMessage* head = messageQueue[0];
      if (head->state == RET_SEND_WAIT_REPLY && head->address == replyAddress) head->frameAnswered();
    }
  }
}

void RKDevice::reciveACKData(const uint8_t* bytes, int count) {
  if (count <= 0) return;
  if (messageQueue.isEmpty()) return;
  RKMessage* head = messageQueue[0];
  if (head->state != RET_SEND_WAIT_ACK) return;
  if (bytes[0] == 0)
    head->frameAnswered();
  else
    head->setMessageState(RET_SEND_RETRY);
}

int RKDevice::reciveMidiData(uint8_t address, const uint8_t* bytes, int count, int command,
                             std::function<void()>& post) {
  log("reciveMidiData-----");
  std::fputs("\n incoming: ", stdout);
  std::fflush(stdout);
  uint8_t* buffer = nullptr;  // passes to the host with the kind-1 message
  if (count > 0) {
    buffer = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(count)));
    if (buffer == nullptr) return -1;
    std::memcpy(buffer, bytes, static_cast<std::size_t>(count));
  }
  currentData.reset();
  auto hook = onIncoming;
  post = [this, hook, address, buffer, count, command] {
    if (hook)
      hook(this, address, buffer, count, command);
    else
      std::free(buffer);
  };
  return address;  // the reply step runs once the data is posted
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

  std::vector<SendResult> replaced;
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
          replaced.push_back({a, messageQueue[i]->id, RET_SEND_FAILED});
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
  postSendResults(replaced);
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
  std::vector<SendResult> reports;
  bool stop = false;
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (closing || deviceMode != 0) return;
    queueStep(reports);
    if (messageQueue.isEmpty() && queueTimerRunning) {
      queueTimerRunning = false;
      stop = true;
    }
  }
  if (stop) tonelink::ticks::stopTimer(*this, 0);
  postSendResults(reports);
}

void RKDevice::queueStep(std::vector<SendResult>& reports) {
  if (messageQueue.isEmpty()) return;
  RKMessage* head = messageQueue[0];
  switch (head->state) {
    case RET_SEND_SUCCESS:
      reports.push_back({head->address, head->id, RET_SEND_SUCCESS});
      messageQueue.remove(0);
      break;
    case RET_SEND_FAILED:
      log("RET_SEND_FAILED-----RET_SEND_FAILED");
      reports.push_back({head->address, head->id, RET_SEND_FAILED});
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

void RKDevice::postSendResults(const std::vector<SendResult>& reports) {
  if (reports.empty()) return;
  decltype(onSendMessage) hook;
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    hook = onSendMessage;
  }
  if (!hook) return;
  for (const SendResult& r : reports) hook(this, r.id, r.result, r.address);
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
  decltype(processCallback) hook;
  {
    std::lock_guard<std::mutex> guard(deviceLock);
    hook = processCallback;
  }
  if (hook) hook(this, status, done, total, jobKind);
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
