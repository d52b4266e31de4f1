// WAV normalisation: any WAV file JUCE reads becomes one channel (the first),
// 24-bit PCM, at a chosen rate, written to the cache folder. No gain change,
// no length limit. Not reentrant for the same result file.
#pragma once

#include <juce_core/juce_core.h>

/// Converts the WAV file at path (UTF-8) to `<cache>/<rate>.wav` (rate written
/// as printf's %g: 44100.wav, 1e+06.wav). Returns the result's full path, or
/// an empty string when the source is missing, a folder or not a readable WAV.
juce::String getConvertNormalWav(const char* path, double rate);

namespace tonelink::audiofile {

/// The result file name for rate ("44100.wav").
juce::String normalWavName(double rate);

/// Converts source to a mono 24-bit file at destination (replaced); false
/// when source is not a WAV file or destination cannot be written.
bool writeNormalWav(const juce::File& source, const juce::File& destination, double rate);

}  // namespace tonelink::audiofile
