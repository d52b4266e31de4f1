#include "exports/RKConversionJobs.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "bridge/RKFileLog.h"
#include "bridge/RKTicks.h"
#include "device/RKMIDIManager.h"
#include "link/RKProtocol.h"

namespace {

constexpr int kJobKind = tonelink::protocol::kJobConversion;
using tonelink::protocol::kConversionEnded;
using tonelink::protocol::kConversionFailed;
using tonelink::protocol::kConversionRunning;

// Runs a job body; anything it throws ends the job and is only logged, so the
// worker can take the next job.
template <class Body>
void runGuarded(const char* worker, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    RKFileLog::instance()->Log(juce::String(worker) + " job failed: " + juce::String::fromUTF8(e.what()) + "-----", 0);
  } catch (...) {
    RKFileLog::instance()->Log(juce::String(worker) + " job failed-----", 0);
  }
}

std::mutex beforeReportLock;
std::function<void(int, int)> beforeReport;
std::atomic<bool> beforeReportSet{false};  // so a job without a hook copies nothing per report

// A report for the device, delivered on the message side if the device is still live then.
void reportToDevice(RKDevice* device, int status, int a, int b) {
  tonelink::ticks::handOver([device, status, a, b] {
    RKMIDIManager::Pin d = RKMIDIManager::pin(device);
    if (d) d->reportProgress(status, a, b, kJobKind);
  });
}

}  // namespace

//==============================================================================
class NamConvertThread : public juce::Thread {
 public:
  NamConvertThread() : juce::Thread("NamConvertThread") {}
  ~NamConvertThread() override { stopThread(-1); }

  void run() override {
    RKDevice* const target = device.load();
    bool delivered = false;
    runGuarded("NamConvertThread", [&] {
      RKFileLog::instance()->Log("NamConvertThread-----", 0);
      auto progress = [this, target](int a, int b) {
        if (beforeReportSet.load()) {
          std::function<void(int, int)> hook;
          {
            const std::lock_guard<std::mutex> guard(beforeReportLock);
            hook = beforeReport;
          }
          if (hook) hook(a, b);
        }
        if (target != nullptr && !stopRequested.load()) reportToDevice(target, kConversionRunning, a, b);
      };
      using namespace tonelink::clone;
      delivered = job.toFile
                      ? convertToFile(job.inputPath, job.outputPath, job.modelPath, job.cloPath, progress, &stopRequested, options)
                      : convertToBuffer(job.inputPath, job.outputPath, job.modelPath, job.cloBuffer, progress, &stopRequested, options);
    });
    // Exactly one ending the host sees, unless the job was cancelled; why a
    // job failed is in the log.
    if (stopRequested.load() || target == nullptr) return;
    reportToDevice(target, delivered ? kConversionEnded : kConversionFailed, 0, 0);
  }

  std::atomic<RKDevice*> device{nullptr};  // the handle reports go to; read once per job
  tonelink::jobs::JobRequest job;          // cloSizeOut is kept for the interface; this family never writes it
  // Cleared when a job is set up, not in run: a disconnection right after the
  // start must still stop the job.
  std::atomic<bool> stopRequested{false};
  tonelink::clone::ConversionOptions options;  // taken when the job starts
  std::mutex startLock;  // one entry point at a time sets up and starts a job
};

class AppNamConvertThread : public juce::Thread {
 public:
  AppNamConvertThread() : juce::Thread("AppNamConvertThread") {}
  ~AppNamConvertThread() override { stopThread(-1); }

  void run() override {
    runGuarded("AppNamConvertThread", [this] {
      auto progress = [](int, int) {};
      if (job.toFile) {
        tonelink::clone::convertToFile(job.inputPath, job.outputPath, job.modelPath, job.cloPath, progress, nullptr, options);
      } else {
        const bool delivered = tonelink::clone::convertToBuffer(job.inputPath, job.outputPath, job.modelPath, job.cloBuffer,
                                                                progress, nullptr, options);
        // Atomic for the host that polls it; a builtin, as libc++ before 19 has no std::atomic_ref.
        if (delivered && job.cloSizeOut != nullptr)
          __atomic_store_n(job.cloSizeOut, tonelink::clone::kCloneRecordSize, __ATOMIC_SEQ_CST);
      }
    });
  }

  tonelink::jobs::JobRequest job;
  tonelink::clone::ConversionOptions options;
  std::mutex startLock;
};

namespace {

// Made at load and never destroyed: a job may still be running at exit.
NamConvertThread* const deviceWorker = new NamConvertThread();
AppNamConvertThread* const appWorker = new AppNamConvertThread();

// The fit of jobs started from now on (setCloneFitMode) and its step cap.
std::atomic<int32_t> cloneFitMode{static_cast<int32_t>(tonelink::clone::FitMode::DeviceExact)};
std::atomic<int> matchedStepLimit{0};

template <class Worker, class Setup>
void startJob(Worker& worker, Setup&& setup) {
  try {
    // Reports are handed to the message side; make sure it exists before a
    // worker posts to it (the caller's thread becomes it if there is none).
    tonelink::ticks::ensureMessageManager();
    std::lock_guard<std::mutex> guard(worker.startLock);
    worker.stopThread(-1);  // a running job is waited for, not interrupted
    setup(worker);
    worker.options = {static_cast<tonelink::clone::FitMode>(cloneFitMode.load()), matchedStepLimit.load()};
    worker.startThread();
  } catch (...) {
  }
}

}  // namespace

void tonelink::jobs::startDeviceJob(RKDevice* device, const JobRequest& request) {
  startJob(*deviceWorker, [&](NamConvertThread& w) {
    w.device = device;
    w.stopRequested = false;
    w.job = request;
  });
}

void tonelink::jobs::startAppJob(const JobRequest& request) {
  startJob(*appWorker, [&](AppNamConvertThread& w) { w.job = request; });
}

tonelink::clone::FitMode tonelink::jobs::exchangeFitMode(clone::FitMode mode) {
  return static_cast<clone::FitMode>(cloneFitMode.exchange(static_cast<int32_t>(mode)));
}

void tonelink::jobs::setMatchedStepLimit(int steps) { matchedStepLimit = std::max(0, steps); }

// A job is cancelled only by the disconnection of the device it reports to,
// or by any disconnection once that device has gone (nobody hears the job).
void tonelink::jobs::stopJobForDisconnect(RKDevice* disconnected) {
  std::lock_guard<std::mutex> guard(deviceWorker->startLock);
  RKDevice* const target = deviceWorker->device.load();
  if (target != nullptr && target != disconnected && RKMIDIManager::pin(target)) return;
  deviceWorker->device = nullptr;
  deviceWorker->stopRequested = true;
  deviceWorker->stopThread(-1);
}

void tonelink::jobs::forgetJobDevice(RKDevice* gone) {
  RKDevice* expected = gone;
  deviceWorker->device.compare_exchange_strong(expected, nullptr);
}

void tonelink::jobs::testHooks::setBeforeJobReport(std::function<void(int, int)> hook) {
  const std::lock_guard<std::mutex> guard(beforeReportLock);
  beforeReportSet = static_cast<bool>(hook);
  beforeReport = std::move(hook);
}

void tonelink::jobs::waitForConversionJobs() {
  for (juce::Thread* worker : {static_cast<juce::Thread*>(deviceWorker), static_cast<juce::Thread*>(appWorker)})
    worker->stopThread(-1);  // jobs ignore the exit request: this waits for the running one
}
