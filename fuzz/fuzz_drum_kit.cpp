// The drum kit loader on an arbitrary "sounds.json" and arbitrary WAV bytes,
// then a few blocks with every note struck. Input: JSON length (2 bytes,
// little-endian), the JSON, then the bytes of the kit folder's "Kick.wav".
#include "drum/RKDrumTools.h"
#include "fuzz/FuzzSupport.h"

using namespace tonelink::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const Bytes json = in.take(in.u16());
  const Bytes wav = in.rest();
  const auto folder = scratchDir() / "kit";
  std::filesystem::create_directories(folder);
  writeScratch("kit/sounds.json", json.data(), json.size());
  writeScratch("kit/Kick.wav", wav.data(), wav.size());

  RKDrumSource source;
  source.player->onMidiMessage = nullptr;
  const juce::String dir(folder.string());
  source.setUsingSoundsJson(dir);
  source.setUsingSampledSound(dir);
  juce::AudioBuffer<float> buffer(2, 512);
  juce::MidiBuffer notes;
  for (int note = 0; note < 128; ++note) notes.addEvent(juce::MidiMessage::noteOn(1, note, uint8_t(100)), note * 3);
  for (int block = 0; block < 4; ++block) {
    source.synth.renderNextBlock(buffer, notes, 0, buffer.getNumSamples());
    notes.clear();
  }
  return 0;
}
