#include "clone/convert/RKNamConvert.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>

#include "audiofile/RKNormalWav.h"
#include "bridge/RKAtomicFile.h"
#include "bridge/RKFileLog.h"
#include "clone/convert/RKNamRender.h"
#include "clone/stimulus/RKTestSignal.h"
#include "clone/RKThreads.h"
#include "nam/get_dsp.h"

namespace tonelink::clone {

namespace {
// True when a loaded response does not move from the first noise to the end
// of what the fit reads (a silent model, or one whose output is a constant at
// the response file's resolution): the fit would have nothing to follow.
bool neverMoves(const std::vector<float>& response, int rate) {
  using Layout = TestSignalLayout;
  const auto from = static_cast<std::size_t>(Layout::kNoiseAStart * rate), to = static_cast<std::size_t>(Layout::kFitEnd * rate);
  return response.size() >= to && from < to &&
         std::all_of(response.begin() + static_cast<std::ptrdiff_t>(from), response.begin() + static_cast<std::ptrdiff_t>(to),
                     [first = response[from]](float v) { return v == first; });
}
}  // namespace

Conversion convertModel(const juce::String& inputPath, const juce::String& outputPath, const std::string& modelPath,
                        const std::function<void(int, int)>& progress, const std::atomic<bool>* cancel,
                        const ConversionOptions& options, const juce::File& signalAtRate,
                        const std::function<void(int, int, double)>& matchProgress) {
  return convertModel(inputPath, outputPath, std::make_shared<const nam::dspData>(nam::readModelFile(modelPath)),
                      progress, cancel, options, signalAtRate, matchProgress);
}

Conversion convertModel(const juce::String& inputPath, const juce::String& outputPath,
                        std::shared_ptr<const nam::dspData> model, const std::function<void(int, int)>& progress,
                        const std::atomic<bool>* cancel, const ConversionOptions& options,
                        const juce::File& signalAtRate, const std::function<void(int, int, double)>& matchProgress) {
  const ConversionThreads threads(options.threads);
  const FitMode mode = options.mode;
  Conversion job;
  job.mode = mode;
  job.model = std::move(model);
  const double t0 = juce::Time::getMillisecondCounterHiRes();
  juce::String resampled;
  const int rate = renderModel(*job.model, inputPath, outputPath, progress, cancel, &resampled, signalAtRate);
  const double t1 = juce::Time::getMillisecondCounterHiRes();
  job.renderSeconds = (t1 - t0) / 1000.0;
  if (cancel != nullptr && cancel->load()) {
    job.rate = -1;
    return job;
  }
  job.rate = rate;
  // Rendering at another rate than 44100 Hz has just made this very file from
  // the same input; converting it again would only repeat the work.
  if (resampled.isNotEmpty() && juce::File(resampled).existsAsFile())
    job.signalAtRate = resampled;
  else if (signalAtRate == juce::File())
    job.signalAtRate = getConvertNormalWav(inputPath.toRawUTF8(), rate);
  else if (tonelink::audiofile::writeNormalWav(juce::File(inputPath), signalAtRate, rate))
    job.signalAtRate = signalAtRate.getFullPathName();

  job.analysis = std::make_unique<RKKPA>();
  RKKPA& kpa = *job.analysis;
  kpa.init(static_cast<float>(rate));
  // The two recordings load into separate buffers, each with its own reader.
  if (conversionMaySplit()) {
    auto stimulus = std::async(std::launch::async, [&] { kpa.setInputSignalPath(job.signalAtRate); });
    kpa.setOutputSignalPath(outputPath);
    stimulus.get();
  } else {
    kpa.setInputSignalPath(job.signalAtRate);
    kpa.setOutputSignalPath(outputPath);
  }
  const bool constant = kpa.outputLoaded && neverMoves(kpa.outputSignal, rate);
  if (!constant) job.record = kpa.startClone();

  if (constant) {
    job.failure = "the model's output does not change with its input (silent or constant): there is nothing to fit";
  } else if (job.record == nullptr) {
    job.failure = "the test signal or the model's response could not be read at " + juce::String(rate) +
                  " Hz for 70 s";
  } else if (!kpa.parametersFinite()) {
    // Degenerate recordings (silence, no level change) give NaN or infinite
    // values; the device would load such a record as garbage.
    job.record.reset();
    job.failure = "the fit gave non-finite values (silent or degenerate response)";
  } else if (mode == FitMode::Matched && !(cancel != nullptr && cancel->load())) {
    const double t2 = juce::Time::getMillisecondCounterHiRes();
    job.exactRecord = std::make_unique<CloneRecord>(*job.record);
    *job.record = kpa.matchClone(*job.record, matchProgress, cancel, options.maxSteps);
    job.matchSeconds = (juce::Time::getMillisecondCounterHiRes() - t2) / 1000.0;
    const auto& m = kpa.matched;
    RKFileLog::instance()->Log(
        juce::String("Clone matched fit: ") + (m.delivered ? "delivered" : "not better, the device-exact record is delivered") +
            "; validation slice ESR as is " + juce::String(m.exactRecordEsr, 4) + " device-exact, " +
            juce::String(m.matchedRecordEsr, 4) + " matched; " + juce::String(m.iterations) + " steps, " +
            juce::String(m.evaluations) + " chain runs, " + juce::String(job.matchSeconds, 1) + " s-----",
        0);
  }
  job.fitSeconds = (juce::Time::getMillisecondCounterHiRes() - t1) / 1000.0;
  if (cancel != nullptr && cancel->load()) {  // cancelled during the fit: no record
    job.record.reset();
    job.rate = -1;
    return job;
  }
  if (job.failure.isNotEmpty()) RKFileLog::instance()->Log("Clone conversion failed: " + job.failure + "-----", 0);
  return job;
}

}  // namespace tonelink::clone

