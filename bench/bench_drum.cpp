// The drum source's audio callback: the pattern walk alone, whose cost per
// block must not grow with the pattern's length (only the events from each
// track's position on are looked at), and a whole block with four voices
// sounding, against the 11.6 ms a 512-sample block lasts at 44100 Hz.
#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

#include "drum/RKDrumTools.h"

namespace {

constexpr int kBlock = 512;

// tracks x eventsPerTrack notes, one every 30 ticks, offset per track.
juce::MidiFile densePattern(int tracks, int eventsPerTrack) {
  juce::MidiFile file;
  file.setTicksPerQuarterNote(480);
  for (int t = 0; t < tracks; ++t) {
    juce::MidiMessageSequence seq;
    for (int i = 0; i < eventsPerTrack; ++i)
      seq.addEvent(juce::MidiMessage::noteOn(10, 36 + t, static_cast<juce::uint8>(100)), i * 30 + t);
    file.addTrack(seq);
  }
  return file;
}

void BM_PatternWalkPerBlock(benchmark::State& state) {
  JuceMidiFilePlayer player;
  player.setMidiFileObject(densePattern(8, static_cast<int>(state.range(0))));
  player.loop = true;
  player.start(44100.0);
  juce::MidiBuffer midi;
  for (auto _ : state) {
    midi.clear();
    player.process(midi, 0, kBlock);
    benchmark::DoNotOptimize(midi.getNumEvents());
  }
}

// A kit of one decaying 0.5 s sound on notes 36..39 (a folder in the temp dir).
juce::File kitFolder() {
  static const juce::File folder = [] {
    const juce::File f = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("tonelink-bench-kit");
    f.createDirectory();
    const juce::File wavFile = f.getChildFile("hit.wav");
    wavFile.deleteFile();
    juce::WavAudioFormat wav;
    auto* stream = new juce::FileOutputStream(wavFile);
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream, 44100.0, 1, 24, {}, 0));
    juce::AudioBuffer<float> b(1, 22050);
    for (int i = 0; i < b.getNumSamples(); ++i)
      b.setSample(0, i, static_cast<float>(0.5 * std::sin(0.07 * i) * std::exp(-i / 5000.0)));
    writer->writeFromAudioSampleBuffer(b, 0, b.getNumSamples());
    f.getChildFile("sounds.json")
        .replaceWithText(R"({"wavs": [{"wavName": "hit.wav", "note": 36}, {"wavName": "hit.wav", "note": 37},)"
                         R"( {"wavName": "hit.wav", "note": 38}, {"wavName": "hit.wav", "note": 39}]})");
    return f;
  }();
  return folder;
}

void BM_DrumSourceBlock(benchmark::State& state) {
  RKDrumSource source;
  source.setUsingSoundsJson(kitFolder().getFullPathName());
  source.player->onMidiMessage = nullptr;
  source.player->setMidiFileObject(densePattern(4, 1000));
  source.player->loop = true;
  source.prepareToPlay(kBlock, 44100.0);
  juce::AudioBuffer<float> buffer(2, kBlock);
  for (auto _ : state) {
    source.getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, 0, kBlock));
    benchmark::DoNotOptimize(buffer.getReadPointer(0)[0]);
  }
  state.counters["x_realtime"] =
      benchmark::Counter(kBlock / 44100.0, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_PatternWalkPerBlock)->Arg(100)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_DrumSourceBlock);
BENCHMARK_MAIN();
