#include "link/RKLink.h"

#include <algorithm>

#include "compress/RKCompress.h"
#include "link/RKFrame.h"

namespace tonelink::link {

using namespace tonelink::protocol;

RKLink::RKLink(Options options) : options_(std::move(options)), answers_(options_.answerWaitTicks) {}

bool RKLink::compressionApplies(uint8_t address) const {
  // Kept as the device firmware expects it: only a connection whose status is
  // not 0 compresses, and address '0' never does.
  return compress && address != kUncompressedAddress && connectionStatus != 0;
}

Bytes RKLink::wireData(uint8_t command, uint8_t address, const uint8_t* payload, int length) const {
  const std::size_t n = payload != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0;
  Bytes data(2 + n);
  data[0] = command;
  data[1] = address;
  if (n > 0) std::copy(payload, payload + n, data.begin() + 2);
  if (compressionApplies(address)) {
    Bytes packed;
    if (compress::compressBlock(data.data(), data.size(), packed)) data = std::move(packed);
  }
  return data;
}

int64_t RKLink::frameKey(const RKMessage& m) {
  // The read-back of a verified write is a frame of its own.
  return static_cast<int64_t>(m.id) << 33 | static_cast<int64_t>(m.verifying) << 32 | static_cast<uint32_t>(m.offset);
}

int32_t RKLink::add(uint8_t address, const uint8_t* payload, int length, uint8_t command, Effects& out) {
  log("RKMIDIMessage-----" + juce::String(address));
  auto message = std::make_unique<RKMessage>(command, address, wireData(command, address, payload, length));
  if (verifyWrites && command == kCommandWrite)
    message->verifyBody = payload != nullptr && length > 0 ? Bytes(payload, payload + length) : Bytes{};

  // Replacement: the newest queued message to the same address (never the head).
  for (std::size_t i = queue_.size(); i-- > 1;) {
    const uint8_t a = queue_[i]->address;
    if (std::find(noFilter.begin(), noFilter.end(), a) != noFilter.end()) continue;
    if (a == address) {
      out.posts.push_back({Post::kSendResult, a, queue_[i]->id, kResultFailed, 0, {}});
      queue_.erase(queue_.begin() + static_cast<long>(i));
      break;
    }
  }
  message->id = nextMessageId++;
  const int32_t id = message->id;
  queue_.push_back(std::move(message));
  return id;
}

void RKLink::tick(Effects& out, int64_t nowMs) {
  now_ = nowMs;
  ++tickCount_;
  if (mode != kModeNormal) return;
  answers_.expire(tickCount_, now_, options_.log);
  RKMessage* m = head();
  if (m == nullptr) return;
  switch (m->state) {
    case RET_SEND_SUCCESS:
      if (m->verifyBody && !m->verifying) {
        // Every frame acknowledged: now read the address back.
        m->verifying = true;
        m->data = wireData(kCommandRead, m->address, nullptr, 0);
        m->offset = 0;
        m->state = RET_SEND_RETRY;
        break;
      }
      out.posts.push_back({Post::kSendResult, m->address, m->id, kResultDone, 0, {}});
      queue_.pop_front();
      break;
    case RET_SEND_FAILED:
      log("RET_SEND_FAILED-----RET_SEND_FAILED");
      out.posts.push_back({Post::kSendResult, m->address, m->id, kResultFailed, 0, {}});
      queue_.pop_front();
      break;
    case RET_SEND_WAIT_ACK:
    case RET_SEND_WAIT_REPLY: {
      const int waited = m->ticks++;
      const bool longEnough = now_ < 0 || headSentAt_ < 0 || now_ - headSentAt_ >= options_.answerWaitTicks;
      if (waited >= options_.answerWaitTicks && longEnough) {
        // A whole wait without an answer: send again. The transmission stays
        // in the ledger, its answer may only be late.
        m->setMessageState(RET_SEND_RETRY, options_.log);
      }
      break;
    }
    default:  // RET_SEND_RETRY, RET_SEND_NEXT
      // Hold while another frame's transmission may still be answered: its
      // answer would otherwise be taken for this frame's.
      if (answers_.clearFor(frameKey(*m), tickCount_, now_)) send(*m, out);
      break;
  }
}

void RKLink::send(RKMessage& m, Effects& out) {
  out.frames.push_back(m.currentFrame());
  // The wait is per frame: it starts again with every frame sent.
  m.ticks = 0;
  ++m.transmissions;
  headSentAt_ = now_;
  const bool write = m.command == kCommandWrite && !m.verifying;
  m.state = write ? RET_SEND_WAIT_ACK : RET_SEND_WAIT_REPLY;
  answers_.sent({frameKey(m), write, m.address, tickCount_, now_});
}

void RKLink::outOfStep() {
  // An acknowledgement no waiting write can own: one given up as lost was
  // answered after all, so any acknowledgement counted since may have been
  // another frame's. A write that has sent frames cannot count as done.
  log("acknowledgement no transmission can own-----");
  answers_.resynchronise();
  RKMessage* m = head();
  if (m != nullptr && m->command == kCommandWrite && m->transmissions > 0 && m->state != RET_SEND_FAILED)
    m->state = RET_SEND_FAILED;
}

void RKLink::receive(const uint8_t* message, std::size_t size, Effects& out) {
  const auto frame = tonelink::frame::decodeFrame(message, size);
  if (!frame) return;
  if (!reassembly::acceptFrame(current_, *frame, options_.log)) return;
  dispatch(out);
}

void RKLink::dispatch(Effects& out) {
  const uint8_t address = current_->address;
  const uint8_t command = current_->command;
  log("put data finsh address -----" + juce::String(address));
  Bytes bytes;
  if (compressionApplies(address)) {
    if (!compress::decompressBlock(current_->body.data(), current_->body.size(), bytes)) return;
  } else {
    bytes = current_->body;
  }
  if (isAcknowledgement(command)) {
    acknowledgement(bytes, out);
  } else {
    reply(address, std::move(bytes), command, out);
    current_.reset();
  }
}

void RKLink::acknowledgement(const Bytes& bytes, Effects& out) {
  if (bytes.empty()) return;
  if (mode == kModeFirmware) {
    out.firmwareAcks.push_back(bytes);
    return;
  }
  answers_.heard(tickCount_, now_);
  const RKAnswerLedger::Entry* sent = answers_.front();
  if (sent == nullptr || !sent->wantsAck) {
    outOfStep();
    return;
  }
  const int64_t frame = sent->frame;
  answers_.popFront();
  RKMessage* m = head();
  if (m == nullptr || frameKey(*m) != frame || m->state != RET_SEND_WAIT_ACK) {
    log("acknowledgement of an earlier transmission-----");
    return;
  }
  if (bytes[0] == kAckTaken)
    m->frameAnswered();
  else
    m->setMessageState(RET_SEND_RETRY, options_.log);
}

void RKLink::reply(uint8_t address, Bytes bytes, uint8_t command, Effects& out) {
  log("reciveMidiData-----");
  const RKAnswerLedger::Entry* sent = answers_.front();
  if (sent != nullptr && !sent->wantsAck && sent->address == address) {
    const int64_t frame = sent->frame;
    answers_.popFront();
    RKMessage* m = head();
    if (m != nullptr && frameKey(*m) == frame && m->state == RET_SEND_WAIT_REPLY) {
      if (m->verifying) {
        // The read-back of a verified write decides it; the host asked for no read.
        m->state = bytes == *m->verifyBody ? RET_SEND_SUCCESS : RET_SEND_FAILED;
        if (m->state == RET_SEND_FAILED) log("read-back differs from the write-----" + juce::String(address));
        return;
      }
      m->frameAnswered();
    }
  }
  out.posts.push_back({Post::kIncoming, address, 0, 0, command, std::move(bytes)});
}

void RKLink::close(Effects& out) {
  for (const auto& m : queue_) {
    const bool done = m.get() == head() && m->state == RET_SEND_SUCCESS && (!m->verifyBody || m->verifying);
    out.posts.push_back({Post::kSendResult, m->address, m->id, done ? kResultDone : kResultFailed, 0, {}});
  }
  queue_.clear();
  answers_.clear();
  current_.reset();
}

}  // namespace tonelink::link
