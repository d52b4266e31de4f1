// Whole firmware transfers through the exports, against the simulated
// device's update mode: sections arrive byte-identical, the frame sequence and
// index wrap, progress, fault budget, restart, missing file, disconnect.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "device/RKMIDIManager.h"
#include "link/RKProtocol.h"
#include "link/RKFrame.h"
#include "firmware/FirmwareImage.h"
#include "firmware/RKFirmware.h"
#include "tests/support/FakeDartVm.h"
#include "tests/support/HostTicks.h"
#include "tests/support/TestSupport.h"
#include "tonelink.h"

using Bytes = std::vector<uint8_t>;
using tonelink::test::driveUntil;
using tonelink::test::FakeDartVm;

namespace {

// The handle is an id: the registry has the object.
int modeOf(RKDevice* handle) {
  RKMIDIManager::Pin d = RKMIDIManager::pin(handle);
  return d ? d->mode() : -99;
}

std::vector<int32_t> g_scan;
extern "C" void collectScan(const int32_t* indices, int32_t count) { g_scan.assign(indices, indices + count); }

using SectionList = std::vector<std::pair<uint8_t, Bytes>>;

class FirmwareTransfer : public testing::Test {
 protected:
  void SetUp() override {
    vm().clear();
    ASSERT_EQ(InitDartApiDL(vm().makeTable({})), 0);
    name = "TLFW " + std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
    sim = simulatorCreate(name.c_str());
    ASSERT_NE(sim, nullptr);
    scanInDevice(name.c_str(), &collectScan);
    const int in = g_scan.at(0);
    scanOutDevice(name.c_str(), &collectScan);
    device = connectDevice(in, g_scan.at(0), name.c_str(), 1, 2, 3);
    registerSendPort(device, 99);
    ASSERT_EQ(deviceProcessCallback(device, 55), 0);
  }
  void TearDown() override {
    if (device != nullptr) disConnectDevice(device);
    simulatorDestroy(sim);
  }
  static FakeDartVm& vm() { return FakeDartVm::instance(); }

  std::string writeImage(const SectionList& sections, const std::string& file = "image.bin") {
    const auto dir = tonelink::test::testHome() / "fw" / name;
    std::filesystem::create_directories(dir);
    const auto path = dir / file;
    const Bytes bytes = tonelink::firmware::buildImage("TLFW", 'V', 2, 0, 1, sections);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return path.string();
  }

  std::vector<std::vector<int64_t>> progress() const {
    std::vector<std::vector<int64_t>> out;
    for (auto& m : vm().messagesOfKind(2)) out.push_back({m.at(3), m.at(4), m.at(5), m.at(6)});
    return out;
  }
  // The device takes Finish on its own thread after the host reported the end.
  bool deviceFinished() const { return simulatorFirmwareSectionCount(sim) >= 0; }
  bool ended() const {
    for (auto& p : progress())
      if (p[0] != 1) return true;
    return false;
  }
  SectionList received() const {
    SectionList out;
    const int n = simulatorFirmwareSectionCount(sim);
    for (int i = 0; i < n; ++i) {
      int32_t id = -1;
      const int size = simulatorFirmwareSection(sim, i, &id, nullptr, 0);
      // Room for one byte more than the section, so an empty one is copied from too.
      Bytes data(static_cast<std::size_t>(std::max(0, size)) + 1);
      EXPECT_EQ(simulatorFirmwareSection(sim, i, &id, data.data(), static_cast<int32_t>(data.size())), size);
      data.resize(static_cast<std::size_t>(std::max(0, size)));
      out.emplace_back(static_cast<uint8_t>(id), data);
    }
    return out;
  }
  // The frames the device got, decoded to (total, index, payload).
  struct Frame {
    int total, index;
    Bytes payload;
  };
  std::vector<Frame> wire() {
    Bytes raw(1 << 20);
    raw.resize(static_cast<std::size_t>(simulatorTakeReceived(sim, raw.data(), static_cast<int32_t>(raw.size()))));
    std::vector<Frame> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != 0xF7) continue;
      auto d = tonelink::frame::decodeFrame(raw.data() + start, i + 1 - start);
      if (d) out.push_back({(*d)[1], (*d)[2], Bytes(d->begin() + 4, d->end())});
      start = i + 1;
    }
    return out;
  }

  std::string name;
  void* sim = nullptr;
  RKDevice* device = nullptr;
};

Bytes data(std::size_t n, int seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 13 + static_cast<std::size_t>(seed) * 7) ^ (i >> 8));
  return b;
}

}  // namespace

