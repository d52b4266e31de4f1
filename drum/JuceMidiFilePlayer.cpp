// Pattern playback: ticks counted in samples, events played when their tick
// comes up, optional looping, tempo changes in place and velocity scaling.
#include <cmath>
#include <limits>

#include "drum/RKDrumTools.h"

namespace {

bool isNote(const juce::MidiMessage& m) { return m.isNoteOnOrOff(); }

// o * percent / 100 rounded half to even, in integers so that halves are exact ties.
int scaledVelocity(int original, int percent) {
  const int product = original * percent;
  int q = product / 100;
  const int r = product % 100;
  if (r > 50 || (r == 50 && (q % 2) != 0)) ++q;
  return juce::jlimit(0, 127, q);
}

// MidiFile hands out tracks as const only; the playing copy is ours to edit.
juce::MidiMessageSequence* editableTrack(juce::MidiFile& file, int index) {
  return const_cast<juce::MidiMessageSequence*>(file.getTrack(index));
}

}  // namespace

void JuceMidiFilePlayer::stop() {
  if (onAllNotesOff) onAllNotesOff();
  if (loaded) {
    if (!playing) {
      sampleCounter = 0;
      currentTick = 0;
      rewindIndexes();
    }
    playing = false;
  } else if (onStopped) {
    onStopped();
  }
}

void JuceMidiFilePlayer::setMidiFileObject(const juce::MidiFile& file) {
  stop();
  midiFile = file;
  sourceFile = file;
  loaded = true;
  currentTick = 0;
  sampleCounter = 0;
  computeLength();
  takeTimeFormat();
  rewindIndexes();
  recomputeTickLength();
  sampleCounter = 0;
  // A scale chosen earlier applies to the new pattern too, so getVelocity
  // never reports a scale the pattern is not playing at.
  if (velocity != 100) rescale();
  if (onFileLoaded) onFileLoaded();
}

bool JuceMidiFilePlayer::readPatternFile(const juce::String& path, juce::MidiFile& file) {
  const juce::String local = path.upToFirstOccurrenceOf("?", false, false);
  if (!juce::File::isAbsolutePath(local)) return false;
  const juce::File source(local);
  if (!source.existsAsFile()) return false;
  juce::FileInputStream in(source);
  if (!in.openedOk()) return false;
  juce::MidiFile read;
  int format = -1;
  if (!read.readFrom(in, true, &format)) return false;
  // Format 2 holds independent sequences, not one pattern; SMPTE (negative)
  // or zero time formats have no ticks per quarter note to count in.
  if (format != 0 && format != 1) return false;
  if (read.getTimeFormat() <= 0) return false;
  file = std::move(read);
  return true;
}

bool JuceMidiFilePlayer::loadMidiFile(const juce::String& path) {
  stop();
  juce::MidiFile file;
  if (!readPatternFile(path, file)) return false;
  setMidiFileObject(file);
  return true;
}

void JuceMidiFilePlayer::start(double newSampleRate) {
  if (newSampleRate > 0.0 && std::isfinite(newSampleRate)) sampleRate = newSampleRate;
  takeTimeFormat();
  recomputeTickLength();
  sampleCounter = 0;
  currentTick = 0;
  rewindIndexes();
  if (loaded)
    playing = true;
  else if (onStopped)
    onStopped();
}

void JuceMidiFilePlayer::setBpm(double newBpm) {
  if (!(newBpm > 0.0) || !std::isfinite(newBpm)) return;
  bpm = newBpm;
  takeTimeFormat();
  recomputeTickLength();
  sampleCounter = 0;
}

void JuceMidiFilePlayer::setVelocity(int v) {
  if (v < 0 || v > 99) return;
  velocity = v;
  rescale();
}

void JuceMidiFilePlayer::process(juce::MidiBuffer& midi, int startSample, int numSamples) {
  int s = 0;
  while (s < numSamples && playing) {
    // Samples until the counter reaches samplesPerTick; a tick every sample
    // when a tick is shorter than one sample.
    const int toTick = std::max(1, samplesPerTick - sampleCounter);
    if (toTick > numSamples - s) {
      sampleCounter += numSamples - s;
      return;
    }
    s += toTick - 1;
    sampleCounter = 0;
    playTick(midi, startSample + s);
    ++s;
  }
}

