// The conversion's stimulus: a deterministic 71-second mono signal designed
// for the clone fit, whose analysis reads fixed time ranges of it.
//
//   0 - 5 s    level sweep: 50 windows of 0.1 s, each whole cycles of a
//              220 Hz sine at one level, -48 dBFS rising to 0 dBFS
//   5 - 6 s    silence
//   6 - 21 s   guitar-band noise (40 Hz - 10 kHz, nothing above 16 kHz),
//              -20 dBFS RMS, marked at 6 s by a short band-limited pulse that
//              passes 0.01 two samples in (the delay search looks for this
//              onset; at any model rate the silence before it stays below 1e-4)
//   21 - 23 s  silence
//   23 - 28 s  the same kind of noise at -32 dBFS RMS
//   28 - 30 s  silence
//   30 - 50 s  plucked-string notes and chords at varying dynamics
//   50 - 71 s  random-phase multisine on a 10 Hz grid (period exactly 0.1 s)
//
// The last second is a margin: the fit reads 70 s plus a few hundred samples
// after resampling to the model's rate.
#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace tonelink::clone {

struct TestSignalLayout {
  static constexpr int kRate = 44100;
  static constexpr double kSeconds = 71.0;
  static constexpr int kSweepWindows = 50;
  static constexpr double kSweepWindow = 0.1;
  static constexpr double kSweepHz = 220.0;
  static constexpr double kSweepLowDb = -48.0;
  static constexpr double kNoiseAStart = 6.0, kNoiseAEnd = 21.0, kNoiseADb = -20.0;
  static constexpr double kNoiseBStart = 23.0, kNoiseBEnd = 28.0, kNoiseBDb = -32.0;
  static constexpr double kGuitarStart = 30.0, kGuitarEnd = 50.0;
  /// The matched fit reads the strings up to kValidationStart and chooses its
  /// step on them up to kValidationEnd; what follows is read by no fit.
  static constexpr double kValidationStart = 38.0, kValidationEnd = 44.0;
  static constexpr double kPeriodicStart = 50.0, kPeriod = 0.1;
  static constexpr double kFitEnd = 70.0;  ///< the fit reads up to here (the rest is margin)
};

/// The stimulus at 44100 Hz, 71 s.
std::vector<float> makeTestSignal();

/// Writes it as a mono 24-bit WAV file, whole or not at all; false, with the
/// reason when asked, when the file cannot be written.
bool writeTestSignal(const juce::File& file, juce::String* reason = nullptr);

/// Writes x as a mono 24-bit WAV file at 44100 Hz, whole or not at all;
/// false, with the reason when asked, when the file cannot be written.
bool writeSignal44100(const juce::File& file, std::vector<float> x, juce::String* reason = nullptr);

}  // namespace tonelink::clone
