// The conversion pipeline: renders the test signal through a model, brings
// the test signal to the model's rate, fits the device's amp chain to the two
// recordings and delivers the 8840-byte clone data record.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "clone/chain/RKKPA.h"
#include "tonelink.h"

namespace nam {
struct dspData;
}

namespace tonelink::clone {

/// How a conversion fits the device's chain: the device's own procedure, or
/// that fit refined against the response in the time domain (RKKPA::matchClone).
enum class FitMode : int32_t { DeviceExact = 0, Matched = 1 };

/// What one conversion is asked for, passed down with it: the fit and, for
/// the matched one, a cap on its accepted steps (0: its own limit; a quicker,
/// less refined fit, which test runs under the sanitizers use too).
struct ConversionOptions {
  FitMode mode = FitMode::DeviceExact;
  int maxSteps = 0;
  /// The thread limit the conversion's work reads (see ConversionThreads);
  /// null: the calling thread's, two threads where there is a second core.
  const std::atomic<int>* threads = nullptr;
  ConversionOptions() = default;
  // A fit alone is a whole request.
  ConversionOptions(FitMode fit, int steps = 0, const std::atomic<int>* limit = nullptr)
      : mode(fit), maxSteps(steps), threads(limit) {}
};

/// A conversion job's whole run (convertModel with a test signal file of its
/// own), delivering the record to cloPath (writeRecordFile: whole or not at
/// all). True when the record is in the file. A file that cannot be written
/// prints "Unable to open file for writing." on standard error, still reports
/// (-1, -1) and returns false. progress may be empty, cancel null. Model-load
/// failures throw; cancellation (in any phase), a refused signal or a fit with
/// non-finite values end without a record, without (-1, -1), with false.
bool convertToFile(juce::String inputPath, juce::String outputPath, std::string modelPath, std::string cloPath,
                   std::function<void(int, int)> progress, const std::atomic<bool>* cancel,
                   const ConversionOptions& options = {});

/// The same, copying the record into cloBuffer (8840 bytes) instead; true
/// when it was copied.
bool convertToBuffer(juce::String inputPath, juce::String outputPath, std::string modelPath, void* cloBuffer,
                     std::function<void(int, int)> progress, const std::atomic<bool>* cancel,
                     const ConversionOptions& options = {});

/// Writes the record to cloPath (UTF-8, absolute) whole or not at all: to a
/// temporary file beside it, renamed into place. On any failure leaves
/// whatever was at cloPath as it was and returns false with why in reason.
bool writeRecord(const std::string& cloPath, const CloneRecord& record, std::string& reason);

/// writeRecord for a conversion job: a failure also prints "Unable to open
/// file for writing." on standard error and logs the reason.
bool writeRecordFile(const std::string& cloPath, const CloneRecord& record);

/// What a conversion made: the record (null when there is none) and the
/// fitted analysis object, kept for reports.
struct Conversion {
  std::unique_ptr<CloneRecord> record;
  /// The device-exact record the matched fit started from (Matched mode
  /// only; analysis->matched.record holds the matched one).
  std::unique_ptr<CloneRecord> exactRecord;
  std::unique_ptr<RKKPA> analysis;
  /// The model file as read once (null when it could not be read): later
  /// renders of the same model (held-out material, reports) build from it.
  std::shared_ptr<const nam::dspData> model;
  int rate = 0;                 ///< rendering and analysis rate; -1 when cancelled
  juce::String signalAtRate;    ///< the test signal at the analysis rate
  double renderSeconds = 0.0;   ///< rendering the response
  double fitSeconds = 0.0;      ///< resampling, loading and fitting (the matched fit included)
  double matchSeconds = 0.0;    ///< the matched fit's part of fitSeconds
  FitMode mode = FitMode::DeviceExact;
  juce::String failure;         ///< why there is no record (empty when there is one or on cancel)
};

/// Steps shared by both deliveries: render, resample, load, fit, and refuse a
/// record with non-finite values (logged). In Matched mode the device-exact
/// record is refined by RKKPA::matchClone, which keeps the device-exact one
/// when the refinement, played as is, does not do better on the validation strings (logged either
/// way; job.analysis->matched has the figures). Model-load failures throw.
/// signalAtRate, when given, is where the test signal at the model's rate is
/// written (else the cache folder's shared "<rate>.wav"), so that
/// conversions running side by side never share a file; convertToFile and
/// convertToBuffer give each job its own. matchProgress
/// follows the matched fit's steps (see RKKPA::matchClone).
Conversion convertModel(const juce::String& inputPath, const juce::String& outputPath, const std::string& modelPath,
                        const std::function<void(int, int)>& progress, const std::atomic<bool>* cancel,
                        const ConversionOptions& options = {}, const juce::File& signalAtRate = {},
                        const std::function<void(int, int, double)>& matchProgress = {});
/// The same from a model file already read (nam::readModelFile), which the
/// result keeps.
Conversion convertModel(const juce::String& inputPath, const juce::String& outputPath,
                        std::shared_ptr<const nam::dspData> model, const std::function<void(int, int)>& progress,
                        const std::atomic<bool>* cancel, const ConversionOptions& options = {},
                        const juce::File& signalAtRate = {},
                        const std::function<void(int, int, double)>& matchProgress = {});

}  // namespace tonelink::clone