bool tonelink::clone::writeRecord(const std::string& cloPath, const CloneRecord& record, std::string& reason) {
  const juce::String path = juce::String::fromUTF8(cloPath.c_str());
  juce::String why = "not an absolute path: " + path;
  if (juce::File::isAbsolutePath(path) && tonelink::bridge::writeWholeFile(juce::File(path), record.data(), record.size(), &why))
    return true;
  reason = why.toStdString();
  return false;
}

bool tonelink::clone::writeRecordFile(const std::string& cloPath, const CloneRecord& record) {
  std::string reason;
  if (writeRecord(cloPath, record, reason)) return true;
  // Whatever failed (opening, a full disk, the rename), no partial record is left.
  std::fputs("Unable to open file for writing.\n", stderr);
  std::fflush(stderr);
  RKFileLog::instance()->Log("Clone record not written: " + juce::String::fromUTF8(reason.c_str()) + "-----", 0);
  return false;
}

namespace {

// The test signal at the model's rate for one job: its own file in the cache
// folder, so that jobs running side by side (one per family, or another
// process on the same cache folder) never write what another reads. Removed
// when the job is done with it.
struct JobSignal {
  const juce::File file{juce::File(getCacheDicPath()).getChildFile("job-" + juce::Uuid().toString() + ".wav")};
  JobSignal() = default;
  ~JobSignal() { file.deleteFile(); }
  JUCE_DECLARE_NON_COPYABLE(JobSignal)
};

}  // namespace

bool tonelink::clone::convertToFile(juce::String inputPath, juce::String outputPath, std::string modelPath,
                                    std::string cloPath, std::function<void(int, int)> progress,
                                    const std::atomic<bool>* cancel, const ConversionOptions& options) {
  const JobSignal signal;
  auto job = tonelink::clone::convertModel(inputPath, outputPath, modelPath, progress, cancel, options, signal.file);
  if (job.record == nullptr) return false;
  const bool written = tonelink::clone::writeRecordFile(cloPath, *job.record);
  if (progress) progress(-1, -1);
  return written;
}

bool tonelink::clone::convertToBuffer(juce::String inputPath, juce::String outputPath, std::string modelPath,
                                      void* cloBuffer, std::function<void(int, int)> progress,
                                      const std::atomic<bool>* cancel, const ConversionOptions& options) {
  const JobSignal signal;
  auto job = tonelink::clone::convertModel(inputPath, outputPath, modelPath, progress, cancel, options, signal.file);
  if (job.record == nullptr) return false;
  if (cloBuffer != nullptr) std::memcpy(cloBuffer, job.record->data(), job.record->size());
  if (progress) progress(-1, -1);
  return true;
}
