// How timer steps and handed-over reports reach the JUCE message side. Two
// implementations, chosen at build time:
//   RKTicks_host.cpp   - the host drives everything through timerCallback
//                        (ids 0, 2, 9); no timers of the library's own.
//   RKTicks_timers.cpp - JUCE 1 ms timers and callAsync on the JUCE message
//                        thread (the main run loop on macOS).
#pragma once

#include <functional>

namespace juce {
class MultiTimer;
}

namespace tonelink::ticks {

/// True when the library runs 1 ms JUCE timers of its own.
bool libraryRunsTimers();

/// Ticks a sent frame waits for its answer before it is sent again
/// (3000 with library timers, 1000 when the host drives the ticks).
int answerWaitTicks();

/// Makes sure the JUCE message manager exists. Library timers: on macOS it is
/// made on the main thread (where JUCE's run loop delivers), whichever thread
/// asks first; elsewhere on the thread testing::setMessageLoop names, or the
/// first caller's. Host-driven build: the first caller's thread.
void ensureMessageManager();

/// Starts timer id of t at a 1 ms period on the JUCE message thread (directly
/// on that thread, otherwise under the message-manager lock). Does nothing in
/// the host-driven build. Returns false when the lock could not be taken.
bool startTimer(juce::MultiTimer& t, int timerId);
void stopTimer(juce::MultiTimer& t, int timerId);

/// Stops timer id of t and makes sure no callback of it is still running
/// (from another thread: under the message-manager lock). For destructors.
void stopTimerAndWait(juce::MultiTimer& t, int timerId);

/// True on JUCE's message thread (false while no message manager exists).
bool isMessageThread();

/// Runs f on JUCE's message thread and returns once it has run (rethrowing
/// what it threw): at once on that thread, otherwise posted and waited for.
/// With library timers on macOS (the main thread) and under a loop named by
/// testing::setMessageLoop; elsewhere, and once the loop has ended, on the
/// calling thread. The caller must hold nothing the message thread may wait
/// for (a lock, a device pin).
void onMessageThread(const std::function<void()>& f);

/// Runs task on the JUCE message side: through callAsync with library timers,
/// or queued until the host's next timerCallback(_, 9) in the host-driven
/// build. Tasks run one at a time in the order handed over.
void handOver(std::function<void()> task);

/// Most handed-over tasks one id-9 pass runs.
constexpr int kTasksPerPass = 64;

/// The id-9 pass of the host-driven build: runs the handed-over tasks queued
/// when it began, at most kTasksPerPass, without waiting, swallowing anything
/// they throw, then (on JUCE's message
/// thread) up to eight of JUCE's own queued messages, timers included. No-op
/// with library timers.
void pumpOnce();

/// Handed-over tasks not yet run (host-driven build; 0 otherwise).
int pendingTasks();

namespace testing {
/// Runs hook(timerId) on the calling thread at the start of every stopTimer
/// (library-timer build), so a test can put another thread's work exactly
/// between a decision to stop and the stop. Empty to clear.
void setBeforeStopTimer(std::function<void(int timerId)> hook);

/// Library timers without a main dispatch queue (not macOS): the loop that
/// stands in for the app's main run loop. runOnLoop(make) must run make on
/// the loop's thread and return once it has run; ensureMessageManager then
/// makes the message manager there. Empty: on the first caller's thread.
void setMessageLoop(std::function<void(void (*make)())> runOnLoop);
}  // namespace testing

}  // namespace tonelink::ticks
