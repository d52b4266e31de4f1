// WAV normalisation of arbitrary bytes as a WAV file, to a rate the input picks.
#include "audiofile/RKNormalWav.h"
#include "fuzz/FuzzSupport.h"

using namespace tonelink::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const double rates[] = {44100.0, 48000.0, 22050.0, 8000.0};
  const double rate = rates[data[0] % 4];
  const auto source = writeScratch("source.wav", data + 1, size - 1);
  const juce::File dest(juce::String((scratchDir() / "normal.wav").string()));
  tonelink::audiofile::writeNormalWav(juce::File(juce::String(source.string())), dest, rate);
  return 0;
}