TEST_F(FirmwareTransfer, EverySectionArrivesByteIdenticalInTheDocumentedFrameSequence) {
  const SectionList sections = {{3, data(0, 1)}, {4, data(17, 2)}, {5, data(18, 3)}, {9, data(19 * 300, 4)}};
  const auto path = writeImage(sections);
  ASSERT_EQ(deviceStartUpdate(device, path.c_str()), 0);
  EXPECT_EQ(modeOf(device), 2);
  ASSERT_TRUE(driveUntil(device, [&] { return ended() && deviceFinished(); }, std::chrono::seconds(60)));
  EXPECT_EQ(received(), sections);
  EXPECT_EQ(modeOf(device), 0);

  // chunk counts: 2-byte payload -> 1, 19 -> 1, 20 -> 2, 5702 -> 301
  const int total = 1 + 1 + 2 + 301;
  const auto p = progress();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.front(), (std::vector<int64_t>{1, 0, total, 2}));  // after the first Section begin
  EXPECT_EQ(p.back(), (std::vector<int64_t>{0, total, total, 2}));
  for (std::size_t i = 1; i < p.size(); ++i) EXPECT_GE(p[i][1], p[i - 1][1]);
  EXPECT_EQ(static_cast<int>(p.size()), 4 + total + 1);  // one per Section begin and Data frame, then the end

  const auto frames = wire();
  ASSERT_EQ(static_cast<int>(frames.size()), 1 + 4 * 2 + total + 1);
  EXPECT_EQ(frames.front().payload, (Bytes{0x11, 0x60}));
  EXPECT_EQ(frames.back().payload, (Bytes{0x11, 0x6E, 0x6E, 0x00}));
  const Frame& begin = frames[1];
  EXPECT_EQ(begin.payload, (Bytes{0x11, 0x61, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(frames[2].total, 255);
  EXPECT_EQ(frames[2].payload, (Bytes{0x11, 3}));
  // the big section: its 257th data frame carries index 0 again
  std::vector<int> bigIndexes;
  bool inBig = false;
  for (const Frame& f : frames) {
    if (f.total == 1 && f.payload.size() > 2 && f.payload[1] == 0x61) inBig = f.payload[2] == 9;
    if (inBig && f.total == 255) bigIndexes.push_back(f.index);
  }
  ASSERT_EQ(bigIndexes.size(), 301u);
  EXPECT_EQ(bigIndexes[255], 255);
  EXPECT_EQ(bigIndexes[256], 0);
  EXPECT_EQ(bigIndexes[300], 44);
}

TEST_F(FirmwareTransfer, FaultsWithinTheSixResendBudgetComplete) {
  if (tonelink::ticks::libraryRunsTimers()) GTEST_SKIP() << "each lost answer costs a 3-second wait";
  simulatorSetFaults(sim, 30, 40, 50);  // two losses, a refusal and a corruption in ~55 answers
  const SectionList sections = {{1, data(500, 5)}, {2, data(400, 6)}};
  ASSERT_EQ(deviceStartUpdate(device, writeImage(sections).c_str()), 0);
  ASSERT_TRUE(driveUntil(device, [&] { return ended() && deviceFinished(); }, std::chrono::seconds(60)));
  EXPECT_EQ(progress().back()[0], 0);
  EXPECT_EQ(received(), sections);
}

TEST_F(FirmwareTransfer, SeventhFailureAbandonsAndTheCommandQueueResumes) {
  if (tonelink::ticks::libraryRunsTimers()) GTEST_SKIP() << "each lost answer costs a 3-second wait";
  simulatorSetFaults(sim, 0, 2, 0);  // every second acknowledgement refuses
  ASSERT_EQ(deviceStartUpdate(device, writeImage({{1, data(500, 7)}}).c_str()), 0);
  const int id = sendMidiMessage(device, 5, nullptr, 0, 0x20);  // waits while the update runs
  ASSERT_TRUE(driveUntil(device, [&] { return ended(); }, std::chrono::seconds(60)));
  const auto p = progress();
  EXPECT_EQ(p.back()[0], -1);
  EXPECT_EQ(std::count_if(p.begin(), p.end(), [](auto& r) { return r[0] == -1; }), 1);
  EXPECT_EQ(modeOf(device), 0);
  EXPECT_EQ(simulatorFirmwareSectionCount(sim), -1);
  simulatorSetFaults(sim, 0, 0, 0);
  ASSERT_TRUE(driveUntil(device, [&] { return !vm().messagesOfKind(3).empty(); }));
  EXPECT_EQ(vm().messagesOfKind(3)[0].at(4), id);
}

// A start while a transfer runs is refused: the running one keeps going and
// ends once, with its own status; the next start after it is taken.
TEST_F(FirmwareTransfer, AStartWhileATransferRunsIsRefused) {
  const SectionList first = {{1, data(3000, 8)}}, second = {{2, data(100, 9)}};
  ASSERT_EQ(deviceStartUpdate(device, writeImage(first, "first.bin").c_str()), 0);
  ASSERT_TRUE(driveUntil(device, [&] { return progress().size() > 20; }));
  EXPECT_EQ(deviceStartUpdate(device, writeImage(second, "second.bin").c_str()), -1);
  ASSERT_TRUE(driveUntil(device, [&] { return ended() && deviceFinished(); }, std::chrono::seconds(60)));
  const auto p = progress();
  EXPECT_EQ(p.back(), (std::vector<int64_t>{0, 158, 158, 2}));
  EXPECT_EQ(std::count_if(p.begin(), p.end(), [](auto& r) { return r[0] != 1; }), 1);
  for (std::size_t i = 1; i < p.size(); ++i) EXPECT_GE(p[i][1], p[i - 1][1]) << "the done count went back";
  EXPECT_EQ(received(), first);
  EXPECT_EQ(deviceStartUpdate(device, writeImage(second, "second.bin").c_str()), 0);
}

// What isRealFirmware refuses for the device is never written, also when a
// host skips the check: -1, nothing on the wire, no report, the queue runs.
TEST_F(FirmwareTransfer, ImagesTheChecksRefuseAreNeverSent) {
  const Bytes good = tonelink::firmware::buildImage("TLFW", 'V', 1, 0, 0, {{1, data(50, 1)}});
  Bytes noMark = good, longer = good, shorter = good;
  noMark[0] = 'X';
  longer.push_back(0);
  shorter.pop_back();
  const std::vector<std::pair<const char*, Bytes>> images{
      {"foreign", tonelink::firmware::buildImage("OTHER", 'V', 1, 0, 0, {{1, data(50, 1)}})},
      {"no mark", noMark}, {"one byte more", longer}, {"one byte less", shorter}};
  for (const auto& [what, bytes] : images) {
    const auto path = tonelink::test::testHome() / ("fw-refused-" + std::string(what) + ".bin");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    EXPECT_EQ(isRealFirmware(device, path.string().c_str()), -1) << what;
    EXPECT_EQ(deviceStartUpdate(device, path.string().c_str()), -1) << what;
    for (int i = 0; i < 20; ++i) timerCallback(device, 2);
  }
  EXPECT_TRUE(wire().empty());
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(modeOf(device), 0);
}

TEST_F(FirmwareTransfer, MissingOrBadImagesAreRefusedAndTheQueueKeepsRunning) {
  EXPECT_EQ(deviceStartUpdate(device, (tonelink::test::testHome() / "no-such.bin").string().c_str()), -2);
  EXPECT_EQ(deviceStartUpdate(device, tonelink::test::testHome().string().c_str()), -2);  // a folder
  EXPECT_EQ(deviceStartUpdate(device, ""), -2);
  EXPECT_EQ(deviceStartUpdate(device, nullptr), -2);
  // a table pointing past the end of the file is never walked
  Bytes bad = tonelink::firmware::buildImage("TLFW", 'V', 1, 0, 0, {{1, data(50, 1)}});
  bad[56 + 12] = 200;
  const auto path = tonelink::test::testHome() / "fw-bad.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bad.data()), static_cast<long>(bad.size()));
  EXPECT_EQ(deviceStartUpdate(device, path.string().c_str()), -1);
  EXPECT_EQ(modeOf(device), 0);
  EXPECT_TRUE(progress().empty());
  sendMidiMessage(device, 5, nullptr, 0, 0x20);
  ASSERT_TRUE(driveUntil(device, [&] { return !vm().messagesOfKind(3).empty(); }));
  EXPECT_EQ(vm().messagesOfKind(3)[0].at(5), 2);
  EXPECT_EQ(deviceStartUpdate(nullptr, path.string().c_str()), -1);
  EXPECT_EQ(deviceStartBoot(), -1);
}

// The device prints what its updater notes: the end once, however long the
// host goes on ticking id 2 (host-driven build; library timers stop at Finish).
TEST_F(FirmwareTransfer, ImageWithoutSectionsSendsStartAndFinishOnly) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(deviceStartUpdate(device, writeImage({}).c_str()), 0);
  const bool done = driveUntil(device, [&] { return ended() && deviceFinished(); });
  for (int i = 0; i < 20; ++i) timerCallback(device, 2);
  const std::string said = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done);
  EXPECT_EQ(progress(), (std::vector<std::vector<int64_t>>{{0, 0, 0, 2}}));
  EXPECT_EQ(simulatorFirmwareSectionCount(sim), 0);
  EXPECT_EQ(wire().size(), 2u);
  if (!tonelink::ticks::libraryRunsTimers()) {
    std::size_t count = 0;
    for (std::size_t at = said.find("all finish"); at != std::string::npos; at = said.find("all finish", at + 1)) ++count;
    EXPECT_EQ(count, 1u) << said;
  }
}

