// Host bridge: binding the Dart table, message layouts, the small exports and
// the host-driven message pump.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <juce_events/juce_events.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include "bridge/DartApiDL.h"
#include "bridge/RKHostMessages.h"
#include "bridge/RKTicks.h"
#include "tests/support/FakeDartVm.h"
#include "tests/support/JuceMessageThread.h"
#include "tests/support/TestSupport.h"
#include "tonelink.h"

using tonelink::test::FakeDartVm;
using tonelink::test::TableSpec;
namespace host = tonelink::host;

namespace {

constexpr int kI32 = 2, kI64 = 3, kArray = 6;

class BridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    vm().clear();
    ASSERT_EQ(InitDartApiDL(vm().makeTable({})), 0);
  }
  static FakeDartVm& vm() { return FakeDartVm::instance(); }
};

}  // namespace

TEST_F(BridgeTest, OnlyMajorVersion2IsAccepted) {
  // unbind Dart_PostCObject first, so a refused table cannot look as if it worked
  ASSERT_EQ(InitDartApiDL(vm().makeTable({.withPost = false})), 0);
  for (int major : {1, 3}) {
    EXPECT_EQ(InitDartApiDL(vm().makeTable({.major = major})), -1) << major;
    host::postProcess(5, 1, nullptr, 0, 0, 0, 0);
  }
  EXPECT_TRUE(vm().messages().empty());
  EXPECT_EQ(InitDartApiDL(nullptr), -1);
}

TEST_F(BridgeTest, AnyMinorVersionAndExtraOrReorderedEntriesResolveThePost) {
  const TableSpec specs[] = {
      {.minor = 0},
      {.minor = 99},
      {.extraNamesBefore = {"Dart_GetMainPortId", "Dart_PostCObjectX", "Dart_Null"}},
      {.extraNamesBefore = {"Dart_IsNull"}, .extraNamesAfter = {"Dart_PostInteger", "Dart_NewSendPortEx"}},
  };
  for (const TableSpec& spec : specs) {
    vm().clear();
    ASSERT_EQ(InitDartApiDL(vm().makeTable(spec)), 0);
    host::postProcess(9, 1, nullptr, 1, 2, 3, 4);
    EXPECT_EQ(vm().messages().size(), 1u) << "minor " << spec.minor;
  }
  EXPECT_EQ(vm().trapCalls(), 0) << "the library must call nothing but Dart_PostCObject";
  // names are matched exactly: the look-alike did not shadow the real entry
  EXPECT_NE(tonelink::dart::functionPointer(0), nullptr);
}

TEST_F(BridgeTest, TableWithoutPostBindsAndPostsBecomeNoOps) {
  ASSERT_EQ(InitDartApiDL(vm().makeTable({.withPost = false, .extraNamesAfter = {"Dart_PostInteger"}})), 0);
  EXPECT_EQ(tonelink::dart::functionPointer(0), nullptr);
  EXPECT_NE(tonelink::dart::functionPointer(1), nullptr);  // Dart_PostInteger was found
  host::postSendResult(7, 1, nullptr, 5, 0, 2);
  host::postConnection(7, 1, nullptr, -1);
  EXPECT_TRUE(vm().messages().empty());
}

struct KindCase {
  const char* name;
  void (*post)();
  std::vector<int> types;
  std::vector<int64_t> values;
};

const int kDevice = 0;
const void* const kHandle = &kDevice;
int64_t handleValue() { return static_cast<int64_t>(reinterpret_cast<intptr_t>(kHandle)); }

class HostMessageLayout : public BridgeTest, public testing::WithParamInterface<KindCase> {};

