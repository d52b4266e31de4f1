// A bounded soak of the device link through the C interface, as a busy host
// would use it: four host threads each churn simulated devices (connect,
// writes under injected faults with slow answers (one device in three answers
// up to five waits late, past the answer horizon), early or late disconnect,
// stale handles), two threads scan the ports, one pumps id 9. Afterwards:
// every accepted message ended exactly once, every result 2 is a write the
// simulated device holds, no message reached a handle it was not made for,
// and memory and the log file stayed bounded.
// TONELINK_SOAK_SECONDS sets the churn time (default 30).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bridge/RKFileLog.h"
#include "bridge/RKTicks.h"
#include "tests/support/FakeDartVm.h"
#include "tests/support/JuceMessageThread.h"
#include "tonelink.h"

using Bytes = std::vector<uint8_t>;
using tonelink::test::FakeDartVm;

namespace {

extern "C" void ignoreScan(const int32_t*, int32_t) {}
std::mutex g_scanLock;
std::vector<int32_t> g_scanned;
extern "C" void keepScan(const int32_t* indices, int32_t count) { g_scanned.assign(indices, indices + count); }

constexpr int64_t kPort = 777;

struct Sent {
  int64_t handle;
  int32_t id;
  uint8_t address;
  Bytes body;
  bool finishedBeforeDisconnect = false;
  bool slowDevice = false;  ///< its device answered later than the wait
};

struct Outcome {
  std::vector<Sent> sent;
  std::set<int64_t> handles;
  int staleRefusals = 0, staleAccepted = 0;
  std::map<std::pair<int64_t, int32_t>, Bytes> doneHeld;  // result-2 writes: what the device held then
  int devices = 0;
};

int soakSeconds() {
  const char* s = std::getenv("TONELINK_SOAK_SECONDS");
  return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 30;
}

std::map<int32_t, std::vector<int32_t>> resultsFor(int64_t handle) {
  std::map<int32_t, std::vector<int32_t>> out;
  for (const auto& m : FakeDartVm::instance().messagesOfKind(3))
    if (m.at(2) == handle) out[static_cast<int32_t>(m.at(4))].push_back(static_cast<int32_t>(m.at(5)));
  return out;
}

// One host thread: device after device until the deadline.
void churn(int worker, std::chrono::steady_clock::time_point deadline, Outcome& out) {
  std::mt19937 rng(static_cast<unsigned>(1234 + worker));
  const bool hostTicks = !tonelink::ticks::libraryRunsTimers();
  for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
    const std::string name = "Soak " + std::to_string(worker) + "." + std::to_string(round);
    void* sim = nullptr;
    {
      const std::lock_guard<std::mutex> g(g_scanLock);
      sim = simulatorCreate(name.c_str());
    }
    ASSERT_NE(sim, nullptr);
    const int kind = static_cast<int>(rng() % 4);
    simulatorSetFaults(sim, kind == 1 ? 5 : 0, kind == 2 ? 4 : 0, kind == 3 ? 6 : 0);
    // Late answers: a write may then fail, but never be done without its bytes held.
    const bool slow = rng() % 3 == 0;
    const auto wait = static_cast<unsigned>(tonelink::ticks::answerWaitTicks());
    simulatorSetLatency(sim, static_cast<int32_t>(slow ? wait + rng() % (4 * wait) : rng() % 3));
    // A port index means a place in the lists at the time of the call: no
    // worker changes the lists between another's scan and connect, or its
    // device would open a neighbour's ports and write over its registers.
    RKDevice* device = nullptr;
    {
      std::lock_guard<std::mutex> g(g_scanLock);
      int in = -1, out_ = -1;
      scanInDevice(name.c_str(), &keepScan);
      if (g_scanned.size() == 1) in = g_scanned[0];
      scanOutDevice(name.c_str(), &keepScan);
      if (g_scanned.size() == 1) out_ = g_scanned[0];
      device = connectDevice(in, out_, name.c_str(), 1, 2, 3);
    }
    if (device == nullptr) {
      const std::lock_guard<std::mutex> g(g_scanLock);
      simulatorDestroy(sim);
      continue;
    }
    const auto handle = static_cast<int64_t>(reinterpret_cast<intptr_t>(device));
    out.handles.insert(handle);
    ++out.devices;
    registerSendPort(device, kPort);

    std::vector<Sent> mine;
    const int messages = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < messages; ++k) {
      const auto address = static_cast<uint8_t>(0x20 + k);  // one write per address: what it holds is ours
      Bytes body(static_cast<std::size_t>(rng() % (slow ? 55 : 400)));  // slow devices: writes of 1-3 frames
      for (auto& b : body) b = static_cast<uint8_t>(rng());
      const int32_t id = sendMidiMessage(device, address, body.data(), static_cast<int32_t>(body.size()), 0x11);
      if (id >= 0) mine.push_back({handle, id, address, std::move(body), false, slow});
    }
    // Early disconnects leave messages in flight; the rest run to their end.
    const bool early = rng() % 3 == 0;
    const auto until = std::chrono::steady_clock::now() + (early ? std::chrono::milliseconds(rng() % 20) : std::chrono::seconds(20));
    const bool paced = rng() % 2 == 0;
    auto nextLook = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      if (std::chrono::steady_clock::now() >= nextLook) {  // the fake VM's record is copied to look
        if (resultsFor(handle).size() == mine.size()) break;
        nextLook += std::chrono::milliseconds(20);
      }
      if (hostTicks) {
        for (int i = 0; i < 50; ++i) timerCallback(device, 0);
        if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    for (auto& s : mine) {
      const auto r = resultsFor(handle);
      s.finishedBeforeDisconnect = r.count(s.id) != 0;
      if (r.count(s.id) != 0 && r.at(s.id).front() == 2) {
        Bytes held(512);
        const int32_t n = simulatorGetRegister(sim, s.address, held.data(), static_cast<int32_t>(held.size()));
        held.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        out.doneHeld[{handle, s.id}] = held;
      }
    }
    disConnectDevice(device);
    // The dead handle is refused from now on, whatever connects next.
    const uint8_t probe = 1;
    if (sendMidiMessage(device, 0x7F, &probe, 1, 0x11) == -1)
      ++out.staleRefusals;
    else
      ++out.staleAccepted;
    {
      const std::lock_guard<std::mutex> g(g_scanLock);
      simulatorDestroy(sim);
    }
    out.sent.insert(out.sent.end(), mine.begin(), mine.end());
  }
}

}  // namespace

