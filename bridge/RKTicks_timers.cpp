#include <juce_events/juce_events.h>

#include <mutex>

#include "bridge/RKTicks.h"

namespace tonelink::ticks {

bool libraryRunsTimers() { return true; }
int answerWaitTicks() { return 3000; }

void ensureMessageManager() {
  // JUCE makes its message manager without a lock: two host threads asking
  // at once would both make one.
  static std::once_flag made;
  std::call_once(made, [] { (void)juce::MessageManager::getInstance(); });
}

bool startTimer(juce::MultiTimer& t, int timerId) {
  ensureMessageManager();
  auto* mm = juce::MessageManager::getInstance();
  if (mm->isThisTheMessageThread()) {
    t.startTimer(timerId, 1);
    return true;
  }
  // Blocks until the message thread stops at a safe point; released at once.
  const juce::MessageManagerLock lock;
  if (!lock.lockWasGained()) return false;
  t.startTimer(timerId, 1);
  return true;
}

namespace {
std::mutex hookLock;
std::function<void(int)> beforeStop;
}  // namespace

void testing::setBeforeStopTimer(std::function<void(int)> hook) {
  const std::lock_guard<std::mutex> guard(hookLock);
  beforeStop = std::move(hook);
}

void stopTimer(juce::MultiTimer& t, int timerId) {
  std::function<void(int)> hook;
  {
    const std::lock_guard<std::mutex> guard(hookLock);
    hook = beforeStop;
  }
  if (hook) hook(timerId);
  t.stopTimer(timerId);
}

bool isMessageThread() {
  auto* mm = juce::MessageManager::getInstanceWithoutCreating();
  return mm != nullptr && mm->isThisTheMessageThread();
}

void stopTimerAndWait(juce::MultiTimer& t, int timerId) {
  if (juce::MessageManager::getInstanceWithoutCreating() == nullptr || isMessageThread()) {
    t.stopTimer(timerId);
    return;
  }
  // Holding the lock means the message thread is between callbacks.
  const juce::MessageManagerLock lock;
  t.stopTimer(timerId);
}

void handOver(std::function<void()> task) {
  juce::MessageManager::callAsync([task = std::move(task)] {
    try {
      if (task) task();
    } catch (...) {
    }
  });
}

void pumpOnce() {}
int pendingTasks() { return 0; }

}  // namespace tonelink::ticks
