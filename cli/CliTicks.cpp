/*
 * Polls a condition until a deadline while the library's steps advance, either through
 * timerCallback here or through a JUCE message loop started on first need, which shutdownLibrary
 * stops.
 */
#include "cli/CliTicks.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <thread>

#include "bridge/RKTicks.h"

namespace tonelink::cli {
namespace {

std::thread g_loop;

void startMessageLoopOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // ready lives in this stack frame, so the wait below must outlast the thread's last use of it,
    // the store before runDispatchLoop.
    std::atomic<bool> ready{false};
    g_loop = std::thread([&ready] {
      auto* mm = juce::MessageManager::getInstance();
      mm->setCurrentThreadAsMessageThread();
      ready = true;
      mm->runDispatchLoop();
    });
    while (!ready) std::this_thread::yield();
  });
}

}  // namespace

void shutdownLibrary() {
  if (g_loop.joinable()) {
    juce::MessageManager::getInstance()->stopDispatchLoop();
    // The loop must have ended before the manager it runs on is deleted below.
    g_loop.join();
  }
  // JUCE's timer thread and the device manager go before static destruction.
  juce::DeletedAtShutdown::deleteAll();
  juce::MessageManager::deleteInstance();
}

bool driveUntil(RKDevice* device, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const bool timers = ticks::libraryRunsTimers();
  if (timers) startMessageLoopOnce();
  const auto end = std::chrono::steady_clock::now() + limit;
  // done() is tested before the clock, so a zero limit still succeeds when the condition already
  // holds.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!timers) {
      timerCallback(device, 0);
      timerCallback(device, 2);
      timerCallback(device, 9);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(timers ? 1000 : 200));
  }
  return true;
}

}  // namespace tonelink::cli
