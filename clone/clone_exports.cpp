// The four conversion exports and their two workers: one job per family at a
// time, on the worker's own thread. The device-bound family reports through
// the device's processCallback on the JUCE message side and is cancelled by
// disconnecting that device; the device-free family reports nothing.
#include <atomic>
#include <mutex>
#include <string>

#include "bridge/RKFileLog.h"
#include "bridge/RKTicks.h"
#include "clone/RKNamConvert.h"
#include "device/RKMIDIManager.h"
#include "link/RKProtocol.h"
#include "tonelink.h"

namespace {

constexpr int kJobKind = tonelink::protocol::kJobConversion;
using tonelink::protocol::kConversionEnded;
using tonelink::protocol::kConversionFailed;
using tonelink::protocol::kConversionRunning;

juce::String pathText(const char* p) { return juce::String::fromUTF8(p != nullptr ? p : ""); }
std::string utf8Text(const char* p) { return p != nullptr ? std::string(p) : std::string(); }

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
      delivered = outputMode == 1
                      ? namConverter(inputPath, outputPath, modelPath, cloPath, progress, &stopRequested, fitMode)
                      : namConverterCloData(inputPath, outputPath, modelPath, cloBuffer, progress, &stopRequested, fitMode);
    });
    // Exactly one ending the host sees, unless the job was cancelled; why a
    // job failed is in the log.
    if (stopRequested.load() || target == nullptr) return;
    reportToDevice(target, delivered ? kConversionEnded : kConversionFailed, 0, 0);
  }

  std::atomic<RKDevice*> device{nullptr};  // the handle reports go to; read once per job
  juce::String inputPath;
  juce::String outputPath;
  std::string modelPath;
  std::string cloPath;
  void* cloBuffer = nullptr;
  int* cloSizeOut = nullptr;  // kept for the interface; this family never writes it
  // Cleared when a job is set up, not in run: a disconnection right after the
  // start must still stop the job.
  std::atomic<bool> stopRequested{false};
  int32_t outputMode = 0;
  tonelink::clone::FitMode fitMode = tonelink::clone::FitMode::DeviceExact;  // taken when the job starts
  std::mutex startLock;  // one entry point at a time sets up and starts a job
};

class AppNamConvertThread : public juce::Thread {
 public:
  AppNamConvertThread() : juce::Thread("AppNamConvertThread") {}
  ~AppNamConvertThread() override { stopThread(-1); }

  void run() override {
    runGuarded("AppNamConvertThread", [this] {
      auto progress = [](int, int) {};
      if (outputMode == 1) {
        namConverter(inputPath, outputPath, modelPath, cloPath, progress, nullptr, fitMode);
      } else {
        const bool delivered = namConverterCloData(inputPath, outputPath, modelPath, cloBuffer, progress, nullptr, fitMode);
        // Atomic for the host that polls it; a builtin, as libc++ before 19 has no std::atomic_ref.
        if (delivered && cloSizeOut != nullptr) __atomic_store_n(cloSizeOut, tonelink::clone::kCloneRecordSize, __ATOMIC_SEQ_CST);
      }
    });
  }

  juce::String inputPath;
  juce::String outputPath;
  std::string modelPath;
  std::string cloPath;
  void* cloBuffer = nullptr;
  int* cloSizeOut = nullptr;
  int32_t outputMode = 0;
  tonelink::clone::FitMode fitMode = tonelink::clone::FitMode::DeviceExact;
  std::mutex startLock;
};

namespace {

// Made at load and never destroyed: a job may still be running at exit.
NamConvertThread* const converThread = new NamConvertThread();
AppNamConvertThread* const appConverThread = new AppNamConvertThread();

// The fit of jobs started from now on (setCloneFitMode).
std::atomic<int32_t> cloneFitMode{static_cast<int32_t>(tonelink::clone::FitMode::DeviceExact)};

}  // namespace

