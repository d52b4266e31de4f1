// The conversion exports: each hands its job to its family's worker
// (RKConversionJobs) and returns 8840 at once.
#include <string>

#include "exports/RKConversionJobs.h"
#include "tonelink.h"

namespace {

// The job runs on a worker thread after the export has returned, so each text is copied into the
// request; a null pointer becomes an empty text.
juce::String pathText(const char* p) { return juce::String::fromUTF8(p != nullptr ? p : ""); }
// The null test comes first because building a std::string from a null pointer is undefined.
std::string utf8Text(const char* p) { return p != nullptr ? std::string(p) : std::string(); }

// Fills the part all four exports share. The rest keeps its defaults: toFile false, an empty
// cloPath and null pointers.
tonelink::jobs::JobRequest request(const char* inputPath, const char* outputPath, const char* modelPath) {
  tonelink::jobs::JobRequest r;
  r.inputPath = pathText(inputPath), r.outputPath = pathText(outputPath);
  r.modelPath = utf8Text(modelPath);
  return r;
}

// Setting toFile makes the worker's run() take convertToFile with cloPath; cloBuffer stays null
// and is not used.
tonelink::jobs::JobRequest toFile(const char* inputPath, const char* outputPath, const char* modelPath,
                                  const char* cloPath) {
  tonelink::jobs::JobRequest r = request(inputPath, outputPath, modelPath);
  r.cloPath = utf8Text(cloPath);
  r.toFile = true;
  return r;
}

// Leaves toFile false, so run() takes convertToBuffer. Only the pointers are stored: the host must
// keep both targets alive until the job has ended.
tonelink::jobs::JobRequest toBuffer(const char* inputPath, const char* outputPath, const char* modelPath,
                                    void* cloBuffer, int* cloSizeOut) {
  tonelink::jobs::JobRequest r = request(inputPath, outputPath, modelPath);
  r.cloBuffer = cloBuffer, r.cloSizeOut = cloSizeOut;
  return r;
}

}  // namespace

// The returned size is fixed and says nothing about success; the outcome reaches the device later
// as an ended or failed report. With a null device the job still runs but reports nothing.
TL_API int namConvertClo(void* device, const char* inputPath, const char* outputPath, const char* modelPath,
                         const char* cloPath) {
  try {
    tonelink::jobs::startDeviceJob(static_cast<RKDevice*>(device), toFile(inputPath, outputPath, modelPath, cloPath));
  } catch (...) {
  }
  return tonelink::clone::kCloneRecordSize;
}

TL_API int namConvertCloData(void* device, const char* inputPath, const char* outputPath, const char* modelPath,
                             void* cloBuffer, int* cloSizeOut) {
  try {
    tonelink::jobs::startDeviceJob(static_cast<RKDevice*>(device),
                                   toBuffer(inputPath, outputPath, modelPath, cloBuffer, cloSizeOut));
  } catch (...) {
  }
  return tonelink::clone::kCloneRecordSize;
}

TL_API int appNamConvertClo(const char* inputPath, const char* outputPath, const char* modelPath, const char* cloPath) {
  try {
    tonelink::jobs::startAppJob(toFile(inputPath, outputPath, modelPath, cloPath));
  } catch (...) {
  }
  return tonelink::clone::kCloneRecordSize;
}

// The host learns of success by polling cloSizeOut, which a failed job leaves untouched, so it
// should start at a value other than 8840.
TL_API int appNamConvertCloData(const char* inputPath, const char* outputPath, const char* modelPath, void* cloBuffer,
                                int* cloSizeOut) {
  try {
    tonelink::jobs::startAppJob(toBuffer(inputPath, outputPath, modelPath, cloBuffer, cloSizeOut));
  } catch (...) {
  }
  return tonelink::clone::kCloneRecordSize;
}

// An unknown mode gives -1 and changes nothing; otherwise the previous mode comes back. A job
// already running keeps the options it started with.
TL_API int32_t setCloneFitMode(int32_t mode) {
  if (mode != static_cast<int32_t>(tonelink::clone::FitMode::DeviceExact) &&
      mode != static_cast<int32_t>(tonelink::clone::FitMode::Matched))
    return -1;
  return static_cast<int32_t>(tonelink::jobs::exchangeFitMode(static_cast<tonelink::clone::FitMode>(mode)));
}
