// The outgoing queue and incoming reassembly of one device, driven by ticks
// and byte frames on the test's own thread (scripted ports, no timers).
#include <gtest/gtest.h>

#include "bridge/RKTicks.h"
#include "device/RKDevice.h"
#include "link/RKFrame.h"
#include "tests/support/ScriptedPorts.h"

using Bytes = std::vector<uint8_t>;
using tonelink::test::ScriptedPorts;

namespace {

struct Report {
  int address, id, result;
  bool operator==(const Report& o) const { return address == o.address && id == o.id && result == o.result; }
};
struct Incoming {
  int address;
  Bytes bytes;
  int command;
};

Bytes frame(int total, int index, const Bytes& payload) {
  return tonelink::frame::buildFrame(total, index, payload.data(), static_cast<int>(payload.size()), true);
}
Bytes ack(uint8_t status, uint8_t command = 0x13) { return frame(1, 0, {command, 0x00, status}); }

// Decodes a sent frame back to (total, index, payload).
struct Sent {
  int total, index;
  Bytes payload;
};
Sent decodeSent(const Bytes& f) {
  auto d = tonelink::frame::decodeFrame(f.data(), f.size());
  if (!d) return {-1, -1, {}};
  return {(*d)[1], (*d)[2], Bytes(d->begin() + 4, d->end())};
}

class DeviceQueue : public testing::Test {
 protected:
  void SetUp() override {
    if (tonelink::ticks::libraryRunsTimers()) GTEST_SKIP() << "covered end to end with JUCE timers";
    device = std::make_unique<RKDevice>(ports.inputId(), ports.outputId());
    ASSERT_EQ(device->connectionStatus, 0);
    device->clock = [this] { return fakeNow; };  // a tick is a millisecond
    device->setHooks(
        [this](RKDevice*, int address, const uint8_t* bytes, int count, int command) {
          incoming.push_back({address, Bytes(bytes, bytes + count), command});
          std::free(const_cast<uint8_t*>(bytes));
        },
        [this](RKDevice*, int id, int result, int address) { reports.push_back({address, id, result}); },
        [](RKDevice*, int) {});
  }
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      ++fakeNow;
      device->timerCallback(0);
    }
  }
  int send(int address, const Bytes& payload, int command) {
    return device->addSendMessage(static_cast<uint8_t>(address), payload.data(), static_cast<int>(payload.size()),
                                  static_cast<uint8_t>(command));
  }
  static int wait() { return tonelink::ticks::answerWaitTicks(); }

  int64_t fakeNow = 0;
  std::vector<Report> reports;  // declared first: the device reports into them while it is destroyed
  std::vector<Incoming> incoming;
  ScriptedPorts ports;
  std::unique_ptr<RKDevice> device;
};

}  // namespace

