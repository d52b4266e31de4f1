// tonelink drum render|play: a drum pattern through the library's drum
// source, rendered offline into a WAV file or played on the default output.
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "bridge/RKAtomicFile.h"
#include "cli/CliCommands.h"
#include "drum/RKDrumTools.h"

namespace tonelink::cli {
namespace {

// Plays a drum pattern with a kit of sounds, either offline into a WAV file or live on the default
// audio output. Both ways load the kit and the pattern, set tempo and velocity, and count passes
// in the player's onStopped callback, which switches looping off at the last one. Rendering pulls
// blocks itself on the calling thread until the player stops, then lets the voices fade. Live
// playback leaves the pulling to the audio device, so its counters are atomic, the player is
// touched under the render lock, and the calling thread just polls for the end.
constexpr double kRenderRate = 44100.0;
constexpr int kBlock = 512;
// An hour of stereo 24-bit sound at 44100 Hz is 3600 * 44100 * 6 = 952,560,000 bytes of samples,
// well within the 4 GB that a WAV header's 32-bit sizes can describe.
constexpr double kMaxRenderSeconds = 3600.0;
constexpr double kMaxTailSeconds = 10.0;

struct DrumOptions {
  std::string pattern, kit, out;
  bool json = false;
  int bpm = 120;
  int velocity = 100;  // 100: the file's own velocities
  int loops = 1;
};

// Decodes explicitly because juce::String's plain char constructor expects ASCII and would garble
// a path with accented letters.
juce::String text(const std::string& utf8Path) { return juce::String::fromUTF8(utf8Path.c_str()); }

// Loads the kit into source; false (reported) when no sound loads.
bool loadKit(RKDrumSource& source, const DrumOptions& o) {
  // Skipped sounds are reported one by one but are not fatal; a kit with at least one loaded sound
  // is accepted.
  juce::StringArray skipped;
  const juce::String folder = text(absoluteUtf8(o.kit));
  const int loaded = o.json ? source.setUsingSoundsJson(folder, &skipped) : source.setUsingSampledSound(folder, &skipped);
  for (const juce::String& s : skipped) std::fprintf(stderr, "tonelink: kit: skipped %s\n", s.toRawUTF8());
  if (loaded > 0) {
    say("kit: %d sound%s from %s\n", loaded, loaded == 1 ? "" : "s", o.kit.c_str());
    return true;
  }
  fail("no sound loaded from kit '" + o.kit + "'" +
       (o.json ? " (its sounds.json lists none that load)" : " (it needs the built-in file names, or --json)"));
  return false;
}

std::string patternError(const DrumOptions& o) {
  return "'" + o.pattern + "' is not a Standard MIDI File of format 0 or 1 timed in ticks per quarter note";
}

double passSeconds(const JuceMidiFilePlayer& p) {
  return static_cast<double>(p.lengthInTicks) * std::max(1, p.samplesPerTick) / p.sampleRate;
}

bool anyVoiceActive(juce::Synthesiser& synth) {
  for (int i = 0; i < synth.getNumVoices(); ++i)
    if (synth.getVoice(i)->isVoiceActive()) return true;
  return false;
}

// A 24-bit stereo WAV writer on a temporary file beside path, which replaces
// path only when everything was written (tonelink::bridge::AtomicFile).
std::unique_ptr<juce::AudioFormatWriter> openWav(tonelink::bridge::AtomicFile& file) {
  // The local pointer holds the stream until a writer exists. If none can be made, the stream is
  // disposed of on return and the caller gets null.
  auto stream = file.borrowedStream();
  if (stream == nullptr) return nullptr;
  juce::WavAudioFormat wav;
  std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), kRenderRate, 2, 24, {}, 0));
  if (writer != nullptr) stream.release();  // the writer owns it now
  return writer;
}