// A job is cancelled only by the disconnection of the device it reports to,
// or by any disconnection once that device has gone (nobody hears the job).
void tonelink::clone::stopJobForDisconnect(RKDevice* disconnected) {
  std::lock_guard<std::mutex> guard(converThread->startLock);
  RKDevice* const target = converThread->device.load();
  if (target != nullptr && target != disconnected && RKMIDIManager::pin(target)) return;
  converThread->device = nullptr;
  converThread->stopRequested = true;
  converThread->stopThread(-1);
}

void tonelink::clone::forgetJobDevice(RKDevice* gone) {
  RKDevice* expected = gone;
  converThread->device.compare_exchange_strong(expected, nullptr);
}

void tonelink::clone::testHooks::setBeforeJobReport(std::function<void(int, int)> hook) {
  const std::lock_guard<std::mutex> guard(beforeReportLock);
  beforeReportSet = static_cast<bool>(hook);
  beforeReport = std::move(hook);
}

void tonelink::clone::waitForConversionJobs() {
  for (juce::Thread* worker : {static_cast<juce::Thread*>(converThread), static_cast<juce::Thread*>(appConverThread)})
    worker->stopThread(-1);  // jobs ignore the exit request: this waits for the running one
}

namespace {

template <class Worker, class Setup>
int startJob(Worker& worker, Setup&& setup) {
  try {
    // Reports are handed to the message side; make sure it exists before a
    // worker posts to it (the caller's thread becomes it if there is none).
    tonelink::ticks::ensureMessageManager();
    std::lock_guard<std::mutex> guard(worker.startLock);
    worker.stopThread(-1);  // a running job is waited for, not interrupted
    setup(worker);
    worker.fitMode = static_cast<tonelink::clone::FitMode>(cloneFitMode.load());
    worker.startThread();
  } catch (...) {
  }
  return tonelink::clone::kCloneRecordSize;
}

}  // namespace

TL_API int namConvertClo(void* device, const char* inputPath, const char* outputPath, const char* modelPath,
                         const char* cloPath) {
  return startJob(*converThread, [&](NamConvertThread& w) {
    w.device = static_cast<RKDevice*>(device);
    w.stopRequested = false;
    w.inputPath = pathText(inputPath), w.outputPath = pathText(outputPath);
    w.modelPath = utf8Text(modelPath), w.cloPath = utf8Text(cloPath);
    w.outputMode = 1;
  });
}

TL_API int namConvertCloData(void* device, const char* inputPath, const char* outputPath, const char* modelPath,
                             void* cloBuffer, int* cloSizeOut) {
  return startJob(*converThread, [&](NamConvertThread& w) {
    w.device = static_cast<RKDevice*>(device);
    w.stopRequested = false;
    w.inputPath = pathText(inputPath), w.outputPath = pathText(outputPath);
    w.modelPath = utf8Text(modelPath);
    w.cloBuffer = cloBuffer, w.cloSizeOut = cloSizeOut;
    w.outputMode = 0;
  });
}

TL_API int appNamConvertClo(const char* inputPath, const char* outputPath, const char* modelPath, const char* cloPath) {
  return startJob(*appConverThread, [&](AppNamConvertThread& w) {
    w.inputPath = pathText(inputPath), w.outputPath = pathText(outputPath);
    w.modelPath = utf8Text(modelPath), w.cloPath = utf8Text(cloPath);
    w.outputMode = 1;
  });
}

TL_API int appNamConvertCloData(const char* inputPath, const char* outputPath, const char* modelPath, void* cloBuffer,
                                int* cloSizeOut) {
  return startJob(*appConverThread, [&](AppNamConvertThread& w) {
    w.inputPath = pathText(inputPath), w.outputPath = pathText(outputPath);
    w.modelPath = utf8Text(modelPath);
    w.cloBuffer = cloBuffer, w.cloSizeOut = cloSizeOut;
    w.outputMode = 0;
  });
}

TL_API int32_t setCloneFitMode(int32_t mode) {
  if (mode != static_cast<int32_t>(tonelink::clone::FitMode::DeviceExact) &&
      mode != static_cast<int32_t>(tonelink::clone::FitMode::Matched))
    return -1;
  return cloneFitMode.exchange(mode);
}
