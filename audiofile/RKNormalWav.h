// WAV normalisation: any WAV file JUCE reads becomes one channel (the first),
// 24-bit PCM, at a chosen rate, written to the cache folder. No gain change,
// no length limit. Not reentrant for the same result file.
#pragma once

#include <juce_core/juce_core.h>

/// Converts the WAV file at path (UTF-8) to `<cache>/<rate>.wav` (rate written
/// as printf's %g: 44100.wav, 1e+06.wav). Returns the result's full path, or
/// an empty string when the source is missing, a folder, not a readable WAV,
/// at a rate outside 8000..384000 Hz or holding a non-finite sample, or when
/// the result cannot be written whole; reason (when not null) then says which.
/// Files shorter than their header claims are read as far as they go.
juce::String getConvertNormalWav(const char* path, double rate, juce::String* reason = nullptr);

#include <memory>

namespace juce {
class AudioFormatReader;
class InputStream;
template <typename>
class AudioBuffer;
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

/// Sample rates a WAV source, a conversion target or a model may have.
constexpr double kMinSampleRate = 8000.0, kMaxSampleRate = 384000.0;
bool supportedRate(double rate);
/// "WHAT a sample rate of RATE Hz; only 8000 to 384000 Hz are taken".
juce::String rateRefusal(const juce::String& what, double rate);
/// Index of the first NaN or infinity in samples, or -1.
int firstNonFinite(const float* samples, int count);
/// "'PATH' holds a sample that is not a finite number (sample INDEX)".
juce::String nonFiniteRefusal(const juce::String& path, int index);

/// Writes buffer as a WAV file of bits-bit PCM at rate, whole or not at all
/// (bridge::AtomicFile); false with the reason when it could not.
bool writeWavFile(const juce::File& target, const juce::AudioBuffer<float>& buffer, double rate, int bits,
                  juce::String* reason = nullptr);

/// Converts source to a mono 24-bit file at destination (replaced whole, or
/// left as it was); false, with the reason, as getConvertNormalWav.
bool writeNormalWav(const juce::File& source, const juce::File& destination, double rate,
                    juce::String* reason = nullptr);

}  // namespace tonelink::audiofile
