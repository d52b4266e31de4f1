// Cloning from a recording: the project's stimulus played through a real amp
// or pedal (re-amped through an audio interface) or rendered by another
// program, and the recorded response. The recording may come at 44.1-96 kHz,
// in any readable format and channel count (the first channel is used), and
// lag the stimulus by an interface's round trip: the lag is measured on the
// stimulus' first noise onset and trimmed before the fit.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <vector>

#include "clone/convert/RKNamConvert.h"

namespace tonelink::clone {

/// Longest lag accepted (an interface's round trip), and the most a response may lead.
constexpr double kCaptureMaxLagSeconds = 0.1;
constexpr double kCaptureMaxLeadSeconds = 0.005;

/// What the recording was found to be.
struct CaptureCheck {
  juce::String problem;       ///< why it cannot be a response to the stimulus; empty when it can
  double rate = 0.0;          ///< the recording's sample rate
  int lag = 0;                ///< samples the response lags the stimulus (negative: it leads)
  double correlation = 0.0;   ///< normalised cross-correlation on the onset at that lag (sign: polarity)
  double clipped = 0.0;       ///< fraction of samples in the fitted range at the file's full scale
  bool ok() const { return problem.isEmpty(); }
};

/// Checks a response (first channel, at rate) against the stimulus at the same
/// rate and measures its lag. Refuses a rate outside 44.1-96 kHz, a response
/// too short to hold the stimulus' 70 s after its lag, one that is silent,
/// clipped throughout, or does not follow the stimulus.
/// The first channel of an audio file and its rate (set); empty when the file
/// cannot be read. A header that claims more frames than the file holds gives
/// the frames that are there.
std::vector<float> readFirstChannel(const juce::File& file, double& rate);

CaptureCheck checkCapture(const std::vector<float>& stimulusAtRate, const std::vector<float>& response, double rate);

/// A conversion from a recording: the fit's result and what the check found.
struct Capture {
  Conversion job;      ///< record and analysis as for a model (no record when refused)
  CaptureCheck check;
};

/// Reads responsePath, brings the stimulus (stimulusPath, 44100 Hz) to its
/// rate, checks it, trims the lag and fits the device's chain to the pair
/// (in Matched mode refined as a model conversion is).
/// Intermediate files go to workDir. progress (may be empty) gets the steps
/// done out of four; cancel may be null; matchProgress (may be empty) gets the
/// matched fit's (step, steps, validation ESR), as in convertModel.
Capture fitCapture(const juce::String& stimulusPath, const juce::String& responsePath, const juce::File& workDir,
                   const std::function<void(int, int)>& progress, const std::atomic<bool>* cancel,
                   const ConversionOptions& options = {},
                   const std::function<void(int, int, double)>& matchProgress = {});

}  // namespace tonelink::clone
