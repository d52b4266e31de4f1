// The device link end to end through the C exports, with the fake Dart VM as
// host and a simulated device on the ports: scans, connection, commands with
// acknowledgement and reply, faults, timeouts, unplug and disconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "bridge/RKTicks.h"
#include "device/RKMIDIManager.h"
#include "device/RKPorts.h"
#include "tests/support/FakeDartVm.h"
#include "tests/support/JuceMessageThread.h"
#include "tonelink.h"

using Bytes = std::vector<uint8_t>;
using tonelink::test::FakeDartVm;
using tonelink::test::PostedMessage;

namespace {

thread_local std::vector<int32_t> g_scan;  // scans run on several test threads at once
extern "C" void collectScan(const int32_t* indices, int32_t count) { g_scan.assign(indices, indices + count); }

std::vector<int32_t> scanIn(const char* filter) {
  g_scan.assign(1, -99);
  scanInDevice(filter, &collectScan);
  return g_scan;
}
std::vector<int32_t> scanOut(const char* filter) {
  g_scan.assign(1, -99);
  scanOutDevice(filter, &collectScan);
  return g_scan;
}

constexpr int64_t kPort = 4242;
constexpr int64_t kIncomingTag = 11, kConnectionTag = 22, kSendResultTag = 33;

class DeviceLink : public testing::Test {
 protected:
  void SetUp() override {
    vm().clear();
    ASSERT_EQ(InitDartApiDL(vm().makeTable({})), 0);
    if (tonelink::ticks::libraryRunsTimers()) tonelink::test::JuceMessageThread::instance();
    name = "TL Sim " + std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
    sim = simulatorCreate(name.c_str());
    ASSERT_NE(sim, nullptr);
  }
  void TearDown() override {
    if (device != nullptr) disConnectDevice(device);
    simulatorDestroy(sim);
  }

  static FakeDartVm& vm() { return FakeDartVm::instance(); }

  RKDevice* connect() {
    const auto in = scanIn(name.c_str()), out = scanOut(name.c_str());
    if (in.size() != 1 || out.size() != 1) return nullptr;
    device = connectDevice(in[0], out[0], name.c_str(), kIncomingTag, kConnectionTag, kSendResultTag);
    registerSendPort(device, kPort);
    return device;
  }

  // Host-driven build: the test is the host and ticks the queue at a fixed
  // pace by the clock (every 200 us, so a 1000-tick wait is 0.2 s, ample for
  // the simulator's thread to answer; sleeps are too coarse on some systems).
  // Library-timer build: JUCE's 1 ms timer ticks on the test's message thread.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto nextTick = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      if (tonelink::ticks::libraryRunsTimers()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else if (std::chrono::steady_clock::now() >= nextTick) {
        timerCallback(device, 0);
        nextTick += kTickPeriod;
      } else {
        std::this_thread::yield();
      }
    }
    return done();
  }
  static constexpr std::chrono::microseconds kTickPeriod{200};
  std::vector<PostedMessage> results() const { return vm().messagesOfKind(3); }
  bool resultsAtLeast(std::size_t n) const { return results().size() >= n; }

  std::string name;
  void* sim = nullptr;
  RKDevice* device = nullptr;
};

Bytes pattern(std::size_t n, int seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + static_cast<std::size_t>(seed));
  return b;
}

}  // namespace

TEST_F(DeviceLink, ScansListSimulatedPortsCaseSensitivelyAndForgetUnpluggedOnes) {
  const auto all = scanIn("");
  const auto mine = scanIn(name.c_str());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(all.back(), mine[0]);  // simulated ports come after the system's
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], static_cast<int32_t>(i));
  EXPECT_TRUE(scanIn("tl sim").empty());
  EXPECT_EQ(scanIn(nullptr), all);
  EXPECT_EQ(scanOut(name.c_str()).size(), 1u);
  EXPECT_EQ(simulatorCreate(name.c_str()), nullptr) << "names are unique";
  EXPECT_EQ(simulatorCreate(""), nullptr);
  void* other = simulatorCreate("TL Sim other");
  ASSERT_NE(other, nullptr);
  simulatorDestroy(other);
  EXPECT_TRUE(scanIn("TL Sim other").empty());
}

