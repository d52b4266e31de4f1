// The link core and the simulated device's core in conversation: bytes and
// ticks only, no thread, no clock. Each answer reaches the host a set number
// of ticks after the frame it answers, as from a device under load. Every
// scenario runs with both answer waits (host-driven ticks and library timers).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>

#include "link/RKFrame.h"
#include "link/RKLink.h"
#include "firmware/FirmwareImage.h"
#include "firmware/RKFirmware.h"
#include "sim/RKSimDevice.h"

using Bytes = std::vector<uint8_t>;
using tonelink::link::Effects;
using tonelink::link::Post;
using tonelink::link::RKLink;
namespace protocol = tonelink::protocol;

namespace {

struct Result {
  int id, result, tick;
};

// Host link + device core joined by a wire that delays every answer.
class Conversation {
 public:
  Conversation(int answerWait, int latencyTicks)
      : link({answerWait, {}}), firmware(answerWait), latency(latencyTicks) {}

  // One tick: answers due by now arrive, then the host steps once.
  void tick() {
    while (!wire.empty() && wire.front().first <= now) {
      Effects e;
      link.receive(wire.front().second.data(), wire.front().second.size(), e);
      wire.pop_front();
      apply(e);
    }
    Effects e;
    if (link.mode == protocol::kModeFirmware) {
      std::vector<RKFirmware::Report> reports;
      firmware.tickLocked(reports, now);
      firmwareDone(reports);
    } else {
      link.tick(e, now);  // a tick is a millisecond here
    }
    apply(e);
    ++now;
  }
  bool runUntil(const std::function<bool()>& done, int limit = 2'000'000) {
    for (int i = 0; i < limit && !done(); ++i) tick();
    return done();
  }
  int32_t write(uint8_t address, const Bytes& body) {
    Effects e;
    const int32_t id = link.add(address, body.data(), static_cast<int>(body.size()), protocol::kCommandWrite, e);
    apply(e);
    return id;
  }
  void startFirmware(const std::vector<std::pair<uint8_t, Bytes>>& sections) {
    const Bytes image = tonelink::firmware::buildImage("TLFW", 'V', 2, 0, 1, sections);
    const FirmwareHeader header = tonelink::firmware::parseHeader(image.data(), image.size());
    std::string error;
    const auto table = tonelink::firmware::parseSections(header, image, error);
    ASSERT_TRUE(table) << error;
    link.mode = protocol::kModeFirmware;
    firmware.beginLocked(image, *table, true);
  }
  std::optional<Result> resultOf(int32_t id) const {
    for (const Result& r : results)
      if (r.id == id) return r;
    return std::nullopt;
  }
  int resultsFor(int32_t id) const {
    int n = 0;
    for (const Result& r : results) n += r.id == id;
    return n;
  }

  RKLink link;
  RKFirmware firmware;
  tonelink::sim::RKSimDevice device;
  std::vector<Result> results;
  std::vector<RKFirmware::Report> progress;
  int framesSent = 0;
  int lastAnswerTick = -1;  ///< when the newest answer reached the host
  int now = 0;
  std::function<int(int)> latencyOf;  ///< per answer (0, 1, ...), negative: lost; empty: the fixed latency

 private:
  void toDevice(const Bytes& frame) {
    ++framesSent;
    for (Bytes& answer : device.receive(frame.data(), frame.size())) {
      // The wire keeps order: an answer never overtakes an earlier one.
      const int lat = latencyOf ? latencyOf(answers++) : latency;
      if (lat < 0) continue;  // lost on the way
      const int due = std::max(now + lat, wire.empty() ? 0 : wire.back().first);
      wire.emplace_back(due, std::move(answer));
    }
  }
  void apply(Effects& e) {
    for (const Bytes& f : e.frames) toDevice(f);
    for (const Bytes& ack : e.firmwareAcks) {
      std::vector<RKFirmware::Report> reports;
      firmware.acknowledgeLocked(ack.data(), static_cast<int>(ack.size()), reports);
      firmwareDone(reports);
    }
    for (const Post& p : e.posts)
      if (p.kind == Post::kSendResult) results.push_back({p.id, p.result, now});
  }
  void firmwareDone(const std::vector<RKFirmware::Report>& reports) {
    for (const Bytes& f : firmware.takeOutgoingLocked()) toDevice(f);
    for (const auto& r : reports) {
      progress.push_back(r);
      if (r.status != protocol::kFirmwareRunning) link.mode = protocol::kModeNormal;
    }
  }