TEST_F(DeviceQueue, WriteIsCutIntoChunksEachWaitingForItsAcknowledgement) {
  Bytes payload(40);
  for (int i = 0; i < 40; ++i) payload[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
  EXPECT_EQ(send(9, payload, 0x11), 0);
  std::vector<Sent> frames;
  for (int f = 0; f < 3; ++f) {
    tick();
    auto sent = ports.takeSent();
    ASSERT_EQ(sent.size(), 1u) << "frame " << f;
    frames.push_back(decodeSent(sent[0]));
    tick(5);  // waiting: nothing more goes out before the acknowledgement
    EXPECT_TRUE(ports.takeSent().empty());
    ports.inject(ack(0));
  }
  ASSERT_EQ(frames.size(), 3u);
  for (int f = 0; f < 3; ++f) {
    EXPECT_EQ(frames[static_cast<std::size_t>(f)].total, 3);
    EXPECT_EQ(frames[static_cast<std::size_t>(f)].index, f);
  }
  EXPECT_EQ(frames[0].payload.size(), 19u);
  EXPECT_EQ(frames[1].payload.size(), 19u);
  EXPECT_EQ(frames[2].payload.size(), 4u);
  EXPECT_EQ(frames[0].payload[0], 0x11);
  EXPECT_EQ(frames[0].payload[1], 9);
  EXPECT_EQ(frames[2].payload.back(), 39);
  EXPECT_TRUE(reports.empty());
  tick();
  EXPECT_EQ(reports, (std::vector<Report>{{9, 0, 2}}));
  EXPECT_FALSE(device->queueTimerRunning);
}

TEST_F(DeviceQueue, ReadWaitsForADataTransferFromItsOwnAddress) {
  send(5, {}, 0x20);
  tick();
  ASSERT_EQ(decodeSent(ports.takeSent().at(0)).payload, (Bytes{0x20, 0x05}));
  ports.inject(frame(1, 0, {0x20, 0x07, 0x01}));  // another address: posted, queue unmoved
  tick();
  EXPECT_TRUE(reports.empty());
  ports.inject(ack(0));  // an acknowledgement does not answer a read
  tick();
  EXPECT_TRUE(reports.empty());
  ports.inject(frame(1, 0, {0x20, 0x05, 0xAA, 0xBB}));
  tick();
  EXPECT_EQ(reports, (std::vector<Report>{{5, 0, 2}}));
  ASSERT_EQ(incoming.size(), 2u);
  EXPECT_EQ(incoming[1].address, 5);
  EXPECT_EQ(incoming[1].bytes, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(incoming[1].command, 0x20);
}

TEST_F(DeviceQueue, NewerMessageReplacesTheLastQueuedOneToItsAddressButNeverTheHead) {
  send(5, {1}, 0x11);  // A, head
  send(7, {1}, 0x11);  // B
  send(5, {1}, 0x11);  // C
  send(5, {2}, 0x11);  // D replaces C
  EXPECT_EQ(reports, (std::vector<Report>{{5, 2, 3}}));
  std::vector<int> ids;
  for (auto& e : device->queueSnapshot()) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 3}));

  reports.clear();
  const uint8_t exempt[] = {5};
  device->setNoFilterArray(exempt, 1);
  send(5, {3}, 0x11);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(device->queueSnapshot().size(), 4u);
  device->setNoFilterArray(exempt, 0);  // empty list: 5 takes part again
  send(5, {4}, 0x11);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(DeviceQueue, HeadAloneIsNeverReplaced) {
  send(5, {1}, 0x11);
  send(5, {2}, 0x11);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(device->queueSnapshot().size(), 2u);
}

TEST_F(DeviceQueue, SilenceResendsAfterTheWaitAndTheTenthTimeoutFails) {
  send(3, {1, 2, 3}, 0x11);
  int sends = 0;
  tick();
  sends += static_cast<int>(ports.takeSent().size());
  for (int timeout = 1; timeout <= 9; ++timeout) {
    tick(wait());  // ticks 0..wait-1 only count
    EXPECT_TRUE(ports.takeSent().empty()) << timeout;
    tick();  // the wait-th waiting tick goes back to retry
    tick();  // and the next tick sends again
    sends += static_cast<int>(ports.takeSent().size());
  }
  EXPECT_EQ(sends, 10);
  EXPECT_EQ(device->queueSnapshot().at(0).reSendCount, 9);
  tick(wait() + 1);  // tenth timeout: failed
  tick();
  EXPECT_EQ(reports, (std::vector<Report>{{3, 0, 3}}));
  EXPECT_TRUE(ports.takeSent().empty());
}

TEST_F(DeviceQueue, NegativeAcknowledgementResendsTheSameFrameOnTheNextTick) {
  send(3, {1, 2, 3}, 0x11);
  tick();
  const Bytes first = ports.takeSent().at(0);
  ports.inject(ack(1, 0x14));
  tick();
  auto again = ports.takeSent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], first);
  EXPECT_EQ(device->queueSnapshot().at(0).reSendCount, 1);
  ports.inject(ack(0));
  tick();
  EXPECT_EQ(reports, (std::vector<Report>{{3, 0, 2}}));
}