TEST_P(HostMessageLayout, HasTheDocumentedElementTypesAndOrder) {
  GetParam().post();
  const auto msgs = vm().messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].type, kArray);
  EXPECT_EQ(msgs[0].port, 77);
  EXPECT_EQ(msgs[0].types(), GetParam().types);
  auto expected = GetParam().values;
  expected[2] = handleValue();
  EXPECT_EQ(msgs[0].values(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HostMessageLayout,
    testing::Values(
        KindCase{"Connection", [] { host::postConnection(77, 0x1234567890LL, kHandle, -1); },
                 {kI32, kI64, kI64, kI32}, {0, 0x1234567890LL, 0, -1}},
        KindCase{"Incoming", [] { host::postIncoming(77, -5, kHandle, 200, nullptr, 0, 0x22); },
                 {kI32, kI64, kI64, kI32, kI64, kI32, kI32}, {1, -5, 0, 200, 0, 0, 0x22}},
        KindCase{"Process", [] { host::postProcess(77, 42, kHandle, 2, 10, 20, 111); },
                 {kI32, kI64, kI64, kI32, kI32, kI32, kI32}, {2, 42, 0, 2, 10, 20, 111}},
        KindCase{"SendResult", [] { host::postSendResult(77, 3, kHandle, 5, 17, 3); },
                 {kI32, kI64, kI64, kI32, kI32, kI32}, {3, 3, 0, 5, 17, 3}}),
    [](const testing::TestParamInfo<KindCase>& p) { return std::string(p.param.name); });

TEST_F(BridgeTest, ConnectionWithTagZeroPostsNothing) {
  host::postConnection(77, 0, kHandle, -1);
  EXPECT_TRUE(vm().messages().empty());
}

TEST_F(BridgeTest, IncomingCarriesTheBufferAddressAndCount) {
  uint8_t bytes[2] = {0xAA, 0xBB};
  host::postIncoming(77, 1, kHandle, 5, bytes, 2, 0x22);
  const auto m = vm().messages().at(0);
  EXPECT_EQ(m.at(4), static_cast<int64_t>(reinterpret_cast<intptr_t>(bytes)));
  EXPECT_EQ(m.at(5), 2);
}

TEST_F(BridgeTest, RefusedPostsLeaveTheBridgeWorking) {
  vm().setRefuseAll(true);
  host::postProcess(0, 1, kHandle, 0, 0, 0, 0);  // port 0 before registration is still posted
  host::postProcess(12, 1, kHandle, 0, 0, 0, 0);
  vm().setRefuseAll(false);
  host::postProcess(12, 1, kHandle, 0, 0, 0, 0);
  const auto msgs = vm().messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].port, 0);
}

namespace {
std::vector<int32_t> g_args;
extern "C" void recordArgs(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) { g_args = {a, b, c, d, e}; }
}  // namespace

TEST(BridgeExports, ExecuteCallbackCallsBackWithTheFixedValues) {
  executeCallback(&recordArgs);
  EXPECT_EQ(g_args, (std::vector<int32_t>{0, 1, 0, 1, 1}));
  executeCallback(nullptr);  // refused quietly
}

TEST(BridgeExports, TimerCallbackWithNullOrUnknownDeviceDoesNothing) {
  for (int id : {0, 1, 2, 9, -1}) timerCallback(nullptr, id);
  int notADevice = 0;
  timerCallback(reinterpret_cast<RKDevice*>(&notADevice), 0);
  timerCallback(reinterpret_cast<RKDevice*>(&notADevice), 2);
  registerSendPort(reinterpret_cast<RKDevice*>(&notADevice), 5);
  registerSendPort(nullptr, 5);
  EXPECT_EQ(notADevice, 0);
}

// Reports queue up while the host ticks (a conversion's progress comes faster
// than one per millisecond): each id-9 pass delivers what was queued when it
// began, up to a bound, so they never fall behind.
TEST(MessagePump, Id9RunsWhatIsQueuedBoundedAndSurvivesThrowingTasks) {
  if (tonelink::ticks::libraryRunsTimers()) GTEST_SKIP() << "library-timer build has no host pump";
  std::vector<int> ran;
  tonelink::ticks::handOver([&] { ran.push_back(1); });
  tonelink::ticks::handOver([] { throw std::runtime_error("boom"); });
  tonelink::ticks::handOver([&] {
    ran.push_back(3);
    tonelink::ticks::handOver([&] { ran.push_back(4); });  // queued during the pass: the next one runs it
  });
  EXPECT_EQ(tonelink::ticks::pendingTasks(), 3);
  timerCallback(nullptr, 0);  // other ids do not pump
  EXPECT_EQ(tonelink::ticks::pendingTasks(), 3);
  timerCallback(nullptr, 9);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  EXPECT_EQ(tonelink::ticks::pendingTasks(), 1);
  timerCallback(nullptr, 9);
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));

  const int many = tonelink::ticks::kTasksPerPass + 5;
  int count = 0;
  for (int i = 0; i < many; ++i) tonelink::ticks::handOver([&] { ++count; });
  timerCallback(nullptr, 9);
  EXPECT_EQ(count, tonelink::ticks::kTasksPerPass);
  timerCallback(nullptr, 9);
  EXPECT_EQ(count, many);
  timerCallback(nullptr, 9);  // nothing pending: returns at once
  EXPECT_EQ(tonelink::ticks::pendingTasks(), 0);
}