TEST(Soak, BusyHostThreadsFaultsAndChurnKeepEveryPromise) {
  auto& vm = FakeDartVm::instance();
  vm.clear();
  ASSERT_EQ(InitDartApiDL(vm.makeTable({})), 0);
  if (tonelink::ticks::libraryRunsTimers()) tonelink::test::JuceMessageThread::instance();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(soakSeconds());
  std::atomic<bool> stop{false};
  std::vector<std::thread> helpers;
  for (int i = 0; i < 2; ++i)
    helpers.emplace_back([&] {
      while (!stop) {
        scanInDevice(nullptr, &ignoreScan);
        scanOutDevice(nullptr, &ignoreScan);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  helpers.emplace_back([&] {
    while (!stop) {
      timerCallback(nullptr, 9);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const auto heapBefore = mallinfo2().uordblks;
#endif
  std::vector<Outcome> outcomes(4);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) workers.emplace_back([&, w] { churn(w, deadline, outcomes[static_cast<std::size_t>(w)]); });
  for (auto& t : workers) t.join();
  stop = true;
  for (auto& t : helpers) t.join();

  std::set<int64_t> allHandles;
  int devices = 0, messages = 0, done = 0, prompt = 0, promptDone = 0;
  for (const auto& o : outcomes) {
    devices += o.devices;
    EXPECT_EQ(o.staleAccepted, 0) << "a dead handle was accepted";
    for (int64_t h : o.handles) EXPECT_TRUE(allHandles.insert(h).second) << "handle given out twice: " << h;
  }
  // Every kind-3 message belongs to a handle the host got, and to an id it was given there.
  std::map<std::pair<int64_t, int32_t>, std::vector<int32_t>> ends;
  for (const auto& m : vm.messagesOfKind(3)) {
    if (m.at(1) != 3) continue;  // another test's tag
    ends[{m.at(2), static_cast<int32_t>(m.at(4))}].push_back(static_cast<int32_t>(m.at(5)));
  }
  std::set<std::pair<int64_t, int32_t>> issued;
  for (const auto& o : outcomes)
    for (const Sent& s : o.sent) {
      ++messages;
      prompt += !s.slowDevice;
      issued.insert({s.handle, s.id});
      const auto it = ends.find({s.handle, s.id});
      ASSERT_NE(it, ends.end()) << "message " << s.id << " of handle " << s.handle << " never ended";
      ASSERT_EQ(it->second.size(), 1u) << "message " << s.id << " of handle " << s.handle << " ended more than once";
      if (it->second[0] != 2) continue;
      ++done;
      promptDone += !s.slowDevice;
      if (s.finishedBeforeDisconnect) {
        EXPECT_EQ(o.doneHeld.at({s.handle, s.id}), s.body) << "result 2 for a write the device does not hold";
      }
    }
  for (const auto& [key, results] : ends) {
    if (allHandles.count(key.first) == 0) continue;  // an earlier test's device
    EXPECT_TRUE(issued.count(key) != 0) << "a result for id " << key.second << " reached handle " << key.first;
  }
  EXPECT_GT(devices, 8);
  // Every fifth answer lost or garbled costs its write the wait and the answer
  // horizon (the link waits out a possibly late answer before the next frame),
  // and each device gets 20 s; writes to slow devices may all fail.
  EXPECT_GT(promptDone, prompt / 6) << "too few writes got through to mean anything";

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // What is left is the fake VM's record of every message (a few hundred bytes each).
  const auto heapAfter = mallinfo2().uordblks;
  EXPECT_LT(heapAfter, heapBefore + static_cast<std::size_t>(64) * 1024 * 1024) << "the heap grew with the churn";
#endif
  const auto logFile = RKFileLog::logFile();
  if (logFile.existsAsFile()) {
    EXPECT_LT(logFile.getSize(), 512 * 1024) << "the log file is not bounded";
  }
  std::printf("soak: %d devices, %d messages, %d done (%d of %d to prompt devices)\n", devices, messages, done,
              promptDone, prompt);
}
