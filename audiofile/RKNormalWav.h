// WAV normalisation: any WAV file JUCE reads becomes one channel (the first),
// 24-bit PCM, at a chosen rate, written to the cache folder. No gain change,
// no length limit. Not reentrant for the same result file.
#pragma once

#include <juce_core/juce_core.h>

/// Converts the WAV file at path (UTF-8) to `<cache>/<rate>.wav` (rate written
/// as printf's %g: 44100.wav, 1e+06.wav). Returns the result's full path, or
/// an empty string when the source is missing, a folder or not a readable WAV.
juce::String getConvertNormalWav(const char* path, double rate);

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

/// Most bytes a RIFF chunk other than "data" may claim beyond the end of the
/// file. JUCE's WAV reader allocates each metadata chunk's claimed size (up
/// to 4 GB) before reading it; a truncated file's last chunk stays accepted.
constexpr long long kMaxMissingChunkBytes = 16 * 1024 * 1024;

/// False for a RIFF file with a chunk other than "data" that claims more than
/// kMaxMissingChunkBytes past the end of the stream (a "data" chunk may: that
/// is a truncated recording); true for any other stream. The position is restored.
bool chunksWithinReason(juce::InputStream& in);

/// The result file name for rate ("44100.wav").
juce::String normalWavName(double rate);

/// Converts source to a mono 24-bit file at destination (replaced); false
/// when source is not a WAV file or destination cannot be written.
bool writeNormalWav(const juce::File& source, const juce::File& destination, double rate);

}  // namespace tonelink::audiofile