TEST_F(DeviceLink, WriteIsAcknowledgedAndStoredByTheDevice) {
  ASSERT_NE(connect(), nullptr);
  EXPECT_TRUE(checkDeviceConnecting(device));
  const Bytes payload = pattern(40, 1);
  EXPECT_EQ(sendMidiMessage(device, 0x105, payload.data(), 40, 0x11), 0);  // address cut to 8 bits
  ASSERT_TRUE(runUntil([&] { return resultsAtLeast(1); }));
  const auto r = results();
  EXPECT_EQ(r[0].values(), (std::vector<int64_t>{3, kSendResultTag, reinterpret_cast<intptr_t>(device), 5, 0, 2}));
  EXPECT_EQ(r[0].port, kPort);
  Bytes stored(64);
  ASSERT_EQ(simulatorGetRegister(sim, 5, stored.data(), 64), 40);
  stored.resize(40);
  EXPECT_EQ(stored, payload);
  // 42 data bytes in chunks of 19: two 48-byte frames and one of 18 bytes
  Bytes wire(1024);
  EXPECT_EQ(simulatorTakeReceived(sim, wire.data(), 1024), 48 * 2 + 18);
  EXPECT_EQ(simulatorTakeReceived(sim, wire.data(), 1024), 0);
}

TEST_F(DeviceLink, SimulatorKeepsOnlyTheNewestMegabyteReceived) {
  std::unique_ptr<tonelink::ports::OutputPort> out;
  for (const auto& p : tonelink::ports::availableOutputs())
    if (p.name.toStdString() == name) out = tonelink::ports::openOutput(p.identifier);
  ASSERT_NE(out, nullptr);
  // 1100 SysEx messages of 1000 bytes, each different; the cut falls inside one.
  Bytes sent;
  for (int m = 0; m < 1100; ++m) {
    Bytes body(998);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>((static_cast<std::size_t>(m) * 7 + i) & 0x7F);
    const auto message = juce::MidiMessage::createSysExMessage(body.data(), static_cast<int>(body.size()));
    out->sendMessageNow(message);
    sent.insert(sent.end(), message.getRawData(), message.getRawData() + message.getRawDataSize());
  }
  ASSERT_EQ(sent.size(), 1100000u);
  constexpr std::size_t kKept = 1048576;
  Bytes kept(2 * kKept);
  ASSERT_EQ(simulatorTakeReceived(sim, kept.data(), static_cast<int32_t>(kept.size())), static_cast<int32_t>(kKept));
  kept.resize(kKept);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), sent.end() - static_cast<long>(kKept)));
  EXPECT_EQ(simulatorTakeReceived(sim, kept.data(), 16), 0);
}

TEST_F(DeviceLink, ReadIsAnsweredWithKind1CarryingTheDeviceBytes) {
  const Bytes body = pattern(30, 7);
  simulatorSetRegister(sim, 0x21, body.data(), 30);
  ASSERT_NE(connect(), nullptr);
  const int id = sendMidiMessage(device, 0x21, nullptr, 0, 0x20);
  ASSERT_TRUE(runUntil([&] { return resultsAtLeast(1); }));
  const auto in = vm().messagesOfKind(1);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].types(), (std::vector<int>{2, 3, 3, 2, 3, 2, 2}));
  EXPECT_EQ(in[0].at(1), kIncomingTag);
  EXPECT_EQ(in[0].at(3), 0x21);
  EXPECT_EQ(in[0].at(5), 30);
  EXPECT_EQ(in[0].at(6), 0x20);
  auto* bytes = reinterpret_cast<uint8_t*>(static_cast<intptr_t>(in[0].at(4)));
  EXPECT_EQ(Bytes(bytes, bytes + 30), body);
  std::free(bytes);  // the host owns kind-1 buffers
  EXPECT_EQ(results()[0].at(4), id);
  EXPECT_EQ(results()[0].at(5), 2);
}