  const int latency;
  int answers = 0;
  std::deque<std::pair<int, Bytes>> wire;
};

Bytes body(std::size_t n, uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

Bytes frame(int total, int index, const Bytes& payload) {
  return tonelink::frame::buildFrame(total, index, payload.data(), static_cast<int>(payload.size()), true);
}

class Protocol : public testing::TestWithParam<int> {
 protected:
  int wait() const { return GetParam(); }
};

}  // namespace

// A long write answered promptly, frame by frame, never runs out its wait:
// no frame is sent twice, the message ends only after its last frame was
// acknowledged, and the next message is not answered by left-overs.
TEST_P(Protocol, SlowButPromptAnswersNeverTimeOut) {
  const int latency = 150;
  const int frames = 2 * wait() / latency;  // far longer than one wait in all
  Conversation c(wait(), latency);
  const Bytes first = body(static_cast<std::size_t>(frames) * 19 - 2, 1), second = body(40, 9);
  const int32_t a = c.write(7, first), b = c.write(8, second);
  ASSERT_TRUE(c.runUntil([&] { return c.resultOf(b).has_value(); }));
  EXPECT_EQ(c.framesSent, frames + 3);
  ASSERT_TRUE(c.resultOf(a));
  EXPECT_EQ(c.resultOf(a)->result, protocol::kResultDone);
  EXPECT_GE(c.resultOf(a)->tick, frames * latency);  // not before the last acknowledgement could arrive
  EXPECT_EQ(c.resultOf(b)->result, protocol::kResultDone);
  EXPECT_EQ(c.device.writtenRegister(7), first);
  EXPECT_EQ(c.device.writtenRegister(8), second);
}

// A one-frame acknowledgement is finished: a stray later frame (the second
// frame of a reply whose first was lost) is not appended to it and does not
// count as a second acknowledgement.
TEST_P(Protocol, FinishedTransferTakesNoStrayFrame) {
  Conversation c(wait(), 0);
  const int32_t id = c.write(5, body(30, 3));  // two frames
  Effects e;
  c.link.tick(e);  // frame 0 out
  ASSERT_EQ(e.frames.size(), 1u);
  const Bytes positive = frame(1, 0, {protocol::kCommandAck, 5, protocol::kAckTaken});
  c.link.receive(positive.data(), positive.size(), e);
  c.link.tick(e);  // frame 1 out, waiting for its acknowledgement
  ASSERT_EQ(e.frames.size(), 2u);
  for (const Bytes& stray : {frame(2, 1, {protocol::kAckTaken}), frame(3, 1, {protocol::kCommandAck, 5, 0})})
    c.link.receive(stray.data(), stray.size(), e);
  for (int i = 0; i < 5; ++i) c.link.tick(e);
  EXPECT_TRUE(e.posts.empty());
  EXPECT_EQ(c.link.queue().front()->state, RET_SEND_WAIT_ACK);
  EXPECT_EQ(c.link.queue().front()->id, id);
}

// Acknowledgements name no frame. Whatever the device drops, refuses or
// garbles, and however late it answers within the wait (an answer later than
// that counts as lost), a write is reported done only when the device holds
// exactly its bytes, and every message ends exactly once.
struct FaultCase {
  const char* name;
  tonelink::sim::Faults faults;
  int latency;
  bool someGetThrough = true;  ///< false where answers come later than the wait: safety only
};
class ProtocolFaults : public testing::TestWithParam<std::tuple<int, FaultCase>> {};

TEST_P(ProtocolFaults, DoneMeansTheDeviceHoldsTheBytes) {
  const auto& [wait, fc] = GetParam();
  Conversation c(wait, fc.latency);
  c.device.setFaults(fc.faults);
  std::map<int32_t, std::pair<uint8_t, Bytes>> sent;
  for (uint8_t n = 0; n < 6; ++n) {
    const Bytes b = body(500, n);
    sent[c.write(static_cast<uint8_t>(0x40 + n), b)] = {static_cast<uint8_t>(0x40 + n), b};
  }
  ASSERT_TRUE(c.runUntil([&] { return c.results.size() == sent.size(); }));
  int done = 0;
  for (const auto& [id, what] : sent) {
    EXPECT_EQ(c.resultsFor(id), 1) << id;
    if (c.resultOf(id)->result != protocol::kResultDone) continue;
    ++done;
    EXPECT_EQ(c.device.writtenRegister(what.first), what.second) << "message " << id << " reported done";
  }
  if (fc.someGetThrough) {
    EXPECT_GT(done, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, ProtocolFaults,
    testing::Combine(testing::Values(protocol::kAnswerWaitTicksHost, protocol::kAnswerWaitTicksTimers),
                     testing::Values(FaultCase{"Refuse5", {0, 5, 0}, 0}, FaultCase{"Refuse5Slow", {0, 5, 0}, 300},
                                     FaultCase{"Drop7Slow", {7, 0, 0}, 400}, FaultCase{"Corrupt6", {0, 0, 6}, 20},
                                     FaultCase{"AllSlow", {23, 9, 29}, 900},
                                     FaultCase{"LaterThanTheWait", {0, 3, 0}, 1300, false},
                                     FaultCase{"LaterThanTheWaitDrops", {4, 3, 0}, 3500, false})),
    [](const auto& p) { return std::string(std::get<1>(p.param).name) + "_" + std::to_string(std::get<0>(p.param)); });

// Answers later than the wait (in waits) under refusals, two writes queued at
// once: a write is reported done only when the device holds its bytes, and
// each write ends once. Each case runs pairs of 1-3 frame writes.
using LateCase = std::tuple<int, double, int>;  // wait, latency in waits, refusal period

void expectNoDoneWithoutTheBytesHeld(const LateCase& late, bool verify, int frameStep) {
  const auto& [wait, waits, refuseEvery] = late;
  for (int framesA = 1; framesA <= 3; framesA += frameStep)
    for (int framesB = 1; framesB <= 3; framesB += frameStep) {
      SCOPED_TRACE(testing::Message() << "frames " << framesA << "+" << framesB);
      Conversation c(wait, static_cast<int>(waits * wait));
      c.link.verifyWrites = verify;
      c.device.setFaults({0, refuseEvery, 0});
      const Bytes a = body(static_cast<std::size_t>(16 + 19 * (framesA - 1)), 3);
      const Bytes b = body(static_cast<std::size_t>(16 + 19 * (framesB - 1)), 77);
      const int32_t idA = c.write(10, a), idB = c.write(11, b);
      ASSERT_TRUE(c.runUntil([&] { return c.results.size() >= 2; }));
      for (const auto& [id, address, bytes] : {std::tuple{idA, 10, a}, std::tuple{idB, 11, b}}) {
        EXPECT_EQ(c.resultsFor(id), 1);
        if (c.resultOf(id)->result == protocol::kResultDone) {
          EXPECT_EQ(c.device.writtenRegister(static_cast<uint8_t>(address)), bytes) << "done, not held: " << address;
        }
      }
    }
}

std::string lateCaseName(const testing::TestParamInfo<LateCase>& p) {
  return "wait" + std::to_string(std::get<0>(p.param)) + "_latency" +
         std::to_string(static_cast<int>(std::get<1>(p.param) * 10)) + "tenths_refuse" + std::to_string(std::get<2>(p.param));
}

class LateAnswers : public testing::TestWithParam<LateCase> {};

TEST_P(LateAnswers, NoDoneWithoutTheBytesHeld) { expectNoDoneWithoutTheBytesHeld(GetParam(), false, 1); }

INSTANTIATE_TEST_SUITE_P(
    Waits, LateAnswers,
    testing::Combine(testing::Values(protocol::kAnswerWaitTicksHost, protocol::kAnswerWaitTicksTimers),
                     testing::Values(0.5, 1.1, 1.5, 2.5, 3.5), testing::Values(2, 3, 5)),
    lateCaseName);

// With verification, even answers later than the answer horizon (where an
// acknowledgement may be taken for another frame's) give no false done.
class VerifiedLateAnswers : public testing::TestWithParam<LateCase> {};

TEST_P(VerifiedLateAnswers, NoDoneWithoutTheBytesHeld) { expectNoDoneWithoutTheBytesHeld(GetParam(), true, 2); }

INSTANTIATE_TEST_SUITE_P(
    Waits, VerifiedLateAnswers,
    testing::Combine(testing::Values(protocol::kAnswerWaitTicksHost, protocol::kAnswerWaitTicksTimers),
                     testing::Values(0.5, 1.5, 4.5, 6.5), testing::Values(2, 3, 5)),
    lateCaseName);

// A verified write is read back after its last acknowledgement and decided
// by what the device answers from its address; the read is not posted.
TEST_P(Protocol, VerifiedWriteIsDecidedByTheReadBack) {
  for (const bool same : {true, false}) {
    Conversation c(wait(), 0);
    c.link.verifyWrites = true;
    const int32_t id = c.write(5, {1, 2, 3});
    Effects e;
    c.link.tick(e);  // the write's frame
    const Bytes positive = frame(1, 0, {protocol::kCommandAck, 5, protocol::kAckTaken});
    c.link.receive(positive.data(), positive.size(), e);
    c.link.tick(e);  // acknowledged in full: the read-back is due
    c.link.tick(e);  // the read-back's frame
    ASSERT_EQ(e.frames.size(), 2u);
    const auto read = tonelink::frame::decodeFrame(e.frames[1].data(), e.frames[1].size());
    ASSERT_TRUE(read);
    EXPECT_EQ(Bytes(read->begin() + 4, read->end()), (Bytes{protocol::kCommandRead, 5}));
    EXPECT_TRUE(e.posts.empty());
    const Bytes answer = frame(1, 0, {protocol::kCommandRead, 5, 1, 2, static_cast<uint8_t>(same ? 3 : 4)});
    c.link.receive(answer.data(), answer.size(), e);
    c.link.tick(e);
    ASSERT_EQ(e.posts.size(), 1u);
    EXPECT_EQ(e.posts[0].kind, Post::kSendResult);
    EXPECT_EQ(e.posts[0].id, id);
    EXPECT_EQ(e.posts[0].result, same ? protocol::kResultDone : protocol::kResultFailed);
  }
}

// An acknowledgement no waiting transmission can own (here a second one for
// a one-frame write) means the answers are out of step: the write fails, and
// nothing more is sent until no answer has come for a whole wait.
TEST_P(Protocol, AnAnswerNoTransmissionOwnsFailsTheWriteAndResynchronises) {
  Conversation c(wait(), 0);
  const int32_t a = c.write(1, {1}), b = c.write(2, {2});
  Effects e;
  int64_t now = 0;
  c.link.tick(e, ++now);  // a out
  const Bytes positive = frame(1, 0, {protocol::kCommandAck, 1, protocol::kAckTaken});
  c.link.receive(positive.data(), positive.size(), e);
  c.link.receive(positive.data(), positive.size(), e);  // one answer too many
  const int64_t lastHeard = now;
  c.link.tick(e, ++now);
  ASSERT_EQ(e.posts.size(), 1u);
  EXPECT_EQ(e.posts[0].id, a);
  EXPECT_EQ(e.posts[0].result, protocol::kResultFailed);
  e = {};
  while (e.frames.empty() && now < 10 * wait()) c.link.tick(e, ++now);
  ASSERT_EQ(e.frames.size(), 1u);  // b, once the line was quiet
  EXPECT_GE(now - lastHeard, wait());
  EXPECT_LE(now - lastHeard, wait() + 2);
  EXPECT_EQ(c.link.queue().front()->id, b);
}

// The firmware updater under the same answers: finished (status 0) only when
// the device holds every section whole.
class LateFirmwareAnswers : public testing::TestWithParam<LateCase> {};

TEST_P(LateFirmwareAnswers, NoFinishWithoutEverySectionHeld) {
  const auto& [wait, waits, refuseEvery] = GetParam();
  using Image = std::vector<std::pair<uint8_t, Bytes>>;
  for (const Image& sections : {Image{{1, body(1, 1)}}, Image{{1, body(17, 1)}}, Image{{1, body(30, 1)}},
                                Image{{1, body(17, 5)}, {2, body(40, 9)}}}) {
    SCOPED_TRACE(testing::Message() << sections.size() << " sections");
    Conversation c(wait, static_cast<int>(waits * wait));
    c.device.setFaults({0, refuseEvery, 0});
    c.startFirmware(sections);
    ASSERT_TRUE(c.runUntil([&] { return c.link.mode == protocol::kModeNormal; }));
    ASSERT_FALSE(c.progress.empty());
    int endings = 0;
    for (const auto& r : c.progress) endings += r.status != protocol::kFirmwareRunning;
    EXPECT_EQ(endings, 1);
    if (c.progress.back().status != protocol::kFirmwareFinished) continue;
    c.tick();  // Finish reaches the device
    const auto update = c.device.lastUpdate();
    ASSERT_TRUE(update) << "finished, but the device saw no whole update";
    ASSERT_EQ(update->size(), sections.size()) << "finished, but the device holds fewer sections";
    for (std::size_t i = 0; i < sections.size(); ++i) EXPECT_EQ((*update)[i].data, sections[i].second);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, LateFirmwareAnswers,
    testing::Combine(testing::Values(protocol::kAnswerWaitTicksHost, protocol::kAnswerWaitTicksTimers),
                     testing::Values(0.5, 1.1, 1.2, 1.5, 2.5, 3.5), testing::Values(2, 3, 4, 5, 6)),
    lateCaseName);

// Firmware frames under refusals and slow answers: the updater moves on only
// on the answer to the frame it sent last, so every section arrives whole.
TEST_P(Protocol, FirmwareUnderRefusalsAndSlowAnswersArrivesWhole) {
  Conversation c(wait(), wait() / 2);
  c.device.setFaults({0, 5, 0});
  const std::vector<std::pair<uint8_t, Bytes>> sections{{1, body(100, 1)}, {2, body(40, 2)}};
  c.startFirmware(sections);
  ASSERT_TRUE(c.runUntil([&] { return c.link.mode == protocol::kModeNormal; }));
  ASSERT_FALSE(c.progress.empty());
  ASSERT_EQ(c.progress.back().status, protocol::kFirmwareFinished);
  c.tick();  // Finish reaches the device
  const auto update = c.device.lastUpdate();
  ASSERT_TRUE(update);
  ASSERT_EQ(update->size(), 2u);
  EXPECT_EQ((*update)[0].data, sections[0].second);
  EXPECT_EQ((*update)[1].data, sections[1].second);
}

// An answer later than the wait is not lost, only late: the frame is sent
// again, the device answers both transmissions, and the second answer must
// not count for the next frame. Here the first frame's first answer comes
// after the resend, the second answer after the next frame went out, and
// the device refuses that next frame.
TEST_P(Protocol, ALateAnswerAfterAResendCountsOnce) {
  Conversation c(wait(), 100);
  c.latencyOf = [&](int n) { return n == 0 ? wait() + 50 : 100; };
  c.device.setFaults({0, 3, 0});  // the third acknowledgement refuses
  const Bytes b = body(30, 4);    // two frames
  const int32_t id = c.write(6, b);
  ASSERT_TRUE(c.runUntil([&] { return c.resultOf(id).has_value(); }));
  ASSERT_EQ(c.resultOf(id)->result, protocol::kResultDone);
  EXPECT_EQ(c.device.writtenRegister(6), b);
}

// The other side of that rule: a lost answer looks like a late one until the
// resend has waited past the answer horizon, so it costs the wait and the
// horizon, once. The frame after it goes out normally (no answer is left out
// of step).
TEST_P(Protocol, ALostAnswerCostsTheWaitAndTheHorizonOnce) {
  Conversation c(wait(), 100);
  c.latencyOf = [](int n) { return n == 0 ? -1 : 100; };
  const Bytes b = body(19 * 4 - 2, 6);  // four frames
  const int32_t id = c.write(6, b);
  ASSERT_TRUE(c.runUntil([&] { return c.resultOf(id).has_value(); }));
  ASSERT_EQ(c.resultOf(id)->result, protocol::kResultDone);
  EXPECT_EQ(c.device.writtenRegister(6), b);
  EXPECT_EQ(c.framesSent, 5);  // one resend
  EXPECT_LE(c.resultOf(id)->tick, (1 + protocol::kAnswerHorizonWaits) * wait() + 4 * 100 + 10);
}

// Closing ends every queued message once: a head already answered in full is
// done, everything else failed.
TEST_P(Protocol, CloseEndsEveryMessageOnce) {
  Conversation c(wait(), 0);
  const int32_t a = c.write(1, {1}), b = c.write(2, {2}), d = c.write(3, {3});
  Effects e;
  c.link.tick(e);  // a out
  const Bytes positive = frame(1, 0, {protocol::kCommandAck, 1, protocol::kAckTaken});
  c.link.receive(positive.data(), positive.size(), e);  // a answered in full, not yet reported
  ASSERT_EQ(c.link.queue().front()->state, RET_SEND_SUCCESS);
  e = {};
  c.link.close(e);
  std::vector<std::pair<int, int>> ends;
  for (const Post& p : e.posts) ends.emplace_back(p.id, p.result);
  EXPECT_EQ(ends, (std::vector<std::pair<int, int>>{{a, 2}, {b, 3}, {d, 3}}));
  EXPECT_TRUE(c.link.queueEmpty());
}

INSTANTIATE_TEST_SUITE_P(Waits, Protocol,
                         testing::Values(protocol::kAnswerWaitTicksHost, protocol::kAnswerWaitTicksTimers));

// The simulated device takes frames only in sequence: a frame that leaves a
// gap is refused, an exact repeat of the last frame it took is acknowledged
// again without being stored twice.
TEST(SimulatedDevice, RefusesGapsAndAcknowledgesRepeats) {
  tonelink::sim::RKSimDevice device;
  const Bytes data = body(19 * 3 - 2, 5);
  Bytes all{protocol::kCommandWrite, 9};
  all.insert(all.end(), data.begin(), data.end());
  auto frameAt = [&](int i) { return frame(3, i, Bytes(all.begin() + i * 19, all.begin() + (i + 1) * 19)); };
  auto answer = [&](const Bytes& f) {
    const auto a = device.receive(f.data(), f.size());
    if (a.size() != 1) return -1;
    const auto d = tonelink::frame::decodeFrame(a[0].data(), a[0].size());
    return d && d->size() >= 7 ? static_cast<int>((*d)[6]) : -2;
  };
  EXPECT_EQ(answer(frameAt(0)), protocol::kAckTaken);
  EXPECT_EQ(answer(frameAt(2)), protocol::kAckRefused);  // gap: frame 1 missing
  EXPECT_EQ(answer(frameAt(0)), protocol::kAckTaken);    // repeat of the last frame taken
  EXPECT_EQ(answer(frameAt(1)), protocol::kAckTaken);
  EXPECT_FALSE(device.writtenRegister(9));
  EXPECT_EQ(answer(frameAt(2)), protocol::kAckTaken);
  EXPECT_EQ(device.writtenRegister(9), data);
  EXPECT_EQ(answer(frameAt(2)), protocol::kAckTaken);  // repeat after completion: stored once
  EXPECT_EQ(answer(frameAt(1)), protocol::kAckRefused);  // not the last one taken
  EXPECT_EQ(device.writtenRegister(9), data);
}
