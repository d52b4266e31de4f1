// RKKPA set-up: initialisation, the initial filters and equalisers, and the
// loading of the two recordings.
#include "clone/chain/RKKPA.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>

#include "audiofile/RKNormalWav.h"
#include "audiofile/RKSampleRate.h"

using namespace tonelink::clone;

namespace {

// A single 1 followed by zeros, which as an FIR response passes a signal unchanged.
template <std::size_t N>
constexpr std::array<float, N> unitImpulse() {
  std::array<float, N> a{};
  a[0] = 1.0f;
  return a;
}

// Identity equalisers and the pass-through pre-filter that every fit starts from.
constexpr auto h1_profile = unitImpulse<128>();
constexpr auto h2_profile = unitImpulse<2048>();
constexpr double numLCPre_profile[2] = {1.0, 0.0};

constexpr float kMinRate = 8000.0f, kMaxRate = 192000.0f;

}  // namespace

RKKPA::RKKPA() = default;
RKKPA::~RKKPA() = default;

// The product is truncated to whole samples exactly as in loadRecording, so a loaded recording
// leaves kRecordingTail zeros behind it.
int RKKPA::recordingLength() const {
  return static_cast<int>(static_cast<float>(kRecordingSeconds) * sampleRate) + kRecordingTail;
}

// Second-order high-pass: b is K (1 - 2 z^-1 + z^-2) / A, which gives zero gain at 0 Hz and unity
// at Nyquist. a holds the two denominator coefficients after an implied leading 1. The arithmetic
// is done in float and only the results are widened, so moving it to double would change the
// coefficients.
void RKKPA::designLowCut(float fs, double b[3], double a[2]) {
  const float K = fs * fs;
  const float A = K + 177.7158f * fs + 15791.452f;
  b[0] = static_cast<double>(K / A);
  b[1] = static_cast<double>(-2.0f * K / A);
  b[2] = b[0];
  a[0] = static_cast<double>((31582.904f - 2.0f * K) / A);
  a[1] = static_cast<double>((K - 177.7158f * fs + 15791.452f) / A);
}

void RKKPA::init(float rate) { initRate(rate, true); }

void RKKPA::initRate(float rate, bool recordings) {
  // A rate that is not finite or lies outside the limits leaves the object exactly as it was.
  if (!std::isfinite(rate) || rate < kMinRate || rate > kMaxRate) return;
  // At an unchanged rate, recordings of the right length and the current equalisers survive; only
  // the filters and the run state are set back.
  const bool sameRate = initialised && std::fabs(rate - sampleRate) <= 0.01f;
  if (!sameRate) {
    // Error-evaluation grid: 512 points equally spaced in mel, 80 Hz ... 10 kHz.
    float mel = 121.95607f;
    melGridHz[0] = 80.0f;
    for (int k = 1; k < 511; ++k) {
      mel += 5.7754703f;
      melGridHz[k] = hzOfMel(mel);
    }
    // Set directly, like the first point, so the rounding built up by the repeated additions does
    // not move the end of the grid.
    melGridHz[511] = 10000.0f;

    sampleRate = rate;
    nyquist = rate / 2.0f;
    invNyquist = 1.0f / nyquist;
    nbins = 1025;
    nfft = 2048;
    h1Len = 128;
    h2Len = 2048;
    // An eighth of a second rounded to the nearest sample: 6000 at 48 kHz, 5513 at 44.1 kHz.
    segLen = static_cast<int>(rate * 0.125 + 0.5);

    h1.assign(h1_profile.begin(), h1_profile.end());
    h2.assign(h2_profile.begin(), h2_profile.end());
    std::fill(std::begin(shaper), std::end(shaper), 1.0f);

    inputSignal.clear();
    inputSignal.shrink_to_fit();
    outputSignal.clear();
    outputSignal.shrink_to_fit();
    inputLoaded = outputLoaded = false;

    // Redesigned for every new rate, so the low-cut always matches the
    // object's rate (the filters are per object, never process-wide).
    designLowCut(rate, numLC_profile, denLC_profile);
  }
  // A record's player never reads recordings: 25 MB it does not need.
  const auto length = static_cast<std::size_t>(recordingLength());
  // Also true at an unchanged rate when the earlier set-up ran without recordings. New buffers
  // hold no recording yet, so both flags are cleared.
  if (recordings && inputSignal.size() != length) {
    inputSignal = tonelink::audiofile::newSignal(length);
    outputSignal = tonelink::audiofile::newSignal(length);
    inputLoaded = outputLoaded = false;
  }
  preB[0] = numLCPre_profile[0], preB[1] = numLCPre_profile[1], preB[2] = 0.0;
  preA[0] = preA[1] = 0.0;
  std::copy(std::begin(numLC_profile), std::end(numLC_profile), lcB);
  std::copy(std::begin(denLC_profile), std::end(denLC_profile), lcA);
  resetRunState();
  initialised = true;
}

// target must already have recordingLength() samples. Each failure returns before target is
// written, so a rejected file leaves the previous recording intact.
bool RKKPA::loadRecording(const juce::String& path, std::vector<float>& target) {
  if (!initialised || path.isEmpty() || !juce::File::isAbsolutePath(path)) return false;
  const juce::File file(path);
  if (!file.existsAsFile()) return false;
  const auto reader = tonelink::audiofile::openAudioReader(file);
  if (reader == nullptr) return false;
  const int used = static_cast<int>(static_cast<float>(kRecordingSeconds) * sampleRate);
  const float seconds = static_cast<float>(reader->lengthInSamples) / static_cast<float>(reader->sampleRate);
  // The file's rate must equal the object's exactly, as nothing is resampled here. The sample
  // count is checked besides the duration because the latter is a rounded float.
  if (seconds < static_cast<float>(kRecordingSeconds) || reader->sampleRate != static_cast<double>(sampleRate) ||
      reader->lengthInSamples < used)
    return false;

  // Only the first 70 s of channel 0 are used, so only they are read.
  const auto buffer = tonelink::audiofile::newSignalBuffer(1, used);
  if (!reader->read(buffer.get(), 0, used, 0, true, false)) return false;
  std::fill(target.begin(), target.end(), 0.0f);
  std::copy(buffer->getReadPointer(0), buffer->getReadPointer(0) + used, target.begin());
  return true;
}

// The flag is only ever raised here; after a failed load it still describes the samples that were
// kept.
void RKKPA::setInputSignalPath(juce::String path) {
  if (loadRecording(path, inputSignal)) inputLoaded = true;
}

void RKKPA::setOutputSignalPath(juce::String path) {
  if (loadRecording(path, outputSignal)) outputLoaded = true;
}