// The VM refuses posts to port 0, so nobody receives the kind-1 buffer: the
// library frees it (LeakSanitizer reports it at exit otherwise).
TEST_F(DeviceLink, ReadAnsweredBeforeAPortIsRegisteredLeavesNoBuffer) {
  const Bytes body = pattern(30, 5);
  simulatorSetRegister(sim, 0x21, body.data(), 30);
  const auto in = scanIn(name.c_str()), out = scanOut(name.c_str());
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(out.size(), 1u);
  device = connectDevice(in[0], out[0], name.c_str(), kIncomingTag, kConnectionTag, kSendResultTag);
  sendMidiMessage(device, 0x21, nullptr, 0, 0x20);
  ASSERT_TRUE(runUntil([&] { return resultsAtLeast(1); }));
  const auto incoming = vm().messagesOfKind(1);
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].port, 0);
  EXPECT_EQ(results()[0].at(5), 2);
  vm().clear();  // the record of the post held the buffer's address
}

// Library timers: JUCE delivers timers on the loop's thread (the app's main
// run loop), so that thread must be JUCE's message thread also when a host
// thread makes the first call; otherwise the library takes the host thread
// for it, starts timers there without the lock, and a device's destruction
// skips the wait for a running queue step. In a child process, so that no
// message manager exists yet. Returns the number of failed checks.
int firstCallFromAHostThread() {
  auto& loop = tonelink::test::JuceMessageThread::instance(false);
  if (InitDartApiDL(FakeDartVm::instance().makeTable({})) != 0) return 100;
  int failures = 0;
  std::thread host([&] {
    const std::string name = "TL Sim first call";
    void* sim = simulatorCreate(name.c_str());
    const auto in = scanIn(name.c_str()), out = scanOut(name.c_str());
    if (sim == nullptr || in.size() != 1 || out.size() != 1) {
      failures += 100;
      return;
    }
    RKDevice* device = connectDevice(in[0], out[0], name.c_str(), kIncomingTag, kConnectionTag, kSendResultTag);
    registerSendPort(device, kPort);
    sendMidiMessage(device, 0x22, nullptr, 0, 0x20);  // the first call that needs the message manager
    if (tonelink::ticks::isMessageThread()) ++failures;
    if (juce::MessageManager::getInstance()->isThisTheMessageThread()) ++failures;
    bool answered = false;
    for (int waited = 0; waited < 10000 && !answered; ++waited) {
      answered = !FakeDartVm::instance().messagesOfKind(3).empty();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!answered) ++failures;  // the loop's timers never ticked the queue
    disConnectDevice(device);
    simulatorDestroy(sim);
  });
  host.join();
  if (loop.threadId() == std::thread::id()) ++failures;
  return failures;
}

TEST(DeviceLinkThreads, TheLoopIsTheMessageThreadWhenAHostThreadCallsFirst) {
  if (!tonelink::ticks::libraryRunsTimers()) GTEST_SKIP() << "host-driven build starts no timers";
  EXPECT_EXIT(std::_Exit(firstCallFromAHostThread()), testing::ExitedWithCode(0), "");
}

// A back end whose ports do nothing and which notes the thread of every
// listing and opening.
class ProbeBackend final : public tonelink::ports::Backend {
 public:
  ProbeBackend() { tonelink::ports::addBackend(this); }
  ~ProbeBackend() override { tonelink::ports::removeBackend(this); }
  bool owns(const juce::String& identifier) const override { return identifier.startsWith("probe:"); }
  std::vector<tonelink::ports::PortInfo> inputs() override { return note("inputs", "probe:in"); }
  std::vector<tonelink::ports::PortInfo> outputs() override { return note("outputs", "probe:out"); }
  std::unique_ptr<tonelink::ports::InputPort> openInput(const juce::String&, tonelink::ports::InputHandler) override {
    note("openInput", "");
    return std::make_unique<Input>();
  }
  std::unique_ptr<tonelink::ports::OutputPort> openOutput(const juce::String&) override {
    note("openOutput", "");
    return std::make_unique<Output>();
  }
  std::vector<std::pair<std::string, std::thread::id>> calls() {
    const std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }

