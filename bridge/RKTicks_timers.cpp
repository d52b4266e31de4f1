#include <juce_events/juce_events.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#ifdef __APPLE__
#include <dispatch/dispatch.h>
#include <pthread.h>
#endif

#include "bridge/RKTicks.h"

namespace tonelink::ticks {

bool libraryRunsTimers() { return true; }
int answerWaitTicks() { return 3000; }

namespace {

std::atomic<bool> managerMade{false};

// JUCE makes its message manager without a lock, and the thread that makes it
// becomes JUCE's message thread.
void makeManager() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* mm = juce::MessageManager::getInstance();
#ifdef __APPLE__
    mm->setCurrentThreadAsMessageThread();  // here only on the main thread, also if JUCE made it elsewhere
#else
    (void)mm;
#endif
    managerMade.store(true, std::memory_order_release);
  });
}

#ifndef __APPLE__
std::mutex loopLock;
std::function<void(void (*)())> messageLoop;
#endif

}  // namespace

void ensureMessageManager() {
  if (managerMade.load(std::memory_order_acquire)) return;
#ifdef __APPLE__
  // JUCE delivers messages and timers on the main run loop whatever thread it
  // takes for the message thread: make the manager there, so that the
  // message-thread checks (and the waits they decide) are true. Only the main
  // thread ever runs makeManager, so no thread waits on the main queue while
  // the main thread waits on it.
  if (pthread_main_np() != 0)
    makeManager();
  else
    dispatch_sync_f(dispatch_get_main_queue(), nullptr, [](void*) { makeManager(); });
#else
  std::function<void(void (*)())> loop;
  {
    const std::lock_guard<std::mutex> guard(loopLock);
    loop = messageLoop;
  }
  if (loop)
    loop(&makeManager);
  else
    makeManager();
#endif
}

void onMessageThread(const std::function<void()>& f) {
#ifndef __APPLE__
  {
    // Without a loop standing in for the main run loop nothing serves a post.
    const std::lock_guard<std::mutex> guard(loopLock);
    if (!messageLoop) {
      f();
      return;
    }
  }
#endif
  ensureMessageManager();
  auto* mm = juce::MessageManager::getInstance();
  if (mm->isThisTheMessageThread()) {
    f();
    return;
  }
  struct Call {
    const std::function<void()>& f;
    bool ran = false;
    std::exception_ptr thrown;
  } call{f, false, nullptr};
  // JUCE posts it and waits for its end (an event, so `call` is seen whole).
  mm->callFunctionOnMessageThread(
      [](void* p) -> void* {
        auto* c = static_cast<Call*>(p);
        try {
          c->f();
        } catch (...) {
          c->thrown = std::current_exception();
        }
        c->ran = true;
        return nullptr;
      },
      &call);
  if (call.thrown) std::rethrow_exception(call.thrown);
  if (!call.ran) f();  // the loop has ended and took no post: no message thread is left to run it
}

void testing::setMessageLoop(std::function<void(void (*make)())> runOnLoop) {
#ifndef __APPLE__
  const std::lock_guard<std::mutex> guard(loopLock);
  messageLoop = std::move(runOnLoop);
#else
  (void)runOnLoop;
#endif
}

namespace {

// Runs f on this thread while JUCE's message thread is held between messages
// (the message-manager lock); false when the lock could not be taken.
// JUCE's lock lets this thread go as soon as the message thread has raised
// its flag, before it has finished signalling the lock's event: a lock on
// this stack could be gone while it is still being signalled. So the lock
// lives on the heap and the message thread frees it, from a message queued
// after the one that signalled it.
template <typename F>
bool whileMessageThreadHeld(F&& f) {
  auto lock = std::make_shared<juce::MessageManager::Lock>();
  if (!lock->tryEnter()) return false;  // nothing was posted, or the loop has ended
  f();
  lock->exit();
  if (!juce::MessageManager::callAsync([lock] {})) {
    // The loop is ending: keep the lock for the rest of the process.
    static std::mutex keptLock;
    static std::vector<std::shared_ptr<juce::MessageManager::Lock>> kept;
    const std::lock_guard<std::mutex> guard(keptLock);
    kept.push_back(std::move(lock));
  }
  return true;
}

}  // namespace

bool startTimer(juce::MultiTimer& t, int timerId) {
  ensureMessageManager();
  auto* mm = juce::MessageManager::getInstance();
  if (mm->isThisTheMessageThread()) {
    t.startTimer(timerId, 1);
    return true;
  }
  // Waits until the message thread stops at a safe point; released at once.
  return whileMessageThreadHeld([&] { t.startTimer(timerId, 1); });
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
  // Holding the lock means the message thread is between callbacks. Without
  // it (the loop has ended) no callback can be running either.
  if (!whileMessageThreadHeld([&] { t.stopTimer(timerId); })) t.stopTimer(timerId);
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