int runRenderPattern(const DrumOptions& o) {
  RKDrumSource source;
  if (!loadKit(source, o)) return 1;
  JuceMidiFilePlayer& player = *source.player;
  if (!player.loadMidiFile(text(absoluteUtf8(o.pattern)))) return fail(patternError(o));
  player.setBpm(o.bpm);
  if (o.velocity < 100) player.setVelocity(o.velocity);

  // Plain integers are enough here, because the callbacks run inside getNextAudioBlock on this
  // same thread.
  int passes = 0, events = 0;
  player.onMidiMessage = [&events](const uint8_t*, int) { ++events; };
  // With three loops, the first two calls leave looping on and the third turns it off, so the
  // player stops and the render loop below ends.
  player.onStopped = [&] {
    if (++passes >= o.loops) player.loop = false;
  };
  player.loop = o.loops > 1;
  source.prepareToPlay(kBlock, kRenderRate);
  // Checked before the output is opened, so a refused render leaves the target file alone.
  const double seconds = passSeconds(player) * o.loops;
  if (seconds > kMaxRenderSeconds)
    return fail("the render would last " + std::to_string(static_cast<long long>(seconds)) + " s; the limit is one hour");

  tonelink::bridge::AtomicFile file{juce::File(text(absoluteUtf8(o.out)))};
  // Declared after file so that on an early return the writer is destroyed first, while the file
  // behind its stream still exists.
  std::unique_ptr<juce::AudioFormatWriter> writer = openWav(file);
  if (writer == nullptr) return fail(file.failure().isNotEmpty() ? file.failure().toStdString() : "cannot write '" + o.out + "'");
  juce::AudioBuffer<float> block(2, kBlock);
  float peak = 0.0f;
  juce::int64 frames = 0;
  bool written = true;
  // Renders, measures and writes one block. After a failed write, written stays false and the
  // short circuit skips further writes, though rendering goes on to the end.
  auto renderBlock = [&] {
    source.getNextAudioBlock(juce::AudioSourceChannelInfo(&block, 0, kBlock));
    peak = std::max(peak, block.getMagnitude(0, kBlock));
    written = written && writer->writeFromAudioSampleBuffer(block, 0, kBlock);
    frames += kBlock;
  };
  while (player.playing) renderBlock();
  // Let the last notes ring out through their release.
  source.synth.allNotesOff(0, true);
  // Stops when the voices fall silent or at the cap. The cap is 441,000 frames, so at most 862
  // blocks (441,344 frames) are added, and a sound that never decays cannot keep the loop going.
  for (int i = 0; anyVoiceActive(source.synth) && i * kBlock < kMaxTailSeconds * kRenderRate; ++i) renderBlock();
  // Has to come before commit, so that the file moved into place already carries its final sizes.
  writer.reset();  // completes the header
  if (!file.commit() || !written)
    return fail(file.failure().isNotEmpty() ? file.failure().toStdString() : "cannot write '" + o.out + "'");

  // The time includes the tail and is rounded up to whole blocks. A silent render shows a peak of
  // -100 dBFS, the floor of gainToDecibels.
  say("rendered %d pass%s of %s (%lld ticks, %d per quarter note, %d bpm): %d events, %.2f s, peak %.1f dBFS\n",
              passes, passes == 1 ? "" : "es", o.pattern.c_str(), static_cast<long long>(player.lengthInTicks),
              player.ticksPerQuarterNote, o.bpm, events, static_cast<double>(frames) / kRenderRate,
              static_cast<double>(juce::Decibels::gainToDecibels(peak)));
  // The float mix can go above 1.0, but 24-bit integer samples cannot, so such peaks are flattened
  // in the file.
  if (peak > 1.0f) std::fprintf(stderr, "tonelink: the mix clips (peak above 0 dBFS); try --velocity\n");
  say("wrote %s\n", o.out.c_str());
  return 0;
}

