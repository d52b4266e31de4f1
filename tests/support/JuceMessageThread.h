// A test-owned thread running the JUCE message loop: in the library-timer
// build it stands in for the app's main run loop, which delivers JUCE timers
// and handed-over tasks. Made once per test program and kept running.
#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <thread>

namespace tonelink::test {

class JuceMessageThread {
 public:
  /// Starts the loop on first use; later calls return the running one.
  static JuceMessageThread& instance() {
    static auto* t = new JuceMessageThread();  // never joined: lives as long as the process
    return *t;
  }

  std::thread::id threadId() const { return id_; }

 private:
  JuceMessageThread() {
    std::atomic<bool> ready{false};
    std::thread([this, &ready] {
      auto* mm = juce::MessageManager::getInstance();
      mm->setCurrentThreadAsMessageThread();
      id_ = std::this_thread::get_id();
      ready = true;
      mm->runDispatchLoop();
    }).detach();
    while (!ready) std::this_thread::yield();
  }
  std::thread::id id_;
};

}  // namespace tonelink::test
