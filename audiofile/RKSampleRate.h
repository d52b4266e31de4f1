// convertSampleRate: the library's one sample-rate converter, for whole
// multi-channel float signals held in memory.
//
// Quality: libsoxr at its very-high-quality setting (28-bit precision,
// linear phase, 95 % pass band, ~170 dB stop band), double precision inside.
// Alignment: the converter's own delay is removed, so output sample j is the
// instant j / toRate after the first input sample; a sine keeps its phase at
// sample 0. Length: M = (int)((float)N * toRate / fromRate), every channel.
// Equal rates copy the input sample for sample. Reentrant: one call, one
// converter; nothing is shared between calls.
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstddef>
#include <memory>
#include <vector>

/// Takes the input buffer and returns a new one at toRate (both rates > 0).
std::unique_ptr<juce::AudioBuffer<float>> convertSampleRate(std::unique_ptr<juce::AudioBuffer<float>> buffer,
                                                            float fromRate, float toRate);

namespace tonelink::audiofile {
/// The output length for N input samples, computed in 32-bit float and
/// truncated; -1 when it does not fit in an int (a source claiming a rate of a
/// few hertz), which convertSampleRate answers with an empty buffer.
int convertedLength(int inputSamples, float fromRate, float toRate);

/// Asks for huge pages behind a long buffer that has not been written yet
/// (Linux; elsewhere nothing). Its first touch then costs one page fault per
/// 2 MB instead of one per 4 KB: for the minute-long signals of a conversion
/// that is a tenth of its time in a virtual machine. Only whole 2 MB pages
/// inside [data, data + bytes) are affected.
void preferHugePages(void* data, std::size_t bytes);

/// A cleared buffer of `samples` per channel, its pages asked to be huge first.
std::unique_ptr<juce::AudioBuffer<float>> newSignalBuffer(int channels, int samples);

/// `samples` zeros, their pages asked to be huge first.
std::vector<float> newSignal(std::size_t samples);
}  // namespace tonelink::audiofile