 private:
  struct Input final : tonelink::ports::InputPort {
    juce::String identifier() const override { return "probe:in"; }
    void start() override {}
  };
  struct Output final : tonelink::ports::OutputPort {
    juce::String identifier() const override { return "probe:out"; }
    juce::String name() const override { return "TL Probe"; }
    void startBackgroundThread() override {}
    void sendMessageNow(const juce::MidiMessage&) override {}
  };
  std::vector<tonelink::ports::PortInfo> note(const char* call, const char* port) {
    const std::lock_guard<std::mutex> guard(lock_);
    calls_.emplace_back(call, std::this_thread::get_id());
    return {{"TL Probe", port}};
  }
  std::mutex lock_;
  std::vector<std::pair<std::string, std::thread::id>> calls_;
};

// Library timers: port listing and opening run on JUCE's message thread (on
// macOS the main thread, where CoreMIDI's client must be made), whichever
// thread calls the export.
TEST_F(DeviceLink, PortsAreListedAndOpenedOnTheMessageThread) {
  if (!tonelink::ticks::libraryRunsTimers()) GTEST_SKIP() << "host-driven build: no loop to run them on";
  ProbeBackend probe;
  std::thread host([&] {
    const auto in = scanIn("TL Probe"), out = scanOut("TL Probe");
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(out.size(), 1u);
    RKDevice* d = connectDevice(in[0], out[0], "TL Probe", kIncomingTag, kConnectionTag, kSendResultTag);
    EXPECT_TRUE(checkDeviceConnecting(d));
    disConnectDevice(d);
  });
  host.join();
  const auto calls = probe.calls();
  const auto loop = tonelink::test::JuceMessageThread::instance().threadId();
  std::map<std::string, int> seen;
  for (const auto& [call, thread] : calls) {
    ++seen[call];
    EXPECT_EQ(thread, loop) << call << " ran on another thread than the message thread";
  }
  for (const char* call : {"inputs", "outputs", "openInput", "openOutput"}) EXPECT_GT(seen[call], 0) << call;
}