TEST_F(FirmwareTransfer, DisconnectDuringATransferReportsAbandonedOnce) {
  ASSERT_EQ(deviceStartUpdate(device, writeImage({{1, data(3000, 10)}}).c_str()), 0);
  ASSERT_TRUE(driveUntil(device, [&] { return progress().size() > 10; }));
  disConnectDevice(device);
  device = nullptr;
  const auto p = progress();
  EXPECT_EQ(p.back()[0], -1);
  EXPECT_EQ(std::count_if(p.begin(), p.end(), [](auto& r) { return r[0] == -1; }), 1);
}

// With library timers, the transfer that gives up on the input thread stops
// its timer. A transfer started between that decision and the stop must keep
// its own timer: the seam runs a new start from another thread right there
// (and lets it finish if nothing holds it back), then the stop goes ahead.
TEST_F(FirmwareTransfer, ATransferStartedAsTheLastOneGivesUpKeepsItsTimer) {
  if (!tonelink::ticks::libraryRunsTimers()) GTEST_SKIP() << "the host-driven build runs no timers of its own";
  const SectionList second = {{3, data(200, 11)}};
  const std::string secondPath = writeImage(second, "second.bin");
  std::atomic<bool> fired{false};
  std::future<int> restart;
  tonelink::ticks::testing::setBeforeStopTimer([&](int timerId) {
    if (timerId != tonelink::protocol::kFirmwareTimer || fired.exchange(true)) return;
    simulatorSetFaults(sim, 0, 0, 0);
    restart = std::async(std::launch::async, [&] { return deviceStartUpdate(device, secondPath.c_str()); });
    restart.wait_for(std::chrono::milliseconds(300));
  });
  simulatorSetFaults(sim, 0, 1, 0);  // every answer refuses: the seventh abandons
  ASSERT_EQ(deviceStartUpdate(device, writeImage({{1, data(500, 12)}}, "first.bin").c_str()), 0);
  const bool done = driveUntil(device, [&] { return deviceFinished(); }, std::chrono::seconds(20));
  tonelink::ticks::testing::setBeforeStopTimer({});
  ASSERT_TRUE(fired.load());
  EXPECT_EQ(restart.get(), 0);
  ASSERT_TRUE(done) << "the restarted transfer froze (mode " << modeOf(device) << ")";
  EXPECT_EQ(progress().back()[0], 0);
  EXPECT_EQ(received(), second);
  EXPECT_EQ(modeOf(device), 0);
}

// A host keeps ticking id 2 after a transfer: the end is said once, not on
// every tick. The core only notes it; the device prints its notes.
TEST(FirmwareUpdater, SaysAllFinishOnceHoweverLongTheHostKeepsTicking) {
  RKFirmware updater(1000);
  std::vector<RKFirmware::Report> reports;
  updater.beginLocked({}, {}, false);
  std::vector<RKFirmware::Note> notes;
  auto take = [&] {
    for (const RKFirmware::Note n : updater.takeNotesLocked()) notes.push_back(n);
  };
  const uint8_t taken[] = {tonelink::protocol::kAckTaken};
  bool stopped = false;
  for (int tick = 0; tick < 20 && !stopped; ++tick) {
    stopped = updater.tickLocked(reports);
    updater.acknowledgeLocked(taken, 1, reports);
    take();
  }
  for (int tick = 0; tick < 50; ++tick) {
    updater.tickLocked(reports);
    take();
  }
  ASSERT_TRUE(stopped);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), RKFirmware::Note::AllFinished), 1);
  EXPECT_TRUE(updater.takeOutgoingLocked().empty()) << "no output port: nothing to send";
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().status, 0);
}
