#include "link/RKLink.h"

#include <algorithm>

#include "compress/RKCompress.h"
#include "link/RKFrame.h"

namespace tonelink::link {

using namespace tonelink::protocol;

RKLink::RKLink(Options options) : options_(std::move(options)) {}

bool RKLink::compressionApplies(uint8_t address) const {
  // Kept as the device firmware expects it: only a connection whose status is
  // not 0 compresses, and address '0' never does.
  return compress && address != kUncompressedAddress && connectionStatus != 0;
}

int32_t RKLink::add(uint8_t address, const uint8_t* payload, int length, uint8_t command, Effects& out) {
  log("RKMIDIMessage-----" + juce::String(address));
  Bytes data{command, address};
  if (payload != nullptr && length > 0) data.insert(data.end(), payload, payload + length);
  if (compressionApplies(address)) {
    Bytes packed;
    if (compress::compressBlock(data.data(), data.size(), packed)) data = std::move(packed);
  }
  auto message = std::make_unique<RKMessage>(command, address, std::move(data));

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
  forgetStale();
  RKMessage* m = head();
  if (m == nullptr) return;
  switch (m->state) {
    case RET_SEND_SUCCESS:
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
    default: {  // RET_SEND_RETRY, RET_SEND_NEXT
      // Hold while another frame's transmission may still be answered: its
      // answer would otherwise be taken for this frame's.
      const bool otherWaiting = std::any_of(unanswered_.begin(), unanswered_.end(), [m](const Sent& s) {
        return s.id != m->id || s.offset != m->offset;
      });
      if (!otherWaiting) send(*m, out);
      break;
    }
  }
}

void RKLink::send(RKMessage& m, Effects& out) {
  out.frames.push_back(m.currentFrame());
  // The wait is per frame: it starts again with every frame sent.
  m.ticks = 0;
  headSentAt_ = now_;
  const bool write = m.command == kCommandWrite;
  m.state = write ? RET_SEND_WAIT_ACK : RET_SEND_WAIT_REPLY;
  unanswered_.push_back({m.id, m.offset, m.address, write, tickCount_, now_});
}

void RKLink::forgetStale() {
  // A transmission of the head's own frame stays until answered: its answer,
  // however late, can only count for that frame. Any other transmission is
  // taken as lost once it has waited a whole wait (in ticks and, with a
  // clock, in milliseconds).
  const RKMessage* m = head();
  const int64_t wait = options_.answerWaitTicks;
  std::erase_if(unanswered_, [&](const Sent& s) {
    if (m != nullptr && s.id == m->id && s.offset == m->offset) return false;
    const bool lost = tickCount_ - s.tick >= wait && (now_ < 0 || s.ms < 0 || now_ - s.ms >= wait);
    if (lost) log("no answer to a transmission-----" + juce::String(s.id));
    return lost;
  });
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
  if (unanswered_.empty() || !unanswered_.front().wantsAck) {
    log("acknowledgement with no frame waiting for one-----");
    return;
  }
  const Sent sent = unanswered_.front();
  unanswered_.pop_front();
  RKMessage* m = head();
  if (m == nullptr || m->id != sent.id || m->offset != sent.offset || m->state != RET_SEND_WAIT_ACK) {
    log("acknowledgement of an earlier transmission-----" + juce::String(sent.id));
    return;
  }
  if (bytes[0] == kAckTaken)
    m->frameAnswered();
  else
    m->setMessageState(RET_SEND_RETRY, options_.log);
}

void RKLink::reply(uint8_t address, Bytes bytes, uint8_t command, Effects& out) {
  log("reciveMidiData-----");
  if (!unanswered_.empty() && !unanswered_.front().wantsAck && unanswered_.front().address == address) {
    const Sent sent = unanswered_.front();
    unanswered_.pop_front();
    RKMessage* m = head();
    if (m != nullptr && m->id == sent.id && m->offset == sent.offset && m->state == RET_SEND_WAIT_REPLY)
      m->frameAnswered();
  }
  out.posts.push_back({Post::kIncoming, address, 0, 0, command, std::move(bytes)});
}

void RKLink::close(Effects& out) {
  for (const auto& m : queue_) {
    const bool done = m.get() == head() && m->state == RET_SEND_SUCCESS;
    out.posts.push_back({Post::kSendResult, m->address, m->id, done ? kResultDone : kResultFailed, 0, {}});
  }
  queue_.clear();
  unanswered_.clear();
  current_.reset();
}

}  // namespace tonelink::link
