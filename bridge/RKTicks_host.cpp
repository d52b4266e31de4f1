#include <juce_events/juce_events.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <mutex>

#include "bridge/RKTicks.h"

// JUCE's own platform dispatcher (defined in juce_events' native messaging
// for Linux and Windows; JUCE's plug-in hosts declare it the same way).
namespace juce {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

// The library keeps its own FIFO of handed-over tasks, and the host's id-9
// pass runs those queued when it begins (at most kTasksPerPass). The same pass also delivers what JUCE itself queued
// (the audio device manager's change messages, JUCE timers), a bounded number
// per pass, when it runs on JUCE's message thread: JUCE's queue belongs to
// that thread and must never be dispatched from two threads at once.
namespace tonelink::ticks {
namespace {
std::mutex g_tasksLock;
std::deque<std::function<void()>> g_tasks;  // guarded by g_tasksLock
std::mutex g_juceDispatchLock;              // one JUCE dispatch at a time
constexpr int kJuceMessagesPerPass = 8;
}  // namespace

bool libraryRunsTimers() { return false; }
int answerWaitTicks() { return 1000; }

void ensureMessageManager() {
  // JUCE makes its message manager without a lock: two host threads asking
  // at once would both make one.
  static std::once_flag made;
  std::call_once(made, [] { (void)juce::MessageManager::getInstance(); });
}

// No loop of the library's: the host's thread is as good as any (Windows' MIDI
// service has no thread of its own to be called on).
void onMessageThread(const std::function<void()>& f) { f(); }

bool startTimer(juce::MultiTimer&, int) {
  ensureMessageManager();
  return true;
}
void stopTimer(juce::MultiTimer&, int) {}
void testing::setBeforeStopTimer(std::function<void(int)>) {}
void testing::setMessageLoop(std::function<void(void (*)())>) {}
void stopTimerAndWait(juce::MultiTimer&, int) {}

bool isMessageThread() {
  auto* mm = juce::MessageManager::getInstanceWithoutCreating();
  return mm != nullptr && mm->isThisTheMessageThread();
}

void handOver(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(g_tasksLock);
  g_tasks.push_back(std::move(task));
}

void pumpOnce() {
  ensureMessageManager();
  // What was queued when the pass began, bounded: reports arrive faster than
  // one per pass during a conversion, and a task that queues another must
  // not keep the pass going.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(g_tasksLock);
    const auto n = std::min<std::size_t>(g_tasks.size(), kTasksPerPass);
    std::move(g_tasks.begin(), g_tasks.begin() + static_cast<std::ptrdiff_t>(n), std::back_inserter(batch));
    g_tasks.erase(g_tasks.begin(), g_tasks.begin() + static_cast<std::ptrdiff_t>(n));
  }
  for (auto& task : batch) {
    try {
      if (task) task();
    } catch (...) {
      // a failing task must not take the host's pump down
    }
  }
  if (!isMessageThread()) return;
  std::lock_guard<std::mutex> lock(g_juceDispatchLock);
  for (int i = 0; i < kJuceMessagesPerPass; ++i) {
    try {
      if (!juce::dispatchNextMessageOnSystemQueue(true)) break;
    } catch (...) {
      // as above: a throwing JUCE callback must not reach the host
    }
  }
}

int pendingTasks() {
  std::lock_guard<std::mutex> lock(g_tasksLock);
  return static_cast<int>(g_tasks.size());
}

}  // namespace tonelink::ticks
