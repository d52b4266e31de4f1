// Paces the library's 1 ms steps for end-to-end tests. Host-driven build: the
// test acts as the host and calls timerCallback for the given ids every
// 200 us by the clock (sleeps are too coarse on some systems to pace by).
// Library-timer build: JUCE timers tick on the test's message thread, and
// this only waits.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <thread>

#include "bridge/RKTicks.h"
#include "tests/support/JuceMessageThread.h"
#include "tonelink.h"

namespace tonelink::test {

constexpr std::chrono::microseconds kHostTickPeriod{200};

inline bool driveUntil(RKDevice* device, const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30), std::initializer_list<int> ids = {0, 2}) {
  const bool timers = ticks::libraryRunsTimers();
  if (timers) JuceMessageThread::instance();
  const auto end = std::chrono::steady_clock::now() + limit;
  auto next = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    if (timers) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (std::chrono::steady_clock::now() >= next) {
      for (int id : ids) timerCallback(device, id);
      next += kHostTickPeriod;
    } else {
      std::this_thread::yield();
    }
  }
  return done();
}

}  // namespace tonelink::test