// True under wine, whose ntdll exports its version.
bool runningUnderWine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Once a drum init has made the audio device manager, JUCE posts change
// messages and runs timers of its own; the host's id-9 pass delivers them.
TEST(MessagePump, Id9AlsoDeliversJuceMessagesAndTimers) {
  if (tonelink::ticks::libraryRunsTimers()) GTEST_SKIP() << "library-timer build: JUCE's loop runs on the main run loop";
  timerCallback(nullptr, 9);  // the first pass makes the message manager on this thread
  if (!juce::MessageManager::getInstance()->isThisTheMessageThread())
    GTEST_SKIP() << "another thread of this program is JUCE's message thread";
  std::atomic<bool> asyncRan{false};
  juce::MessageManager::callAsync([&] { asyncRan = true; });
  struct Ticker : juce::Timer {
    std::atomic<int> calls{0};
    void timerCallback() override { ++calls; }
  } ticker;
  ticker.startTimer(1);
  // JUCE's timer thread runs until JUCE's shutdown list does; without it the
  // thread would outlive the statics it uses at exit.
  tonelink::test::atTestExit([] { juce::DeletedAtShutdown::deleteAll(); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!asyncRan || ticker.calls < 3) && std::chrono::steady_clock::now() < end) {
    timerCallback(nullptr, 9);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ticker.stopTimer();
  EXPECT_TRUE(asyncRan);
  if (runningUnderWine() && ticker.calls == 0)
    GTEST_SKIP() << "under wine in the full test run JUCE's timer thread never ticked (it does when this program runs alone)";
  EXPECT_GE(ticker.calls, 3);
}

TEST(MessagePump, LibraryTimerBuildRunsHandedOverTasksInOrderOnTheMessageThread) {
  if (!tonelink::ticks::libraryRunsTimers()) GTEST_SKIP() << "host-driven build delivers through id 9";
  auto& loop = tonelink::test::JuceMessageThread::instance();
  std::mutex lock;
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 5; ++i)
    tonelink::ticks::handOver([&, i] {
      std::lock_guard<std::mutex> g(lock);
      if (i == 2) throw std::runtime_error("a failing report must not stop the next");
      ran.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  for (int waited = 0; waited < 5000; ++waited) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (ran.size() == 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 3, 4}));
  for (auto id : threads) EXPECT_EQ(id, loop.threadId());
}

// Starting and stopping timers from another thread holds JUCE's message
// thread between messages. JUCE's lock lets the waiting thread go before the
// message thread has finished signalling it; a lock on the starter's stack
// could be gone by then (ThreadSanitizer saw it once on a busy machine), so
// the lock must outlive the call. Many rounds from two threads at once.
TEST(MessagePump, TimersStartAndStopFromOtherThreads) {
  if (!tonelink::ticks::libraryRunsTimers()) GTEST_SKIP() << "host-driven build starts no timers";
  tonelink::test::JuceMessageThread::instance();
  struct Counting : juce::MultiTimer {
    std::atomic<int> calls{0};
    void timerCallback(int) override { ++calls; }
  };
  std::atomic<int> refused{0}, ticked{0};
  std::vector<std::thread> starters;
  for (int s = 0; s < 2; ++s)
    starters.emplace_back([&] {
      Counting timer;
      for (int i = 0; i < 300; ++i) {
        if (!tonelink::ticks::startTimer(timer, 0)) ++refused;
        tonelink::ticks::stopTimerAndWait(timer, 0);
      }
      tonelink::ticks::startTimer(timer, 0);
      for (int waited = 0; waited < 5000 && timer.calls == 0; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      tonelink::ticks::stopTimerAndWait(timer, 0);
      if (timer.calls > 0) ++ticked;
    });
  for (auto& t : starters) t.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(ticked, 2);
}
