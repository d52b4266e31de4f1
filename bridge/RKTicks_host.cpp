#include <juce_events/juce_events.h>

#include <deque>
#include <mutex>

#include "bridge/RKTicks.h"

// JUCE has no call that dispatches exactly one pending message, so the
// library keeps its own FIFO of handed-over tasks and the host's id-9 pass
// runs one of them. Nothing else is posted to JUCE's queue in this build.
namespace tonelink::ticks {
namespace {
std::mutex g_tasksLock;
std::deque<std::function<void()>> g_tasks;  // guarded by g_tasksLock
}  // namespace

bool libraryRunsTimers() { return false; }
int answerWaitTicks() { return 1000; }

void ensureMessageManager() { (void)juce::MessageManager::getInstance(); }

bool startTimer(juce::MultiTimer&, int) {
  ensureMessageManager();
  return true;
}
void stopTimer(juce::MultiTimer&, int) {}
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
  std::function<void()> task;
  {
    std::lock_guard<std::mutex> lock(g_tasksLock);
    if (g_tasks.empty()) return;
    task = std::move(g_tasks.front());
    g_tasks.pop_front();
  }
  try {
    if (task) task();
  } catch (...) {
    // a failing task must not take the host's pump down
  }
}

int pendingTasks() {
  std::lock_guard<std::mutex> lock(g_tasksLock);
  return static_cast<int>(g_tasks.size());
}

}  // namespace tonelink::ticks
