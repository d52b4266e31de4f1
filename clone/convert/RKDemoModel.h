// A small demonstration model in the neural amp model file format: a
// one-array WaveNet (4 channels, kernel 3, dilations 1..32, tanh) whose
// weights are defined here by formula to give a plausible "drive + tone"
// character. It is a demonstration, not the capture of a real amplifier.
#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace tonelink::clone {

/// The model file's JSON text (version 0.5.4, 48000 Hz).
std::string demoModelJson();

/// Writes it to file, whole or not at all; false, with the reason when
/// asked, when the file cannot be written.
bool writeDemoModel(const juce::File& file, juce::String* reason = nullptr);

}  // namespace tonelink::clone