// Library timers: a host thread checks a device while the message thread (the
// app's main thread, through a host call there) disconnects it and so waits
// for the check to let the device go. The check lists ports on the message
// thread: it must not hold the device while it waits for that thread. In a
// child process, as a deadlock there cannot be undone; its watchdog ends it.
int checkWhileTheMessageThreadDisconnects() {
  tonelink::test::JuceMessageThread::instance();
  if (InitDartApiDL(FakeDartVm::instance().makeTable({})) != 0) return 100;
  ProbeBackend probe;
  const auto in = scanIn("TL Probe"), out = scanOut("TL Probe");
  if (in.size() != 1 || out.size() != 1) return 101;
  RKDevice* device = connectDevice(in[0], out[0], "TL Probe", kIncomingTag, kConnectionTag, kSendResultTag);
  std::atomic<bool> checking{false};
  std::promise<void> disconnected;
  juce::MessageManager::callAsync([&] {
    while (!checking) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the host thread is inside the check by now
    disConnectDevice(device);
    disconnected.set_value();
  });
  std::promise<void> checked;
  std::thread host([&] {
    checking = true;
    checkDeviceConnecting(device);
    checked.set_value();
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (disconnected.get_future().wait_until(limit) != std::future_status::ready ||
      checked.get_future().wait_until(limit) != std::future_status::ready)
    std::_Exit(3);  // deadlocked
  host.join();
  return 0;
}

TEST(DeviceLinkThreads, ACheckFromAHostThreadLetsTheMessageThreadDisconnect) {
  if (!tonelink::ticks::libraryRunsTimers()) GTEST_SKIP() << "host-driven build: no loop to run them on";
  EXPECT_EXIT(std::_Exit(checkWhileTheMessageThreadDisconnects()), testing::ExitedWithCode(0), "");
}

TEST_F(DeviceLink, IdsCountUpPerDevice) {
  ASSERT_NE(connect(), nullptr);
  EXPECT_EQ(sendMidiMessage(device, 1, nullptr, 0, 0x20), 0);
  EXPECT_EQ(sendMidiMessage(device, 2, nullptr, 0, 0x20), 1);
  EXPECT_EQ(sendMidiMessage(device, 3, nullptr, 0, 0x20), 2);
  ASSERT_TRUE(runUntil([&] { return resultsAtLeast(3); }));
  for (auto& m : results()) EXPECT_EQ(m.at(5), 2);
}

struct FaultCase {
  const char* name;
  int drop, refuse, corrupt;
};

class DeviceLinkFaults : public DeviceLink, public testing::WithParamInterface<FaultCase> {};

TEST_P(DeviceLinkFaults, LostRefusedOrCorruptedAnswersAreRecoveredByResends) {
  const FaultCase& f = GetParam();
  if (tonelink::ticks::libraryRunsTimers() && (f.drop == 3 || f.corrupt == 3))
    GTEST_SKIP() << "each lost answer costs the wait and the answer horizon, 15 s with library timers; "
                    "the queue logic is shared with the host-driven build";
  ASSERT_NE(connect(), nullptr);
  simulatorSetFaults(sim, f.drop, f.refuse, f.corrupt);
  const Bytes payload = pattern(100, 3);  // six frames
  simulatorSetRegister(sim, 9, payload.data(), 100);
  sendMidiMessage(device, 8, payload.data(), 100, 0x11);
  sendMidiMessage(device, 9, nullptr, 0, 0x22);
  ASSERT_TRUE(runUntil([&] { return resultsAtLeast(2); }, std::chrono::seconds(60)));
  for (auto& m : results()) EXPECT_EQ(m.at(5), 2) << "message " << m.at(4);
  Bytes stored(128);
  ASSERT_EQ(simulatorGetRegister(sim, 8, stored.data(), 128), 100);
  stored.resize(100);
  EXPECT_EQ(stored, payload);
  const auto in = vm().messagesOfKind(1);
  ASSERT_FALSE(in.empty());
  auto* bytes = reinterpret_cast<uint8_t*>(static_cast<intptr_t>(in.back().at(4)));
  EXPECT_EQ(Bytes(bytes, bytes + in.back().at(5)), payload);
  for (auto& m : in) std::free(reinterpret_cast<void*>(static_cast<intptr_t>(m.elements.at(4).value)));
}

INSTANTIATE_TEST_SUITE_P(Faults, DeviceLinkFaults,
                         testing::Values(FaultCase{"EveryThirdDropped", 3, 0, 0}, FaultCase{"EverySecondRefused", 0, 2, 0},
                                         FaultCase{"EveryThirdCorrupted", 0, 0, 3}, FaultCase{"AllKinds", 11, 7, 9}),
                         [](const testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

TEST_F(DeviceLink, TenthTimeoutFailsTheMessage) {
  if (tonelink::ticks::libraryRunsTimers()) GTEST_SKIP() << "ten 3-second waits; the queue logic is shared with the host-driven build";
  ASSERT_NE(connect(), nullptr);
  simulatorSetFaults(sim, 1, 0, 0);  // the device never answers
  sendMidiMessage(device, 4, nullptr, 0, 0x11);
  ASSERT_TRUE(runUntil([&] { return resultsAtLeast(1); }, std::chrono::seconds(60)));
  EXPECT_EQ(results()[0].at(5), 3);
  Bytes wire(4096);
  EXPECT_EQ(simulatorTakeReceived(sim, wire.data(), 4096), 10 * 14);  // ten sends of the 14-byte frame
}

TEST_F(DeviceLink, UnplugIsSeenByCheckDeviceConnectingWhichReleasesTheHandle) {
  ASSERT_NE(connect(), nullptr);
  EXPECT_TRUE(checkDeviceConnecting(device));
  simulatorDestroy(sim);
  sim = nullptr;
  EXPECT_FALSE(checkDeviceConnecting(device));
  const auto gone = vm().messagesOfKind(0);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].values(), (std::vector<int64_t>{0, kConnectionTag, reinterpret_cast<intptr_t>(device), -1}));
  EXPECT_EQ(gone[0].types(), (std::vector<int>{2, 3, 3, 2}));
  // the handle is dead now and refused
  EXPECT_EQ(sendMidiMessage(device, 1, nullptr, 0, 0x20), -1);
  EXPECT_FALSE(checkDeviceConnecting(device));
  EXPECT_EQ(vm().messagesOfKind(0).size(), 1u);
  device = nullptr;
}

TEST_F(DeviceLink, DisconnectEndsEveryQueuedMessageFailedOnce) {
  ASSERT_NE(connect(), nullptr);
  simulatorSetFaults(sim, 1, 0, 0);
  const int head = sendMidiMessage(device, 4, nullptr, 0, 0x11);
  const int next = sendMidiMessage(device, 5, nullptr, 0, 0x11);
  ASSERT_TRUE(runUntil([&] { Bytes b(64); return simulatorTakeReceived(sim, b.data(), 64) > 0; }));
  disConnectDevice(device);
  device = nullptr;
  const auto r = results();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].at(4), head);
  EXPECT_EQ(r[0].at(5), 3);
  EXPECT_EQ(r[1].at(4), next);
  EXPECT_EQ(r[1].at(5), 3);
}

