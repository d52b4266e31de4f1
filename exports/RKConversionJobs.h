// The two conversion workers behind the conversion exports: one job per
// family at a time, each on its worker's own thread. The device-bound family
// reports through the device's processCallback on the JUCE message side and
// is cancelled by disconnecting that device; the device-free family reports
// nothing. Outer ring: the device exports stop and forget jobs here.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <string>

#include "clone/convert/RKNamConvert.h"
#include "tonelink.h"

namespace tonelink::jobs {

/// One job as an export hands it over: the record goes to cloPath when toFile,
/// else into cloBuffer (8840 bytes).
struct JobRequest {
  juce::String inputPath;
  juce::String outputPath;
  std::string modelPath;
  std::string cloPath;
  void* cloBuffer = nullptr;
  int* cloSizeOut = nullptr;  ///< device-free family: 8840 stored once the record is in cloBuffer
  bool toFile = false;
};

/// Start a job on the device-bound worker (reporting to device) or the
/// device-free one: a running job of the family is waited for, not
/// interrupted; the fit mode is the one set when the job starts. Never throws.
void startDeviceJob(RKDevice* device, const JobRequest& request);
void startAppJob(const JobRequest& request);

/// The fit of jobs started from now on; returns the previous one.
clone::FitMode exchangeFitMode(clone::FitMode mode);

/// Caps the matched fit's accepted steps of jobs started from now on (0, the
/// default: its own limit). Test runs under the sanitizers, many times
/// slower, use it.
void setMatchedStepLimit(int steps);

/// Waits until neither conversion worker runs a job (for orderly shutdown:
/// a job thread still starting while the process exits would touch JUCE's
/// destroyed statics).
void waitForConversionJobs();

/// device is being disconnected: the device-bound job is cancelled if it
/// reports to device or to no live device (forget it, request a stop, wait
/// for the end); a job reporting to another live device runs on.
void stopJobForDisconnect(RKDevice* device);

/// device has gone: a device-bound job reporting to it forgets it (its
/// reports are dropped, the job runs to its end).
void forgetJobDevice(RKDevice* device);

namespace testHooks {
/// Runs hook(a, b) on the device-bound job's thread before each of its
/// progress reports, so a test can hold a job at a known point while it
/// disconnects devices. Empty to clear.
void setBeforeJobReport(std::function<void(int a, int b)> hook);
}  // namespace testHooks

}  // namespace tonelink::jobs