void JuceMidiFilePlayer::playTick(juce::MidiBuffer& midi, int samplePosition) {
  const double tick = static_cast<double>(currentTick);
  for (int t = 0; t < midiFile.getNumTracks(); ++t) {
    const juce::MidiMessageSequence& track = *midiFile.getTrack(t);
    const int count = track.getNumEvents();
    int i = nextEventIndex[t];
    for (; i < count; ++i) {
      const juce::MidiMessage& m = track.getEventPointer(i)->message;
      const double stamp = m.getTimeStamp();
      if (stamp > tick) break;
      if (stamp == tick) {
        midi.addEvent(m, samplePosition);
        if (onMidiMessage) onMidiMessage(m.getRawData(), m.getRawDataSize());
      }
    }
    // Also past the track's end, so later ticks walk nothing.
    while (nextEventIndex.size() <= t) nextEventIndex.add(0);
    nextEventIndex.set(t, i);
  }

  ++currentTick;
  if (currentTick < lengthInTicks) return;
  playing = false;
  if (onAllNotesOff) onAllNotesOff();
  if (onStopped) onStopped();
  if (!loop) return;
  currentTick = 0;
  sampleCounter = 0;
  computeLength();
  takeTimeFormat();
  rewindIndexes();
  // A pattern with nothing after tick 0 would restart on every tick.
  if (loaded && lengthInTicks > 0)
    playing = true;
  else if (onStopped)
    onStopped();
}

void JuceMidiFilePlayer::takeTimeFormat() {
  // SMPTE (negative) and zero formats count no ticks per quarter note; the
  // last usable value stays (such a file is never read from disk, and the
  // empty pattern that stopping installs has no events to time).
  const int format = midiFile.getTimeFormat();
  if (format > 0) ticksPerQuarterNote = format;
}

void JuceMidiFilePlayer::recomputeTickLength() {
  secondsPerTick = 60.0 / bpm / ticksPerQuarterNote;
  // One division, so a whole number of samples per tick is not truncated one short.
  const double samples = 60.0 * sampleRate / (bpm * ticksPerQuarterNote);
  samplesPerTick = samples >= static_cast<double>(std::numeric_limits<int>::max())
                       ? std::numeric_limits<int>::max()
                       : static_cast<int>(std::max(0.0, samples));
}

void JuceMidiFilePlayer::rewindIndexes() {
  nextEventIndex.clearQuick();
  nextEventIndex.insertMultiple(0, 0, midiFile.getNumTracks());
}

void JuceMidiFilePlayer::computeLength() {
  double last = 0.0;
  for (int t = 0; t < midiFile.getNumTracks(); ++t) {
    const juce::MidiMessageSequence& track = *midiFile.getTrack(t);
    if (track.getNumEvents() == 0) continue;
    const double stamp = track.getEventPointer(track.getNumEvents() - 1)->message.getTimeStamp();
    if (std::isfinite(stamp) && stamp > last) last = stamp;
  }
  lengthInTicks = static_cast<int64_t>(std::min(last, 9.0e15));
}

void JuceMidiFilePlayer::rescale() {
  const int tracks = std::min(sourceFile.getNumTracks(), midiFile.getNumTracks());
  for (int t = 0; t < tracks; ++t) {
    const juce::MidiMessageSequence& source = *sourceFile.getTrack(t);
    juce::MidiMessageSequence& playingTrack = *editableTrack(midiFile, t);
    const int count = std::min(source.getNumEvents(), playingTrack.getNumEvents());
    for (int j = std::max(0, nextEventIndex[t]); j < count; ++j) {
      const juce::MidiMessage& o = source.getEventPointer(j)->message;
      juce::MidiMessage& p = playingTrack.getEventPointer(j)->message;
      if (!isNote(p) || p.getRawDataSize() < 3) continue;
      const int original = isNote(o) ? o.getRawData()[2] : 0;
      uint8_t bytes[3] = {p.getRawData()[0], p.getRawData()[1], static_cast<uint8_t>(scaledVelocity(original, velocity))};
      p = juce::MidiMessage(bytes, 3, p.getTimeStamp());
    }
  }
}