TEST_F(DeviceLink, ManyCommandsInFlightWhileAnswersArrive) {
  ASSERT_NE(connect(), nullptr);
  std::atomic<bool> stop{false};
  std::thread ticker;
  if (!tonelink::ticks::libraryRunsTimers())
    ticker = std::thread([&] {
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        if (std::chrono::steady_clock::now() < next) {
          std::this_thread::yield();
          continue;
        }
        timerCallback(device, 0);
        next += kTickPeriod;
      }
    });
  constexpr int kCommands = 60;
  std::thread second([&] {
    for (int i = 0; i < kCommands / 2; ++i) {
      const Bytes p = pattern(25, i);
      sendMidiMessage(device, 100 + i, p.data(), 25, 0x11);
    }
  });
  for (int i = 0; i < kCommands / 2; ++i) sendMidiMessage(device, i, nullptr, 0, 0x20);
  second.join();
  const bool done = [&] {  // the ticker thread drives the queue; this thread only waits
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!resultsAtLeast(kCommands) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return resultsAtLeast(kCommands);
  }();
  stop = true;
  if (ticker.joinable()) ticker.join();
  ASSERT_TRUE(done);
  for (auto& m : results()) EXPECT_EQ(m.at(5), 2);
  for (auto& m : vm().messagesOfKind(1)) std::free(reinterpret_cast<void*>(static_cast<intptr_t>(m.elements.at(4).value)));
}

