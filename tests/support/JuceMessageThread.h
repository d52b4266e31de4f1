// A test-owned thread running the JUCE message loop: in the library-timer
// build it stands in for the app's main run loop, which delivers JUCE timers
// and handed-over tasks. Made once per test program; shut down when the tests
// end, so JUCE's timer thread is gone before static destruction begins.
// On macOS JUCE's loop is the main thread's run loop, which TestMain.cpp runs:
// the message manager is made there (AppKit wants the main thread), and that
// thread is the message thread.
#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <thread>

#ifdef __APPLE__
#include <dispatch/dispatch.h>
#endif

#include "tests/support/TestSupport.h"

namespace tonelink::test {

class JuceMessageThread {
 public:
  /// Starts the loop on first use; later calls return the running one.
  static JuceMessageThread& instance() {
    static auto* t = new JuceMessageThread();
    return *t;
  }

  std::thread::id threadId() const { return id_; }

 private:
#ifdef __APPLE__
  JuceMessageThread() {
    onMainThread([this] {
      juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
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
  JuceMessageThread() {
    std::atomic<bool> ready{false};
    thread_ = std::thread([this, &ready] {
      auto* mm = juce::MessageManager::getInstance();
      mm->setCurrentThreadAsMessageThread();
      id_ = std::this_thread::get_id();
      ready = true;
      mm->runDispatchLoop();
    });
    while (!ready) std::this_thread::yield();
    atTestExit([this] {
      juce::MessageManager::getInstance()->stopDispatchLoop();
      thread_.join();
      juce::DeletedAtShutdown::deleteAll();  // the device manager and JUCE's timer thread among them
      juce::MessageManager::deleteInstance();
    });
  }
  std::thread thread_;
#endif
  std::thread::id id_;
};

}  // namespace tonelink::test
