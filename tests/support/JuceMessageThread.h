// A test-owned thread running the JUCE message loop: in the library-timer
// build it stands in for the app's main run loop, which delivers JUCE timers
// and handed-over tasks. Made once per test program; shut down when the tests
// end, so JUCE's timer thread is gone before static destruction begins.
// The library makes the message manager on the loop's thread (it is named to
// the library as the stand-in for the main run loop); instance(false) leaves
// that to the first call that needs it, from whatever thread.
// On macOS JUCE's loop is the main thread's run loop, which TestMain.cpp runs,
// and the library makes the message manager there itself.
#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifdef __APPLE__
#include <dispatch/dispatch.h>
#endif

#include "bridge/RKTicks.h"
#include "tests/support/TestSupport.h"

namespace tonelink::test {

class JuceMessageThread {
 public:
  /// Starts the loop on first use; later calls return the running one. With
  /// makeManager the message manager is made now (on the loop's thread).
  static JuceMessageThread& instance(bool makeManager = true) {
    static auto* t = new JuceMessageThread(makeManager);
    return *t;
  }

  std::thread::id threadId() const { return id_; }

 private:
#ifdef __APPLE__
  explicit JuceMessageThread(bool makeManager) {
    onMainThread([this, makeManager] {
      if (makeManager) {
        tonelink::ticks::ensureMessageManager();
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();  // also when made before
      }
      id_ = std::this_thread::get_id();
    });
    atTestExit([] {
      onMainThread([] {
        juce::DeletedAtShutdown::deleteAll();  // the device manager and JUCE's timer thread among them
        juce::MessageManager::deleteInstance();
      });
    });
  }
  // Runs f on the main thread (its run loop serves the main dispatch queue) and waits.
  template <typename F>
  static void onMainThread(F f) {
    dispatch_sync_f(dispatch_get_main_queue(), &f, [](void* p) { (*static_cast<F*>(p))(); });
  }
#else
  explicit JuceMessageThread(bool makeManager) {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(lock_);
      wake_.wait(lock, [this] { return request_ != nullptr || stop_; });
      if (stop_) return;
      request_();  // the library's: the message manager is made here
      auto* mm = juce::MessageManager::getInstance();
      mm->setCurrentThreadAsMessageThread();  // also when something made it before the loop started
      id_ = std::this_thread::get_id();
      running_ = true;
      lock.unlock();
      wake_.notify_all();
      mm->runDispatchLoop();
    });
    tonelink::ticks::testing::setMessageLoop([this](void (*make)()) { runOnLoop(make); });
    if (makeManager) {
      tonelink::ticks::ensureMessageManager();
      runOnLoop(+[] {});  // the manager existed already: the loop claims it
    }
    atTestExit([this] {
      tonelink::ticks::testing::setMessageLoop({});
      bool running = false;
      {
        const std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
        running = running_;
      }
      wake_.notify_all();
      if (running) juce::MessageManager::getInstance()->stopDispatchLoop();
      thread_.join();
      juce::DeletedAtShutdown::deleteAll();  // the device manager and JUCE's timer thread among them
      juce::MessageManager::deleteInstance();
    });
  }
  // Runs make on the loop's thread before its dispatch loop starts; once the
  // loop runs, the manager exists and there is nothing to make.
  void runOnLoop(void (*make)()) {
    std::unique_lock<std::mutex> lock(lock_);
    if (request_ == nullptr) request_ = make;
    wake_.notify_all();
    wake_.wait(lock, [this] { return running_ || stop_; });
  }
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  void (*request_)() = nullptr;
  bool stop_ = false;
  bool running_ = false;
#endif
  std::thread::id id_;
};

}  // namespace tonelink::test