TEST_F(DeviceLink, HandlesThatAreNullDeadOrFailedAreRefused) {
  RKDevice* failed = connectDevice(100000, -1, "nowhere", 1, 2, 3);
  ASSERT_NE(failed, nullptr);
  {
    RKMIDIManager::Pin d = RKMIDIManager::pin(failed);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->connectionStatus, -1);
  }
  int notADevice = 0;
  auto* foreign = reinterpret_cast<RKDevice*>(&notADevice);
  for (RKDevice* d : {static_cast<RKDevice*>(nullptr), foreign}) {
    EXPECT_EQ(sendMidiMessage(d, 1, nullptr, 0, 0x20), -1);
    EXPECT_EQ(deviceProcessCallback(d, 7), -1);
    EXPECT_FALSE(setDeviceCompress(d, 1));
    EXPECT_FALSE(checkDeviceConnecting(d));
    setNoFilterArray(d, nullptr, 3);
    registerSendPort(d, 9);
    timerCallback(d, 0);
    disConnectDevice(d);
  }
  EXPECT_EQ(notADevice, 0);
  // a failed connection queues (it never gets answers) and is released by disconnect
  EXPECT_EQ(sendMidiMessage(failed, 1, nullptr, 0, 0x20), 0);
  EXPECT_TRUE(setDeviceCompress(failed, 2));
  EXPECT_EQ(deviceProcessCallback(failed, 7), 0);
  disConnectDevice(failed);
  EXPECT_EQ(sendMidiMessage(failed, 1, nullptr, 0, 0x20), -1);
}

TEST_F(DeviceLink, OptionsAreStoredOnTheDevice) {
  ASSERT_NE(connect(), nullptr);
  RKMIDIManager::Pin d = RKMIDIManager::pin(device);  // the handle is an id: the registry has the object
  ASSERT_TRUE(d);
  EXPECT_TRUE(setDeviceCompress(device, 1));
  EXPECT_TRUE(d->compressFlag());
  EXPECT_TRUE(setDeviceCompress(device, 2));
  EXPECT_FALSE(d->compressFlag());
  const uint8_t list[] = {4, 5};
  setNoFilterArray(device, list, 2);
  EXPECT_EQ(d->noFilter(), (std::vector<uint8_t>{4, 5}));
  setNoFilterArray(device, list, 0);
  EXPECT_TRUE(d->noFilter().empty());
  EXPECT_EQ(deviceProcessCallback(device, 70), 0);
  EXPECT_EQ(deviceProcessCallback(device, 71), 0);
  d->reportProgress(1, 2, 3, 111);
  const auto p = vm().messagesOfKind(2);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].values(), (std::vector<int64_t>{2, 71, reinterpret_cast<intptr_t>(device), 1, 2, 3, 111}));
}

// A handle is never given out twice: after a disconnect, a newer device (which
// may sit at the old one's address) is out of the old handle's reach, and the
// newer device's messages carry its own handle. The same for simulators.
TEST_F(DeviceLink, StaleHandlesNeverReachALaterDeviceOrSimulator) {
  const uint8_t list[] = {1};
  for (int round = 0; round < 20; ++round) {
    RKDevice* old = connect();
    ASSERT_NE(old, nullptr);
    disConnectDevice(old);
    RKDevice* now = connect();
    ASSERT_NE(now, nullptr);
    vm().clear();
    EXPECT_EQ(sendMidiMessage(old, 1, nullptr, 0, 0x20), -1);
    EXPECT_EQ(deviceProcessCallback(old, 5), -1);
    EXPECT_FALSE(setDeviceCompress(old, 1));
    EXPECT_EQ(deviceStartUpdate(old, "/nonexistent/image.bin"), -1);  // a live device gives -2
    setNoFilterArray(old, list, 1);
    registerSendPort(old, kPort + 1);
    timerCallback(old, 0);
    EXPECT_FALSE(checkDeviceConnecting(old));
    disConnectDevice(old);
    EXPECT_TRUE(vm().messages().empty()) << "round " << round;

    EXPECT_TRUE(checkDeviceConnecting(now)) << "round " << round;
    EXPECT_EQ(sendMidiMessage(now, 2, nullptr, 0, 0x20), 0) << "the old handle queued on the new device";
    ASSERT_TRUE(runUntil([&] { return resultsAtLeast(1); }));
    for (const auto& m : vm().messages()) {
      EXPECT_EQ(m.at(2), reinterpret_cast<intptr_t>(now));
      EXPECT_EQ(m.port, kPort);
    }
    disConnectDevice(now);
    device = nullptr;
  }

  Bytes wire(16);
  for (int round = 0; round < 20; ++round) {
    void* old = simulatorCreate((name + " old").c_str());
    ASSERT_NE(old, nullptr);
    simulatorDestroy(old);
    void* now = simulatorCreate((name + " new").c_str());
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(simulatorTakeReceived(old, wire.data(), 16), -1) << "round " << round;
    simulatorDestroy(old);
    EXPECT_EQ(simulatorTakeReceived(now, wire.data(), 16), 0) << "the old handle destroyed the new simulator";
    simulatorDestroy(now);
  }
}