TEST_F(DeviceQueue, FirmwareModeHoldsTheQueueAndItResumesWhereItStopped) {
  send(3, {1}, 0x11);
  device->setMode(2);
  tick(wait() * 2);
  EXPECT_TRUE(ports.takeSent().empty());
  ports.inject(ack(0));  // acknowledgements during mode 2 do not move the queue
  device->setMode(0);
  tick();
  EXPECT_EQ(ports.takeSent().size(), 1u);
  EXPECT_TRUE(reports.empty());
}

TEST_F(DeviceQueue, TimerFlagFollowsTheQueue) {
  EXPECT_FALSE(device->queueTimerRunning);
  send(3, {}, 0x11);
  EXPECT_TRUE(device->queueTimerRunning);
  tick();
  ASSERT_EQ(decodeSent(ports.takeSent().at(0)).payload, (Bytes{0x11, 0x03}));
  ports.inject(ack(0));
  tick();
  EXPECT_FALSE(device->queueTimerRunning);
  send(3, {}, 0x11);
  EXPECT_TRUE(device->queueTimerRunning);
  EXPECT_EQ(device->queueSnapshot().at(0).id, 1);
}

TEST_F(DeviceQueue, DeletingTheDeviceEndsEveryQueuedMessageOnce) {
  send(1, {1}, 0x11);
  send(2, {1}, 0x11);
  tick();
  device.reset();
  EXPECT_EQ(reports, (std::vector<Report>{{1, 0, 3}, {2, 1, 3}}));
}

TEST_F(DeviceQueue, DeletingTheDeviceReportsAnAnsweredHeadDone) {
  send(1, {1}, 0x11);
  send(2, {1}, 0x11);
  tick();
  ports.inject(ack(0));  // answered in full; its report was due on the next tick
  device.reset();
  EXPECT_EQ(reports, (std::vector<Report>{{1, 0, 2}, {2, 1, 3}}));
}

//==============================================================================
// Reassembly

TEST_F(DeviceQueue, MultiFrameTransferIsPostedOnceWithTheBodiesInOrder) {
  ports.inject(frame(3, 0, {0x30, 0x08, 1, 2}));
  ports.inject(frame(3, 1, {3, 4}));
  EXPECT_TRUE(incoming.empty());
  ports.inject(frame(3, 2, {5}));
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].bytes, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(incoming[0].address, 8);
  EXPECT_EQ(incoming[0].command, 0x30);
}

struct ReassemblyCase {
  const char* name;
  std::vector<Bytes> frames;
  std::vector<Bytes> bodies;  // posted kind-1 bodies, in order
};

class Reassembly : public DeviceQueue, public testing::WithParamInterface<ReassemblyCase> {};

