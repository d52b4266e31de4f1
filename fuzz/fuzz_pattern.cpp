// The pattern loader on arbitrary MIDI file bytes, then a few rendered
// blocks. Input: a flags byte (loop, velocity), a tempo byte, the file.
#include "drum/RKDrumTools.h"
#include "fuzz/FuzzSupport.h"

using namespace tonelink::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const uint8_t flags = in.byte(), tempo = in.byte();
  const Bytes file = in.rest();
  const auto path = writeScratch("pattern.mid", file.data(), file.size());

  RKDrumSource source;
  source.player->onMidiMessage = nullptr;
  source.player->loop = flags & 1;
  source.player->loadMidiFile(juce::String(path.string()));
  source.prepareToPlay(512, 44100.0);
  source.player->setBpm(tempo * 4);
  source.player->setVelocity(flags >> 1);
  juce::AudioBuffer<float> buffer(2, 512);
  for (int block = 0; block < 16; ++block)
    source.getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, 0, buffer.getNumSamples()));
  source.stopPlay();
  return 0;
}