// A host calls from isolates and callbacks, so every export must be safe from
// any thread at any time. Four threads each connect, command, check and
// disconnect their own simulated device in a loop, two threads list every
// port, and one unplugs a device that two threads are checking: every call
// gives its documented result, and the unplugged device is reported gone
// exactly once.
TEST_F(DeviceLink, ExportsAreSafeFromAnyThreadAtAnyTime) {
  constexpr int kWorkers = 4, kRounds = 40;
  std::vector<std::string> names;
  std::vector<void*> sims;
  for (int i = 0; i < kWorkers; ++i) {  // made before the unplugged one, so their indexes stay put
    names.push_back(name + " worker " + std::to_string(i));
    sims.push_back(simulatorCreate(names.back().c_str()));
    ASSERT_NE(sims.back(), nullptr);
  }
  auto connectTo = [](const std::string& port) -> RKDevice* {
    const auto in = scanIn(port.c_str()), out = scanOut(port.c_str());
    if (in.size() != 1 || out.size() != 1) return nullptr;
    RKDevice* d = connectDevice(in[0], out[0], port.c_str(), kIncomingTag, kConnectionTag, kSendResultTag);
    registerSendPort(d, kPort);
    return d;
  };

  std::atomic<int> wrong{0};
  auto expect = [&](bool ok) {
    if (!ok) ++wrong;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i)
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        RKDevice* d = connectTo(names[static_cast<std::size_t>(i)]);
        expect(d != nullptr);
        expect(sendMidiMessage(d, r, nullptr, 0, 0x20) == 0);
        timerCallback(d, 0);
        expect(checkDeviceConnecting(d));
        disConnectDevice(d);
        expect(sendMidiMessage(d, r, nullptr, 0, 0x20) == -1);
      }
    });
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      for (int r = 0; r < 10 * kRounds; ++r) expect((i == 0 ? scanOut(nullptr) : scanIn(nullptr)).size() >= kWorkers + 1u);
    });

  // Unplugged while two threads check it: one of them releases it, with one kind-0 message.
  std::vector<RKDevice*> unplugged;
  const std::string churn = name + " unplugged";
  for (int r = 0; r < kRounds / 2; ++r) {
    void* s = simulatorCreate(churn.c_str());
    ASSERT_NE(s, nullptr);
    RKDevice* d = connectTo(churn);
    ASSERT_NE(d, nullptr);
    unplugged.push_back(d);
    std::thread checkers[2];
    for (auto& t : checkers)
      t = std::thread([d] {
        while (checkDeviceConnecting(d)) std::this_thread::yield();
      });
    simulatorDestroy(s);
    for (auto& t : checkers) t.join();
    expect(sendMidiMessage(d, 1, nullptr, 0, 0x20) == -1);
  }
  for (auto& t : threads) t.join();
  for (void* s : sims) simulatorDestroy(s);
  EXPECT_EQ(wrong.load(), 0);

  std::map<int64_t, int> gone;
  for (const auto& m : vm().messagesOfKind(0)) ++gone[m.at(2)];
  for (RKDevice* d : unplugged) EXPECT_EQ(gone[reinterpret_cast<intptr_t>(d)], 1);
  for (auto& m : vm().messagesOfKind(1)) std::free(reinterpret_cast<void*>(static_cast<intptr_t>(m.elements.at(4).value)));
}
