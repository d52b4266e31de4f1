// The drum machine: a sampled kit (RKDrumSource's loaders), the pattern player
// that steps a Standard MIDI File tick by tick (JuceMidiFilePlayer), and the
// process-wide drum device that plays the source on the default audio output.
//
// Rendering is plain state: prepareToPlay and getNextAudioBlock drive it, so
// it runs the same offline (tests, the command-line render) as on a device.
//
// Threads: on a device the audio thread renders under RKDrumDevice's render
// lock (held by its source player around every callback); every change the
// host makes to the player goes through an RKDrumDevice method that takes the
// same lock. The kit loaders need no lock of ours: the synthesiser's own lock
// serialises adding sounds with rendering.
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <functional>
#include <memory>

//==============================================================================
/// Steps a pattern's events tick by tick, counting samples. The tempo is the
/// host's (default 120 bpm); the file gives only events and ticks per quarter.
/// Not thread-safe on its own: callers serialise (see RKDrumDevice).
class JuceMidiFilePlayer {
 public:
  bool loop = false;          ///< restart at the end of the pattern
  juce::MidiFile midiFile;    ///< the playing copy (velocities may be scaled)
  juce::MidiFile sourceFile;  ///< unchanged copy: the unscaled velocities
  bool playing = false;
  bool loaded = false;  ///< a file object has been set (also an empty one)
  int ticksPerQuarterNote = 480;

  std::function<void(const uint8_t* data, int size)> onMidiMessage;  ///< every event played
  std::function<void()> onAllNotesOff;  ///< playback stops or a new file is set
  std::function<void()> onFileLoaded;   ///< after a file object has been set
  std::function<void()> onStopped;      ///< end of pattern; stop or start with no file

  juce::Array<int> nextEventIndex;  ///< per track, first event not yet passed (missing = 0)
  double secondsPerTick = 60.0 / 120.0 / 480.0;
  int64_t currentTick = 0;
  int64_t lengthInTicks = 1;
  int sampleCounter = 0;  ///< samples counted in the current tick
  int samplesPerTick = 0;
  double sampleRate = 44100.0;
  double bpm = 120.0;
  int velocity = 100;  ///< velocity scale in percent

  /// The stop step: notes off; when loaded, a first stop pauses in place and
  /// a stop while already stopped rewinds; when not loaded, onStopped.
  void stop();

  /// Installs a pattern (stopped, at tick 0). The current velocity scale
  /// applies to it. A file in SMPTE time leaves the tick length as it was.
  void setMidiFileObject(const juce::MidiFile& file);

  /// Stop step, then reads path (absolute; anything from the first "?" is
  /// dropped) as a Standard MIDI File of format 0 or 1 in ticks per quarter
  /// note and installs it. Returns whether it did; otherwise the previous
  /// pattern stays installed (stopped).
  bool loadMidiFile(const juce::String& path);

  /// Reads a pattern file as loadMidiFile accepts it into file; false, with
  /// file left as it was, when it is missing, unreadable, of format 2 or
  /// timed in SMPTE frames.
  static bool readPatternFile(const juce::String& path, juce::MidiFile& file);

  /// Restarts from tick 0 at sampleRate (kept when not positive); plays when loaded.
  void start(double newSampleRate);

  /// New tempo; the position is kept. Values of 0 or below are ignored.
  void setBpm(double newBpm);

  /// Scales the velocities of the events not yet passed to v percent of the
  /// file's (0..99; other values are ignored, so 100 is never accepted).
  void setVelocity(int v);

  /// Advances numSamples samples; events due are added to midi at
  /// startSample + the sample where their tick falls.
  void process(juce::MidiBuffer& midi, int startSample, int numSamples);

 private:
  void takeTimeFormat();
  void recomputeTickLength();
  void rewindIndexes();
  void computeLength();
  void rescale();
  void playTick(juce::MidiBuffer& midi, int samplePosition);
};

//==============================================================================
/// The audio source the drum device plays: a four-voice sampler and the
/// pattern player feeding it.
class RKDrumSource : public juce::AudioSource {
 public:
  /// Makes the player; its handlers print "processMidi" for each event and
  /// send the sampler's notes into release when playback stops.
  RKDrumSource();
  ~RKDrumSource() override;

  void prepareToPlay(int samplesPerBlockExpected, double sampleRate) override;
  void releaseResources() override;
  void getNextAudioBlock(const juce::AudioSourceChannelInfo& info) override;

  /// Stop step, then an empty pattern: starting plays nothing until a new file.
  void stopPlay();

  /// Loads the thirteen-file built-in kit from folder. Files that are missing
  /// or not usable WAV files are skipped (named in skipped when given).
  /// Returns the number of sounds loaded.
  int setUsingSampledSound(juce::String folder, juce::StringArray* skipped = nullptr);

  /// Loads the kit folder/"sounds.json" describes. Without a readable JSON
  /// object holding a "wavs" array no sound loads; elements that are not
  /// objects, lack a "wavName" text, have no usable "note" (0..127, integer
  /// or digits) or name a missing or unusable file are skipped.
  int setUsingSoundsJson(juce::String folder, juce::StringArray* skipped = nullptr);

  /// Owned stream on folder's child fileName (UTF-8); null when it cannot be opened.
  static std::unique_ptr<juce::InputStream> createAssetInputStream(juce::String folder, const char* fileName);

  juce::Synthesiser synth;
  std::unique_ptr<JuceMidiFilePlayer> player;

 private:
  void setUpVoices();
  bool addSound(const juce::String& folder, const juce::String& fileName, const juce::String& name, int note);

  juce::MidiBuffer blockEvents;  ///< the events of the block being rendered
};

//==============================================================================
/// AudioSourcePlayer whose every device callback runs under renderLock, the
/// lock host-side changes to the drum source take.
class RKDrumSourcePlayer : public juce::AudioSourcePlayer {
 public:
  void audioDeviceIOCallbackWithContext(const float* const* inputChannelData, int numInputChannels,
                                        float* const* outputChannelData, int numOutputChannels, int numSamples,
                                        const juce::AudioIODeviceCallbackContext& context) override;
  void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
  void audioDeviceStopped() override;

  juce::CriticalSection renderLock;
};

//==============================================================================
/// The drum machine on the system's default output (no inputs, two outputs).
/// Without an output device it stays silent and behaves otherwise the same.
class RKDrumDevice {
 public:
  /// Opens the default device of the platform's device types, or of
  /// outputType alone when one is given (tests use a fake output).
  explicit RKDrumDevice(std::unique_ptr<juce::AudioIODeviceType> outputType = nullptr);
  ~RKDrumDevice();

  /// Loads a pattern file (see JuceMidiFilePlayer::loadMidiFile); whether it was read.
  bool openMidiFilePath(const juce::String& path);

  /// loop from the low-order byte (loops when it is 1), then restart from
  /// tick 0 at the open device's rate.
  void play(int loopFlag);

  /// Stops and unloads the pattern (pause and stop alike).
  void stop();

  void setBpm(int newBpm);
  void setVelocity(int newVelocity);
  int getVelocity() const;

  /// Whether an output device is open.
  bool hasOutput() const;

  juce::AudioDeviceManager deviceManager;
  RKDrumSourcePlayer audioSourcePlayer;
  RKDrumSource drumSource;

  /// Why no output device is open ("" when one is).
  juce::String outputError;
};

/// The one drum device; null until an init export succeeds, never destroyed.
extern RKDrumDevice* drumdevice;