TEST_P(Reassembly, PostsExactlyTheCompletedBodies) {
  for (const Bytes& f : GetParam().frames) ports.inject(f);
  std::vector<Bytes> bodies;
  for (auto& i : incoming) bodies.push_back(i.bytes);
  EXPECT_EQ(bodies, GetParam().bodies);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Reassembly,
    testing::Values(
        ReassemblyCase{"SingleFrame", {frame(1, 0, {0x22, 5, 0xAA, 0xBB})}, {{0xAA, 0xBB}}},
        ReassemblyCase{"GapIsDroppedThenFilled",
                       {frame(3, 0, {0x22, 5, 1}), frame(3, 2, {3}), frame(3, 1, {2}), frame(3, 2, {3})},
                       {{1, 2, 3}}},
        ReassemblyCase{"IndexZeroRestarts",
                       {frame(3, 0, {0x22, 5, 1}), frame(3, 1, {2}), frame(3, 0, {0x22, 5, 7}), frame(3, 1, {8}),
                        frame(3, 2, {9})},
                       {{7, 8, 9}}},
        // Its first frame lost, a transfer's later frames have nowhere to go.
        ReassemblyCase{"LaterFrameWithNoOpenTransferIsDropped", {frame(6, 4, {0x22, 5, 1}), frame(6, 5, {2})}, {}},
        ReassemblyCase{"CompletedReplyTakesNoMoreFrames",
                       {frame(1, 0, {0x22, 5, 1}), frame(2, 1, {0x22, 5, 2}), frame(1, 0, {0x13, 0, 0}), frame(2, 1, {0x22, 5, 3})},
                       {{1}}},
        ReassemblyCase{"TotalZeroCompletesAtOnce", {frame(0, 0, {0x22, 5, 1})}, {{1}}},
        ReassemblyCase{"CompletionReadsTheFramesOwnHeader", {frame(3, 0, {0x22, 5, 1}), frame(1, 1, {2})}, {{1, 2}}},
        ReassemblyCase{"EmptyBody", {frame(1, 0, {0x22, 5})}, {{}}},
        ReassemblyCase{"AcknowledgementsAreNeverPosted", {ack(0), ack(1, 0x14)}, {}},
        ReassemblyCase{"OpeningFrameShorterThanItsHeaderIsDropped",
                       {frame(1, 0, {0x22}), frame(1, 0, {}), frame(1, 0, {0x22, 5, 9})},
                       {{9}}},
        ReassemblyCase{"BadCrcIsDropped", {Bytes{0xF0, 0x09, 0x0D, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x02, 0x02, 0x00, 0x05, 0x0A, 0x0A, 0xF7}}, {}}),
    [](const testing::TestParamInfo<ReassemblyCase>& p) { return std::string(p.param.name); });

TEST_F(DeviceQueue, EmptyDataTransferPostsCountZeroAndNoBuffer) {
  const uint8_t* seen = reinterpret_cast<const uint8_t*>(1);
  int count = -1;
  device->setHooks([&](RKDevice*, int, const uint8_t* b, int c, int) { seen = b, count = c; },
                   [](RKDevice*, int, int, int) {}, [](RKDevice*, int) {});
  ports.inject(frame(1, 0, {0x22, 5}));
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(DeviceQueue, FramesFromAnotherInputAreIgnored) {
  ports.inject(frame(1, 0, {0x22, 5, 1}), "some other port");
  EXPECT_TRUE(incoming.empty());
}

TEST_F(DeviceQueue, DataTransferIsPostedDuringFirmwareMode) {
  device->setMode(2);
  ports.inject(frame(1, 0, {0x22, 5, 1}));
  EXPECT_EQ(incoming.size(), 1u);
}

TEST(DeviceCompression, OneTestDecidesBothDirections) {
  ScriptedPorts ports;
  RKDevice connected(ports.inputId(), ports.outputId());
  RKDevice failed("", "");
  ASSERT_EQ(connected.connectionStatus, 0);
  ASSERT_EQ(failed.connectionStatus, -1);
  EXPECT_FALSE(connected.compressionApplies(5));  // flag off
  connected.setDeviceCompress(true);
  failed.setDeviceCompress(true);
  EXPECT_FALSE(connected.compressionApplies(5));  // an open connection keeps the wire uncompressed
  EXPECT_TRUE(failed.compressionApplies(5));
  EXPECT_FALSE(failed.compressionApplies('0'));
  // the queue stores the compressed block when the test says so
  const Bytes payload(100, 0x42);
  if (!tonelink::ticks::libraryRunsTimers()) {
    failed.addSendMessage(5, payload.data(), 100, 0x11);
    const auto& data = failed.link.queue().front()->data;
    EXPECT_LT(data.size(), 102u);
    EXPECT_EQ(data[data.size() - 3], 0x11);  // LZO end marker
  }
}
