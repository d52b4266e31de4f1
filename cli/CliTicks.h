// Drives the library's 1 ms steps for the tool: in the host-driven build the
// tool calls timerCallback itself; in the library-timer build it runs JUCE's
// message loop on a thread of its own (standing in for an app's main loop).
#pragma once

#include <chrono>
#include <functional>

#include "tonelink.h"

namespace tonelink::cli {

/// Ticks device (ids 0 and 2, and the id-9 pump) until done() or the time limit; returns done().
bool driveUntil(RKDevice* device, const std::function<bool()>& done, std::chrono::milliseconds limit);

/// Stops the tool's message loop (if any) and shuts JUCE down before exit.
void shutdownLibrary();

}  // namespace tonelink::cli
