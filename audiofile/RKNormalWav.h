// WAV normalisation: any WAV file JUCE reads becomes one channel (the first),
// 24-bit PCM, at a chosen rate, written to the cache folder. No gain change,
// no length limit. Not reentrant for the same result file.
#pragma once

#include <juce_core/juce_core.h>

/// Converts the WAV file at path (UTF-8) to `<cache>/<rate>.wav` (rate written
/// as printf's %g: 44100.wav, 1e+06.wav). Returns the result's full path, or
/// an empty string when the source is missing, a folder or not a readable WAV.
juce::String getConvertNormalWav(const char* path, double rate);

#include <memory>

namespace juce {
class AudioFormatReader;
class InputStream;
}

namespace tonelink::audiofile {

/// Most channels a WAV or AIFF source may have. JUCE's readers copy whole
/// frames through a 5760-byte buffer and never advance on a larger frame,
/// so wider files would hang the read; 1024 channels of up to 32 bits fit.
constexpr unsigned kMaxReadableChannels = 1024;

/// Whether JUCE can read reader's frames: 1..kMaxReadableChannels channels
/// of at most 32 bits.
bool readableFrames(const juce::AudioFormatReader& reader);

/// A reader for the WAV stream `in` (taken over) that sees only the chunks
/// that carry audio ("fmt ", "data"; RF64's "ds64"). Every other chunk is
/// shown to JUCE's reader as "JUNK", which it skips: it would otherwise turn
/// metadata into strings (a 243-byte "cue " chunk claiming 131072 points
/// costs seconds, a bigger one minutes) and allocate each claimed chunk size
/// (up to 4 GB) before reading it. Nothing here uses metadata. Null when `in`
/// is not a WAV file JUCE reads, or its frames are not readableFrames.
std::unique_ptr<juce::AudioFormatReader> openWavReader(std::unique_ptr<juce::InputStream> in);

/// openWavReader for a RIFF or RF64 file; any other file goes to the basic
/// format set (AIFF, ...) unchanged. Null when no format reads it, or its
/// frames are not readableFrames.
std::unique_ptr<juce::AudioFormatReader> openAudioReader(const juce::File& file);

/// The result file name for rate ("44100.wav").
juce::String normalWavName(double rate);

/// Converts source to a mono 24-bit file at destination (replaced); false
/// when source is not a WAV file or destination cannot be written.
bool writeNormalWav(const juce::File& source, const juce::File& destination, double rate);

}  // namespace tonelink::audiofile