int runPlayPattern(const DrumOptions& o) {
  RKDrumDevice device;
  if (!device.hasOutput())
    return fail("cannot play: " + device.outputError.toStdString() +
                "; 'tonelink drum render ... -o OUT.wav' writes the pattern to a WAV file instead");
  auto* output = device.deviceManager.getCurrentAudioDevice();
  if (!loadKit(device.drumSource, o)) return 1;
  if (!device.openMidiFilePath(text(absoluteUtf8(o.pattern)))) return fail(patternError(o));

  // Written by the callbacks on the audio thread and read here while waiting.
  std::atomic<int> passes{0}, events{0};
  {
    // Held so that the audio thread is not rendering with the player while its callbacks are
    // replaced.
    const juce::ScopedLock sl(device.audioSourcePlayer.renderLock);
    JuceMidiFilePlayer& player = *device.drumSource.player;
    player.onMidiMessage = [&events](const uint8_t*, int) { ++events; };
    player.onStopped = [&passes, &player, &o] {
      if (++passes >= o.loops) player.loop = false;
    };
  }
  device.setBpm(o.bpm);
  if (o.velocity < 100) device.setVelocity(o.velocity);
  device.play(o.loops > 1 ? 1 : 0);
  double seconds = 0.0;
  {
    // The same lock, as the audio thread is using the player by now.
    const juce::ScopedLock sl(device.audioSourcePlayer.renderLock);
    seconds = passSeconds(*device.drumSource.player) * o.loops;
  }
  say("playing %s on %s (%.2f s)\n", o.pattern.c_str(), output->getName().toRawUTF8(), seconds);
  // Flushed so the line is visible during playback, not after it.
  std::fflush(out());
  // A device that stops calling back would never complete a pass, so the wait is bounded: four
  // passes of 2 s give 8 + 5 = 13 s.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 5.0);
  while (passes < o.loops && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Returning destroys the device and cuts off the sound, so the last notes get this time to fade.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the release tail
  // Still short of the requested passes means that the deadline ended the wait.
  if (passes < o.loops) return fail("the output device stopped pulling audio before the pattern ended");
  say("played %d pass%s, %d events\n", passes.load(), passes == 1 ? "" : "es", events.load());
  return 0;
}

}  // namespace

void addDrum(CLI::App& app) {
  CLI::App* family = app.add_subcommand(
      "drum", "render a drum pattern to a WAV file (render), or play it on the default audio output (play)");
  family->require_subcommand(1);
  // Each command gets its own options object, kept alive by its callback, so values given to one
  // do not reach the other. Both share the same options except -o, which rendering requires and
  // playing lacks.
  for (const bool rendering : {true, false}) {
    auto o = std::make_shared<DrumOptions>();
    CLI::App* command =
        rendering ? addCommand(*family, "render", "render a drum pattern with a kit into a WAV file (stereo, 24-bit, 44100 Hz)",
                               [o] { return runRenderPattern(*o); })
                  : addCommand(*family, "play", "play a drum pattern with a kit on the default audio output",
                               [o] { return runPlayPattern(*o); });
    command->add_option("PATTERN.mid", o->pattern, "a Standard MIDI File (format 0 or 1)")->required();
    command->add_option("--kit", o->kit, "the kit's folder of sounds")->option_text("DIR")->required();
    command->add_flag("--json", o->json, "take the kit's sounds from its sounds.json (else the built-in file names)");
    command->add_option("--bpm", o->bpm, "beats per minute")->capture_default_str()->check(CLI::Range(1, 1000));
    command->add_option("--velocity", o->velocity, "a percentage of the file's velocities (100: unchanged)")
        ->option_text("V")
        ->check(CLI::Range(0, 100));
    // Up to 10000 passes parse, but a render must also fit the one-hour limit, which depends on
    // pattern length and tempo and is tested once the pattern is loaded.
    command->add_option("--loops", o->loops, "passes through the pattern")->capture_default_str()->check(CLI::Range(1, 10000));
    if (rendering) command->add_option("-o", o->out, "the WAV file to write")->option_text("OUT.wav")->required();
  }
}

}  // namespace tonelink::cli
