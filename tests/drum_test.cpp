// Drum machine: kit loading, pattern timing and rendering driven offline
// through prepareToPlay/getNextAudioBlock, the drum device on a fake output
// device, and the exports as a host calls them (on a machine without audio
// hardware the device opens nothing and must still behave).
//
// Fixtures are made here: kit sounds are constant-level WAV files (so a
// sound's onset and gain read straight off the output), patterns are tiny
// Standard MIDI Files written with juce::MidiFile.
#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/RKTicks.h"
#include "drum/RKDrumTools.h"
#include "tests/support/JuceMessageThread.h"
#include "tests/support/TestSupport.h"
#include "tonelink.h"

namespace fs = std::filesystem;
using tonelink::test::testHome;
using tonelink::test::utf8;

namespace {

constexpr int kSoundFrames = 441;  // 10 ms at 44100 Hz

// Goes through UTF-8 so that a path with characters beyond ASCII, such as the "kité" folder of the
// last test, reaches JUCE intact.
juce::File fileOf(const fs::path& p) { return juce::File(juce::String::fromUTF8(utf8(p).c_str())); }
juce::String textOf(const fs::path& p) { return juce::String::fromUTF8(utf8(p).c_str()); }

// channels[c] holds kSoundFrames (or frames) copies of one level; 32-bit float WAV.
void writeWav(const fs::path& path, const std::vector<float>& levels, int frames = kSoundFrames, double rate = 44100.0) {
  fs::create_directories(path.parent_path());
  // FileOutputStream continues at the end of an existing file, so a file of the same name has to
  // go first or the new WAV would be appended to it.
  const juce::File file = fileOf(path);
  file.deleteFile();
  auto out = std::make_unique<juce::FileOutputStream>(file);
  juce::WavAudioFormat wav;
  // On success the writer owns the stream and on failure it does not. That is why out gives up its
  // pointer after the null check; releasing it earlier would leak the stream when no writer is
  // made.
  std::unique_ptr<juce::AudioFormatWriter> writer(
      wav.createWriterFor(out.get(), rate, static_cast<unsigned>(levels.size()), 32, {}, 0));
  // A fatal assertion in a helper returns from the helper alone; the calling test is marked failed
  // but carries on.
  ASSERT_NE(writer, nullptr);
  out.release();
  juce::AudioBuffer<float> buffer(static_cast<int>(levels.size()), frames);
  for (int c = 0; c < buffer.getNumChannels(); ++c)
    juce::FloatVectorOperations::fill(buffer.getWritePointer(c), levels[static_cast<std::size_t>(c)], frames);
  ASSERT_TRUE(writer->writeFromAudioSampleBuffer(buffer, 0, frames));
}

void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are on disk when the
  // function returns. Opening it this way also truncates an older file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
}

void writeText(const fs::path& path, const std::string& text) {
  writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A PCM WAV whose header says what the test wants, followed by payload bytes of data.
std::vector<uint8_t> rawWav(uint32_t rate, uint16_t channels, uint16_t bits, uint32_t dataSizeField, std::size_t payload) {
  std::vector<uint8_t> v;
  // Appends the low n bytes of x, least significant first, as RIFF fields need: le(44100, 4) adds
  // 44 AC 00 00.
  auto le = [&v](uint32_t x, int n) {
    for (int k = 0; k < n; ++k) v.push_back(static_cast<uint8_t>(x >> (8 * k)));
  };
  // Bytes in one frame over all channels: 1500 channels of 32 bits give 1500 * 32 / 8 = 6000.
  const uint32_t frameBytes = channels * bits / 8u;
  v.insert(v.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size tells the truth: 36 header bytes after this field plus the real payload. The
  // data chunk's size further down comes from the caller and may be a lie.
  le(static_cast<uint32_t>(36 + payload), 4);
  v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  // The byte rate is 32-bit unsigned arithmetic, so with an absurd rate it wraps around, which is
  // well defined.
  le(16, 4), le(1, 2), le(channels, 2), le(rate, 4), le(rate * frameBytes, 4), le(frameBytes, 2), le(bits, 2);
  v.insert(v.end(), {'d', 'a', 't', 'a'});
  le(dataSizeField, 4);
  // The payload bytes run from 0x60 to 0x66 and are never zero, so a file that was loaded against
  // expectation would be heard in the output.
  for (std::size_t i = 0; i < payload; ++i) v.push_back(static_cast<uint8_t>(0x60 + (i % 7)));
  return v;
}

struct KitRow {
  const char* file;
  int note;
};
// The order matters: tests expect getSound(i) to be the sound of row i, and a missing file to move
// the later ones up by one. The row also sets the level, from 0.04 for the first to 0.52 for the
// thirteenth.
const KitRow kKit[] = {{"909 Kick.wav", 35},  {"Kick.wav", 36},       {"Rim.wav", 37},        {"909 Snare.wav", 38},
                       {"Clap.wav", 39},      {"Snare.wav", 40},      {"HH Closed.wav", 42},  {"909 HH Open.wav", 44},
                       {"HH Open.wav", 46},   {"Ride.wav", 51},       {"Tambourine.wav", 54}, {"Cowbell.wav", 56},
                       {"Cabasa.wav", 69}};

// Each built-in sound at its own level, so the output tells which one played.
float levelOfRow(std::size_t row) { return 0.04f * static_cast<float>(row + 1); }
// Returns 0 for a note that no row has, which is also the output expected for it: silence.
float levelOfNote(int note) {
  for (std::size_t i = 0; i < std::size(kKit); ++i)
    if (kKit[i].note == note) return levelOfRow(i);
  return 0.0f;
}

// With silent set the files keep their names and length but hold zeros, for the test that may play
// through real speakers.
void writeBuiltInKit(const fs::path& folder, bool silent = false) {
  for (std::size_t i = 0; i < std::size(kKit); ++i) writeWav(folder / kKit[i].file, {silent ? 0.0f : levelOfRow(i)});
}

const fs::path& builtInKit() {
  // The static local makes the files once per process, on first use; later tests share the folder
  // and must not change it.
  static const fs::path folder = [] {
    const fs::path f = testHome() / "kit";
    writeBuiltInKit(f);
    return f;
  }();
  return folder;
}

struct Note {
  int tick, note, velocity;
};

// One track of note-ons (channel 10) and an end-of-track event at endTick.
juce::MidiFile pattern(const std::vector<Note>& notes, int endTick, int ticksPerQuarter = 480) {
  // Sorting orders the events by time, so callers may list notes in any order. The end-of-track
  // event sets the pattern's length apart from its last note: notes at 0 and 240 with endTick 480
  // give 480 ticks.
  juce::MidiMessageSequence track;
  for (const Note& n : notes)
    track.addEvent(juce::MidiMessage::noteOn(10, n.note, static_cast<juce::uint8>(n.velocity)), n.tick);
  track.addEvent(juce::MidiMessage::endOfTrack(), endTick);
  track.sort();
  juce::MidiFile file;
  file.setTicksPerQuarterNote(ticksPerQuarter);
  file.addTrack(track);
  return file;
}

void writePattern(const fs::path& path, const juce::MidiFile& file, int format = 1) {
  fs::create_directories(path.parent_path());
  const juce::File f = fileOf(path);
  // Removed first for the same reason as in writeWav: an output stream on an existing file
  // appends.
  f.deleteFile();
  juce::FileOutputStream out(f);
  ASSERT_TRUE(out.openedOk());
  ASSERT_TRUE(file.writeTo(out, format));
}

struct Played {
  int64_t sample;  // first sample of the block it was played in (exact with one-sample blocks)
  int64_t tick;
  int status, note, velocity;
};

// Runs a drum source block by block as an audio device would, logging every
// event the player hands over and keeping both output channels.
class Renderer {
 public:
  // Takes over the player's two callbacks, and both capture this. The renderer must therefore stay
  // where it is while the source renders, and a second renderer on the same source would replace
  // the first one's log.
  explicit Renderer(RKDrumSource& source) : source_(source) {
    source_.player->onMidiMessage = [this](const uint8_t* data, int size) {
      // run() advances position after each block, so an event is logged with its block's first
      // sample. Data bytes that a short message lacks are logged as -1.
      played.push_back({position, source_.player->currentTick, data[0], size > 1 ? data[1] : -1, size > 2 ? data[2] : -1});
    };
    source_.player->onStopped = [this] { ++stops; };
  }

  void run(int samples, int block) {
    juce::AudioBuffer<float> buffer(2, block);
    while (samples > 0) {
      // The last block is cut to what is left: 1000 samples in blocks of 512 are rendered as 512
      // and then 488.
      const int n = std::min(block, samples);
      // The arguments ask for neither keeping nor clearing the content and for reusing the memory,
      // so the previous block's audio is still there for the next line to amplify.
      buffer.setSize(2, n, false, false, true);
      buffer.applyGain(1234.0f);  // stale content must be cleared by the source
      source_.getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, 0, n));
      left.insert(left.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + n);
      right.insert(right.end(), buffer.getReadPointer(1), buffer.getReadPointer(1) + n);
      position += n;
      samples -= n;
    }
  }

  // Masks off the channel, so note-ons of any channel count, including those whose velocity was
  // scaled down to 0.
  std::vector<int> notesPlayed() const {
    std::vector<int> v;
    for (const Played& p : played)
      if ((p.status & 0xf0) == 0x90) v.push_back(p.note);
    return v;
  }

  std::vector<Played> played;
  std::vector<float> left, right;
  int64_t position = 0;
  int stops = 0;

 private:
  RKDrumSource& source_;
};

// Gives the index counted from the start of v, not from the offset, or -1 when the rest is silent.
// The comparison with zero is exact, which suits constant-level sounds.
int firstNonZero(const std::vector<float>& v, std::size_t from = 0) {
  for (std::size_t i = from; i < v.size(); ++i)
    if (v[i] != 0.0f) return static_cast<int>(i);
  return -1;
}

// A source with the built-in kit, prepared at 44100 Hz.
class DrumSource : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with half a
    // kit.
    ASSERT_EQ(source.setUsingSampledSound(textOf(builtInKit())), 13);
    source.prepareToPlay(512, 44100.0);
  }
  // Loads the pattern, then lets prepareToPlay start it from the beginning. The stop counter is
  // reset last, so a test counts just the stops that happen while it renders.
  void play(const juce::MidiFile& file, bool loop = false) {
    source.player->setMidiFileObject(file);
    source.player->loop = loop;
    source.prepareToPlay(512, 44100.0);
    out.stops = 0;
  }
  // Must be declared before out, whose constructor uses it; members are constructed in order of
  // declaration.
  RKDrumSource source;
  Renderer out{source};
};

}  // namespace

//==============================================================================
// Kit loading

TEST_F(DrumSource, BuiltInKitPlaysEachFileOnItsNoteAndNothingOnOtherNotes) {
  EXPECT_EQ(source.synth.getNumVoices(), 4);
  for (std::size_t i = 0; i < std::size(kKit); ++i) {
    // The synth keeps its reference to the sound, so the raw pointer stays valid after the
    // temporary smart pointer is gone.
    const auto* sound = dynamic_cast<juce::SamplerSound*>(source.synth.getSound(static_cast<int>(i)).get());
    ASSERT_NE(sound, nullptr);
    // Built-in sounds are named after the file without its four-character extension: "Kick.wav"
    // becomes "Kick". Sounds from a sounds.json keep the extension.
    EXPECT_EQ(sound->getName(), juce::String(kKit[i].file).dropLastCharacters(4));
  }
  for (int note : {35, 36, 37, 38, 39, 40, 41, 42, 44, 46, 51, 54, 56, 69}) {
    SCOPED_TRACE(note);
    // A new source for each note, so no sound from the note before can reach the output being
    // measured.
    RKDrumSource fresh;
    fresh.setUsingSampledSound(textOf(builtInKit()));
    Renderer r(fresh);
    // Velocity 127 gives full gain, so the output equals the level stored in the file.
    fresh.player->setMidiFileObject(pattern({{0, note, 127}}, 480));
    fresh.prepareToPlay(512, 44100.0);
    r.run(1024, 512);
    const float expected = levelOfNote(note);  // 0 for note 41, which no file uses
    // The sound starts at sample 44 and lasts 441 frames, so sample 100 is well inside it.
    EXPECT_FLOAT_EQ(r.left[100], expected);
    EXPECT_FLOAT_EQ(r.right[100], expected);
  }
}

// Three of the thirteen files can be played: Kick, Snare and Cabasa. The other ten are reported,
// whether they are absent or present but unusable.
TEST(DrumKit, MissingAndUnusableFilesAreSkippedAndTheRestLoad) {
  const fs::path kit = testHome() / "partial kit";
  writeWav(kit / "Kick.wav", {0.5f});
  writeWav(kit / "Snare.wav", {0.25f});
  writeBytes(kit / "Rim.wav", tonelink::test::noiseBytes(3000, 7));          // not a WAV file
  writeWav(kit / "Clap.wav", {0.5f}, 0);                                     // no frames: nothing to play
  writeBytes(kit / "Ride.wav", rawWav(0xffffffffu, 1, 16, 200, 200));        // absurd sample rate
  fs::create_directories(kit / "Cowbell.wav");                               // a folder, not a file
  writeBytes(kit / "Cabasa.wav", rawWav(1000000, 1, 8, 0xfffffff0u, 100));   // claims 4 GB of data

  RKDrumSource source;
  juce::StringArray skipped;
  EXPECT_EQ(source.setUsingSampledSound(textOf(kit), &skipped), 3);
  EXPECT_EQ(skipped.size(), 10);
  for (const char* f : {"Rim.wav", "Clap.wav", "Ride.wav", "Cowbell.wav", "909 Kick.wav"})
    EXPECT_TRUE(skipped.contains(f)) << f;
  // The lying header keeps only the frames the file holds.
  const auto* cabasa = dynamic_cast<juce::SamplerSound*>(source.synth.getSound(2).get());
  ASSERT_NE(cabasa, nullptr);
  EXPECT_EQ(cabasa->getName(), "Cabasa");
  // 100 bytes of 8-bit mono are 100 frames. The bound of 200 leaves room for a little padding but
  // is far below the size claimed in the header.
  EXPECT_LE(cabasa->getAudioData()->getNumSamples(), 200);

  // Notes of skipped files are silent; the loaded ones still play.
  Renderer r(source);
  // The three notes at tick 0 belong to skipped files; only the kick at tick 20 can be heard.
  source.player->setMidiFileObject(pattern({{0, 39, 127}, {0, 37, 127}, {0, 51, 127}, {20, 36, 127}}, 480));
  source.prepareToPlay(512, 44100.0);
  r.run(2048, 512);
  // Tick t is played on sample (t + 1) * 45 - 1, so tick 20 comes at 944. Anything earlier would
  // be a skipped file sounding.
  EXPECT_EQ(firstNonZero(r.left), 21 * 45 - 1);
  EXPECT_FLOAT_EQ(r.left[21 * 45 + 10], 0.5f);
}

// JUCE's reader copies whole frames through a 5760-byte buffer and loops for
// ever on a wider frame; 1500 channels of 32 bits are 6000 bytes.
TEST(DrumKit, SampleWiderThanTheReadersFrameBufferIsSkippedNotHung) {
  const fs::path kit = testHome() / "wide kit";
  // Four whole frames of 6000 bytes with a truthful size field, so the width of a frame is the one
  // unusual thing about the file.
  writeBytes(kit / "Kick.wav", rawWav(44100, 1500, 32, 6000 * 4, 6000 * 4));
  writeWav(kit / "Snare.wav", {0.25f});
  RKDrumSource source;
  juce::StringArray skipped;
  EXPECT_EQ(source.setUsingSampledSound(textOf(kit), &skipped), 1);
  EXPECT_TRUE(skipped.contains("Kick.wav"));
}

TEST(DrumKit, KitFolderThatIsNotAnAbsolutePathLoadsNothing) {
  RKDrumSource source;
  // Both loaders reject the path before any sound is added, one a relative path and one an empty
  // path, yet the synth still has its four voices.
  EXPECT_EQ(source.setUsingSampledSound("kit"), 0);
  EXPECT_EQ(source.setUsingSoundsJson(""), 0);
  EXPECT_EQ(source.synth.getNumVoices(), 4);
}

// The levels written to the file's channels, and what must come out left and right. A mono file is
// heard on both sides, and the third and later channels are dropped.
struct ChannelCase {
  std::vector<float> fileLevels;
  float left, right;
};
class DrumKitChannels : public testing::TestWithParam<ChannelCase> {};

TEST_P(DrumKitChannels, AtMostTheFirstTwoChannelsPlay) {
  const ChannelCase& c = GetParam();
  // The channel count is part of the folder name, so the cases for 1, 2 and 4 channels do not
  // share files.
  const fs::path kit = testHome() / ("channels " + std::to_string(c.fileLevels.size()));
  writeWav(kit / "Kick.wav", c.fileLevels);
  RKDrumSource source;
  ASSERT_EQ(source.setUsingSampledSound(textOf(kit)), 1);
  Renderer r(source);
  source.player->setMidiFileObject(pattern({{0, 36, 127}}, 480));
  source.prepareToPlay(512, 44100.0);
  r.run(512, 512);
  EXPECT_FLOAT_EQ(r.left[200], c.left);
  EXPECT_FLOAT_EQ(r.right[200], c.right);
}

INSTANTIATE_TEST_SUITE_P(Files, DrumKitChannels,
                         testing::Values(ChannelCase{{0.5f}, 0.5f, 0.5f}, ChannelCase{{0.5f, -0.25f}, 0.5f, -0.25f},
                                         ChannelCase{{0.5f, -0.25f, 0.9f, 0.9f}, 0.5f, -0.25f}));

// sounds lists the expected names and notes in load order; an empty list means that nothing may be
// loaded.
struct JsonCase {
  const char* name;
  const char* json;  // null: no sounds.json at all
  std::vector<std::pair<std::string, int>> sounds;
};
class DrumKitJson : public testing::TestWithParam<JsonCase> {};

// A usable entry beside a list nested far deeper than the reader's stack allows.
const char* deeplyNested() {
  // Static because JsonCase keeps just a char pointer, and the text must outlive the list of
  // cases. The brackets are balanced, so the JSON is well formed and its depth alone is the
  // problem.
  static const std::string text = R"({"wavs": [{"wavName": "a.wav", "note": 36}], "x": )" + std::string(200000, '[') +
                                  std::string(200000, ']') + "}";
  return text.c_str();
}

TEST_P(DrumKitJson, LoadsTheUsableEntriesInOrder) {
  const JsonCase& c = GetParam();
  // Each case has its own folder, so one case's sounds.json cannot be picked up by the case that
  // must have none.
  const fs::path kit = testHome() / "json kits" / c.name;
  writeWav(kit / "a.wav", {0.5f});
  writeWav(kit / "b.wav", {0.25f});
  // The two WAV files are written in every case, so a missing sound is due to the JSON and not to
  // the audio file.
  if (c.json != nullptr) writeText(kit / "sounds.json", c.json);

  RKDrumSource source;
  EXPECT_EQ(source.setUsingSoundsJson(textOf(kit)), static_cast<int>(c.sounds.size()));
  EXPECT_EQ(source.synth.getNumVoices(), 4);
  // Fatal, because the loop below dereferences one sound for each expected entry.
  ASSERT_EQ(source.synth.getNumSounds(), static_cast<int>(c.sounds.size()));
  for (std::size_t i = 0; i < c.sounds.size(); ++i) {
    auto sound = source.synth.getSound(static_cast<int>(i));
    EXPECT_EQ(dynamic_cast<juce::SamplerSound*>(sound.get())->getName().toStdString(), c.sounds[i].first);
    // Tries all 128 MIDI notes, so a sound that answers to a neighbouring note as well as its own
    // is also caught.
    for (int n = 0; n < 128; ++n) EXPECT_EQ(sound->appliesToNote(n), n == c.sounds[i].second) << n;
  }
}

// Two kinds of damage are told apart. Where the document as a whole is unusable, nothing loads,
// even if a complete entry comes first, as in truncated_json. Where a single entry is wrong, that
// one is skipped and the rest load in order. A note may be an integer, a whole-valued number such
// as 127.0, or a string of decimal digits; 36.5, true, "3a" and "0x24" are refused. Long digits
// inside an ordinary string, as in "tag", do no harm.
INSTANTIATE_TEST_SUITE_P(
    Variants, DrumKitJson,
    testing::Values(
        JsonCase{"integer_and_digit_string_notes",
                 R"({"name": "x", "wavs": [{"wavName": "a.wav", "note": 36}, {"wavName": "b.wav", "note": "38"}]})",
                 {{"a.wav", 36}, {"b.wav", 38}}},
        // Leading zeros do not count towards the length; the value must still be in 0..127 and never wraps.
        JsonCase{"digit_string_notes_with_leading_zeros",
                 R"({"wavs": [{"wavName": "a.wav", "note": "0036"}, {"wavName": "a.wav", "note": "0128"},
                     {"wavName": "a.wav", "note": "4294967332"}, {"wavName": "a.wav", "note": "0x24"},
                     {"wavName": "b.wav", "note": "000000000000000000000127"}, {"wavName": "a.wav", "note": "0000"}]})",
                 {{"a.wav", 36}, {"b.wav", 127}, {"a.wav", 0}}},
        JsonCase{"two_sounds_on_one_note", R"( {"wavs":[{"wavName":"b.wav","note":40},{"wavName":"a.wav","note":40}]})",
                 {{"b.wav", 40}, {"a.wav", 40}}},
        JsonCase{"empty_wavs", R"({"wavs": []})", {}},
        JsonCase{"no_file", nullptr, {}},
        JsonCase{"not_json", "wavs: a.wav 36", {}},
        JsonCase{"truncated_json", R"({"wavs": [{"wavName": "a.wav", "note": 36})", {}},
        JsonCase{"nested_too_deep", deeplyNested(), {}},
        JsonCase{"array_at_the_top", R"([{"wavName": "a.wav", "note": 36}])", {}},
        JsonCase{"no_wavs", R"({"sounds": [{"wavName": "a.wav", "note": 36}]})", {}},
        JsonCase{"wavs_not_an_array", R"({"wavs": {"wavName": "a.wav", "note": 36}})", {}},
        JsonCase{"bad_entries_skipped",
                 R"({"wavs": [3, "a.wav", null, [], {"wavName": "a.wav", "note": 128}, {"wavName": "a.wav", "note": -1},
                     {"wavName": "a.wav", "note": "3a"}, {"wavName": "a.wav", "note": ""}, {"wavName": "a.wav", "note": 36.5},
                     {"wavName": "a.wav", "note": true}, {"wavName": "a.wav"}, {"note": 36}, {"wavName": 5, "note": 36},
                     {"wavName": "missing.wav", "note": 36}, {"wavName": "b.wav", "note": 127.0},
                     {"wavName": "a.wav", "note": "0"}]})",
                 {{"b.wav", 127}, {"a.wav", 0}}},
        // 2^64 + 36 and -(2^64 - 36): integer parts the JSON reader would wrap (undefined) onto note 36.
        JsonCase{"overlong_integer_notes_skipped_not_wrapped",
                 R"({"wavs": [{"wavName": "a.wav", "note": 18446744073709551652},
                     {"wavName": "a.wav", "note": -18446744073709551580}, {"wavName": "a.wav", "note": 18446744073709551652.0e0},
                     {"wavName": "b.wav", "note": 40, "tag": "18446744073709551652"}]})",
                 {{"b.wav", 40}}},
        // Found by fuzzing: an exponent of 10 significant digits overflows the reader's int (undefined);
        // 2^32 + 1 would wrap to 3.6e1 = 36. Leading zeros do not count.
        JsonCase{"overlong_exponent_notes_skipped_not_wrapped",
                 R"({"wavs": [{"wavName": "a.wav", "note": 3.6e4294967297}, {"wavName": "a.wav", "note": -3.6e4294967297},
                     {"wavName": "b.wav", "note": 3.6e00000000000001}]})",
                 {{"b.wav", 36}}}),
    [](const testing::TestParamInfo<JsonCase>& p) { return std::string(p.param.name); });

//==============================================================================
// Pattern timing

struct TickCase {
  // The sample rate in Hz; the last field below is the expected whole number of samples per tick.
  double rate;
  int bpm, ticksPerQuarter, samplesPerTick;
};
class DrumTickLength : public testing::TestWithParam<TickCase> {};

TEST_P(DrumTickLength, IsTheTruncatedSampleCountAndPacesTheTicks) {
  const TickCase& c = GetParam();
  // No kit is loaded, so the synth is silent and the test rests on the player's events alone.
  RKDrumSource source;
  Renderer r(source);
  // The notes at ticks 0 and 3 show both the delay before the first tick and the distance between
  // ticks.
  source.player->setMidiFileObject(pattern({{0, 36, 100}, {3, 38, 100}}, 4, c.ticksPerQuarter));
  source.player->setBpm(c.bpm);
  source.prepareToPlay(512, c.rate);
  EXPECT_EQ(source.player->samplesPerTick, c.samplesPerTick);
  const int period = std::max(1, c.samplesPerTick);  // shorter ticks come one per sample
  // One-sample blocks make the logged sample exact.
  r.run(4 * period + 10, 1);
  ASSERT_EQ(r.played.size(), 2u);
  // A tick is played on the last sample of its period, so tick 0 comes at period - 1 and tick 3 at
  // 4 * period - 1.
  EXPECT_EQ(r.played[0].sample, period - 1);
  EXPECT_EQ(r.played[1].sample, 4 * period - 1);
  EXPECT_EQ(r.played[1].tick, 3);
}

// Samples per tick are 60 / bpm / ticksPerQuarter * rate, cut to a whole number. For the first
// case that is 45.9375, so 45; for the fourth 9.1875, so 9. The third is exactly 490 on paper, so
// a product that landed just below it would show up as 489. The last is 0.25, so 0, where the
// player still advances one tick per sample.
INSTANTIATE_TEST_SUITE_P(Rates, DrumTickLength,
                         testing::Values(TickCase{44100, 120, 480, 45}, TickCase{48000, 120, 480, 50},
                                         TickCase{44100, 45, 120, 490}, TickCase{44100, 300, 960, 9},
                                         TickCase{8000, 2000, 960, 0}));

// DrumSource is already a testing::Test, so the parameter is added through WithParamInterface and
// not TestWithParam, which would bring in a second Test base.
class DrumBlockSize : public DrumSource, public testing::WithParamInterface<int> {};

// Ticks fall every 45 samples whatever the block size; each sound starts on
// the sample of its tick, not at a block boundary.
TEST_P(DrumBlockSize, SoundsStartOnTheSampleOfTheirTick) {
  play(pattern({{0, 36, 127}, {10, 38, 127}}, 1920));
  out.run(1000, GetParam());
  const float kick = levelOfNote(36), snare = levelOfNote(38);
  EXPECT_EQ(firstNonZero(out.left), 44);
  EXPECT_FLOAT_EQ(out.left[44], kick);
  EXPECT_FLOAT_EQ(out.left[44 + kSoundFrames - 1], kick);
  // The kick's last frame is at 484, and the search starts at 486. The next sound must be the
  // snare of tick 10, at 11 * 45 - 1 = 494, with silence up to it.
  EXPECT_EQ(firstNonZero(out.left, 44 + kSoundFrames + 1), 11 * 45 - 1);
  EXPECT_FLOAT_EQ(out.left[11 * 45 - 1], snare);
  EXPECT_EQ(out.left, out.right);
}

// 1 and 7 put ticks in many places relative to a block's start, and 64 and 512 put several ticks
// in one block. With 4096 the whole run is a single block of 1000 samples, more than the 512
// announced to prepareToPlay.
INSTANTIATE_TEST_SUITE_P(Blocks, DrumBlockSize, testing::Values(1, 7, 64, 512, 4096));

TEST_F(DrumSource, EventAtThePatternLengthIsNeverPlayed) {
  // The three notes lie at the start, on the last tick that plays, and exactly on the length,
  // which is the first tick that does not.
  play(pattern({{0, 36, 100}, {1919, 38, 100}, {1920, 40, 100}}, 1920));
  EXPECT_EQ(source.player->lengthInTicks, 1920);
  // The 2000 samples beyond the end give the player over 40 more ticks in which a late note or a
  // second stop would show.
  out.run(1920 * 45 + 2000, 512);
  EXPECT_EQ(out.notesPlayed(), (std::vector<int>{36, 38}));
  EXPECT_EQ(out.played.back().tick, 1919);
  EXPECT_FALSE(source.player->playing);
  EXPECT_EQ(out.stops, 1);
  // The position stays at the length after the end; it is not rewound.
  EXPECT_EQ(source.player->currentTick, 1920);
}

TEST_F(DrumSource, LoopPlaysTickZeroOneTickAfterTheLastTick) {
  play(pattern({{0, 36, 100}, {7, 38, 100}}, 8), true);
  // A pass is 8 * 45 = 360 samples, so this renders exactly three passes and the last event falls
  // on the final sample, 1079.
  out.run(3 * 8 * 45, 1);
  ASSERT_EQ(out.played.size(), 6u);
  const std::vector<int64_t> expected{44, 359, 404, 719, 764, 1079};  // tick 7 of a pass, then tick 0 45 samples on
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(out.played[i].sample, expected[i]) << i;
    EXPECT_EQ(out.played[i].note, i % 2 == 0 ? 36 : 38) << i;
  }
  EXPECT_EQ(out.stops, 3);  // each pass's end is reported, and play goes on
  EXPECT_TRUE(source.player->playing);
}

// Length zero is the exception to the rule above: the note at tick 0 lies on the pattern's length
// and still plays, once. The loop flag is set but does not start it again.
TEST_F(DrumSource, PatternOfLengthZeroPlaysOnceEvenWhenLooping) {
  play(pattern({{0, 36, 100}}, 0), true);
  out.run(2000, 64);
  EXPECT_EQ(out.notesPlayed(), (std::vector<int>{36}));
  EXPECT_FALSE(source.player->playing);
}

TEST_F(DrumSource, FirstStopPausesInPlaceAndSecondRewinds) {
  play(pattern({{0, 36, 100}, {100, 38, 100}, {300, 40, 100}}, 480));
  // Covers ticks 0 to 149, so the notes at 0 and 100 have been played and the one at 300 is still
  // to come. That makes the next event's index 2.
  out.run(150 * 45, 512);
  const int64_t tick = source.player->currentTick;
  ASSERT_GE(tick, 149);
  source.player->stop();
  EXPECT_FALSE(source.player->playing);
  EXPECT_EQ(source.player->currentTick, tick);
  EXPECT_EQ(source.player->nextEventIndex[0], 2);
  // Rendering goes on while paused, as on a running device, and must not move the position.
  out.run(1000, 512);
  EXPECT_EQ(source.player->currentTick, tick);
  source.player->stop();
  EXPECT_EQ(source.player->currentTick, 0);
  EXPECT_EQ(source.player->sampleCounter, 0);
  EXPECT_EQ(source.player->nextEventIndex[0], 0);
  // Rewinding is not unloading: the pattern is still there.
  EXPECT_TRUE(source.player->loaded);
}

TEST_F(DrumSource, TempoChangeKeepsThePositionAndChangesThePace) {
  play(pattern({{0, 36, 100}, {200, 38, 100}, {400, 40, 100}}, 480));
  out.run(100 * 45 + 20, 1);  // 20 samples into tick 100
  // Ticks 0 to 99 have been played; tick 100 is the next one.
  ASSERT_EQ(source.player->currentTick, 100);
  source.player->setBpm(60);
  EXPECT_EQ(source.player->currentTick, 100);
  EXPECT_EQ(source.player->samplesPerTick, 91);  // 60 / 60 / 480 * 44100 = 91.875
  // The samples already spent in the current tick are dropped: tick 100 gets a full new period of
  // 91 samples from here. Tick 200 is the 101st tick after the change, hence 101 * 91 - 1.
  const int64_t changedAt = out.position;
  out.run(400 * 91, 1);
  ASSERT_EQ(out.played.size(), 3u);
  EXPECT_EQ(out.played[1].sample, changedAt + 101 * 91 - 1);  // ticks 100..200 at the new pace
  EXPECT_EQ(out.played[2].sample, changedAt + 301 * 91 - 1);
}

TEST_F(DrumSource, NonPositiveTempoIsIgnored) {
  play(pattern({{0, 36, 100}}, 480));
  for (int bpm : {0, -120}) source.player->setBpm(bpm);
  // 120 is the player's tempo before anyone sets one, so both refused values left it alone.
  EXPECT_EQ(source.player->bpm, 120.0);
  EXPECT_EQ(source.player->samplesPerTick, 45);
}

TEST_F(DrumSource, VelocityScalesOnlyTheNotesStillToCome) {
  play(pattern({{0, 36, 100}, {480, 38, 100}, {960, 40, 100}}, 1440), true);
  out.run(45 * 10, 64);  // tick 0 has played
  source.player->setVelocity(50);
  source.player->setVelocity(100);  // the largest value accepted is 99
  EXPECT_EQ(source.player->velocity, 50);
  // Stops short of the third pass: its tick 0 would fall on sample 2 * 64800 + 44 and add a
  // seventh velocity. The second pass's last note, at tick 960, is well inside.
  out.run(2 * 1440 * 45 - 1000, 512);  // the rest of this pass and nearly all of the next
  std::vector<int> velocities;
  for (const Played& p : out.played) velocities.push_back(p.velocity);
  // Tick 0 was passed before the change: it keeps 100, also on the next pass.
  EXPECT_EQ(velocities, (std::vector<int>{100, 50, 50, 100, 50, 50}));
  // Gain follows the velocity: 50/127 of the snare's level.
  EXPECT_NEAR(out.left[481 * 45 - 1], levelOfNote(38) * 50.0f / 127.0f, 1e-6);
}

TEST_F(DrumSource, VelocityChosenBeforeLoadingAppliesToTheNewPattern) {
  // Nothing is loaded yet, so the player has to remember the value and apply it when a pattern
  // arrives.
  source.player->setVelocity(50);
  play(pattern({{0, 36, 100}}, 480));
  out.run(100, 100);
  ASSERT_EQ(out.played.size(), 1u);
  EXPECT_EQ(out.played[0].velocity, 50);
  // sourceFile keeps the velocities as they were loaded, while midiFile holds the scaled ones that
  // are played.
  EXPECT_EQ(source.player->sourceFile.getTrack(0)->getEventPointer(0)->message.getVelocity(), 100);
}

// percent is the value given to setVelocity; expected is fileVelocity * percent / 100, rounded to
// a whole number.
struct VelocityCase {
  int fileVelocity, percent, expected;
};
class DrumVelocityScale : public testing::TestWithParam<VelocityCase> {};

TEST_P(DrumVelocityScale, RoundsHalfToEvenOnNoteOnsAndNoteOffs) {
  const VelocityCase& c = GetParam();
  juce::MidiMessageSequence track;
  track.addEvent(juce::MidiMessage::noteOn(10, 36, static_cast<juce::uint8>(c.fileVelocity)), 0);
  track.addEvent(juce::MidiMessage::noteOff(10, 36, static_cast<juce::uint8>(c.fileVelocity)), 10);
  // The controller carries the same number as the notes, so scaling that ignored the message type
  // would change it too.
  track.addEvent(juce::MidiMessage::controllerEvent(10, 7, c.fileVelocity), 20);
  juce::MidiFile file;
  file.setTicksPerQuarterNote(480);
  file.addTrack(track);
  // A bare player is enough here: scaling happens in setVelocity, without a source or any
  // rendering.
  JuceMidiFilePlayer player;
  player.setMidiFileObject(file);
  player.setVelocity(c.percent);
  const juce::MidiMessageSequence& scaled = *player.midiFile.getTrack(0);
  // Reads the third raw byte, which is the velocity of a note message and the value of a
  // controller, so all three events are checked alike.
  EXPECT_EQ(scaled.getEventPointer(0)->message.getRawData()[2], c.expected);
  EXPECT_EQ(scaled.getEventPointer(1)->message.getRawData()[2], c.expected);
  EXPECT_EQ(scaled.getEventPointer(2)->message.getRawData()[2], c.fileVelocity);  // not a note: unchanged
  EXPECT_EQ(scaled.getEventPointer(1)->message.getTimeStamp(), 10.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DrumVelocityScale,
                         testing::Values(VelocityCase{100, 50, 50}, VelocityCase{1, 50, 0}, VelocityCase{3, 50, 2},
                                         VelocityCase{5, 50, 2}, VelocityCase{7, 50, 4}, VelocityCase{50, 1, 0},
                                         VelocityCase{127, 99, 126}, VelocityCase{127, 0, 0}, VelocityCase{64, 1, 1}));

TEST(DrumVelocity, ValuesOutsideZeroToNinetyNineAreIgnored) {
  JuceMidiFilePlayer player;
  for (int v : {100, -1, 128, 1000}) player.setVelocity(v);
  // 100 is the value the player starts with, although it is not one that setVelocity accepts. Once
  // it has been changed, this call cannot bring it back.
  EXPECT_EQ(player.velocity, 100);
  player.setVelocity(0);
  EXPECT_EQ(player.velocity, 0);
}

TEST_F(DrumSource, StopPlayUnloadsSoStartingPlaysNothing) {
  play(pattern({{0, 36, 100}, {10, 38, 100}}, 480), true);
  out.run(100, 100);
  source.stopPlay();
  // loaded stays true after unloading, so it does not tell whether there is a pattern to play; the
  // track count does.
  EXPECT_TRUE(source.player->loaded);
  EXPECT_EQ(source.player->midiFile.getNumTracks(), 0);
  source.prepareToPlay(512, 44100.0);
  out.played.clear();
  // One second of rendering with loop still set, long enough for either note to return if the
  // pattern had survived.
  out.run(44100, 512);
  EXPECT_TRUE(out.played.empty());
  EXPECT_FALSE(source.player->playing);
}

TEST_F(DrumSource, RenderingAtRateZeroKeepsTheLastRate) {
  play(pattern({{0, 36, 127}}, 480));
  source.prepareToPlay(512, 0.0);  // what a manager without a device reports
  EXPECT_EQ(source.player->sampleRate, 44100.0);
  EXPECT_EQ(source.player->samplesPerTick, 45);
  out.run(512, 512);
  EXPECT_FLOAT_EQ(out.left[100], levelOfNote(36));
}

//==============================================================================
// Pattern files

class DrumPatternFiles : public DrumSource {
 protected:
  // The tests build their files here; beat.mid is written afresh before each test.
  fs::path folder = testHome() / "patterns";
  void SetUp() override {
    DrumSource::SetUp();
    writePattern(folder / "beat.mid", pattern({{0, 36, 100}, {240, 38, 100}}, 480));
  }
};

TEST_F(DrumPatternFiles, QueryIsDroppedFromThePath) {
  // Whatever follows the question mark is not part of the file name; the file on disk is beat.mid.
  ASSERT_TRUE(source.player->loadMidiFile(textOf(folder / "beat.mid") + "?x=1"));
  ASSERT_EQ(source.player->midiFile.getNumTracks(), 1);
  EXPECT_EQ(source.player->lengthInTicks, 480);
  source.prepareToPlay(512, 44100.0);
  out.run(480 * 45, 512);
  EXPECT_EQ(out.notesPlayed(), (std::vector<int>{36, 38}));
}

TEST_F(DrumPatternFiles, FormatZeroReadsAsWell) {
  // Uses 96 ticks per quarter as well, so the check below cannot pass on values left over from a
  // 480-tick pattern.
  writePattern(folder / "format0.mid", pattern({{0, 40, 100}}, 96, 96), 0);
  ASSERT_TRUE(source.player->loadMidiFile(textOf(folder / "format0.mid")));
  EXPECT_EQ(source.player->ticksPerQuarterNote, 96);
  EXPECT_EQ(source.player->lengthInTicks, 96);
}

// make runs inside the test body, so each bad file is created just before it is opened and not
// when the cases are listed.
struct BadPattern {
  const char* name;
  std::function<juce::String(const fs::path& folder)> make;  // returns the path to open
};
class DrumBadPatternFiles : public DrumPatternFiles, public testing::WithParamInterface<BadPattern> {};

TEST_P(DrumBadPatternFiles, KeepThePreviousPatternStopped) {
  ASSERT_TRUE(source.player->loadMidiFile(textOf(folder / "beat.mid")));
  source.prepareToPlay(512, 44100.0);
  // Stops between the notes at ticks 0 and 240, so the pattern is in mid-play when the bad file is
  // opened.
  out.run(100 * 45, 512);
  ASSERT_TRUE(source.player->playing);

  // A failed load ends playback but leaves the pattern, its length and its resolution as they
  // were.
  EXPECT_FALSE(source.player->loadMidiFile(GetParam().make(folder)));
  EXPECT_FALSE(source.player->playing);
  EXPECT_TRUE(source.player->loaded);
  ASSERT_EQ(source.player->midiFile.getNumTracks(), 1);
  EXPECT_EQ(source.player->lengthInTicks, 480);
  EXPECT_EQ(source.player->ticksPerQuarterNote, 480);

  out.played.clear();  // starting again plays the previous pattern from its beginning
  source.prepareToPlay(512, 44100.0);
  out.run(480 * 45, 512);
  // Note 36 at tick 0 is the proof of the rewind; resuming from tick 100 would give 38 alone.
  EXPECT_EQ(out.notesPlayed(), (std::vector<int>{36, 38}));
}

INSTANTIATE_TEST_SUITE_P(
    Files, DrumBadPatternFiles,
    testing::Values(
        BadPattern{"missing", [](const fs::path& f) { return textOf(f / "absent.mid"); }},
        BadPattern{"empty_path", [](const fs::path&) { return juce::String(); }},
        BadPattern{"relative_path", [](const fs::path&) { return juce::String("patterns/beat.mid"); }},
        BadPattern{"folder", [](const fs::path& f) { return textOf(f); }},
        BadPattern{"not_midi",
                   [](const fs::path& f) {
                     writeBytes(f / "noise.mid", tonelink::test::noiseBytes(500, 3));
                     return textOf(f / "noise.mid");
                   }},
        BadPattern{"truncated",
                   [](const fs::path& f) {
                     writePattern(f / "whole.mid", pattern({{0, 36, 100}, {10, 38, 100}}, 20));
                     auto bytes = tonelink::test::readBytes(f / "whole.mid");
                     // Takes up to five bytes off the end, so the length stated in the track's
                     // header runs past the end of the file. The minimum keeps the iterator in
                     // range if the file is shorter than that.
                     bytes.erase(bytes.end() - std::min<std::ptrdiff_t>(5, std::ssize(bytes)), bytes.end());
                     writeBytes(f / "truncated.mid", bytes);
                     return textOf(f / "truncated.mid");
                   }},
        BadPattern{"smpte_time",
                   [](const fs::path& f) {
                     juce::MidiFile file = pattern({{0, 36, 100}}, 50);
                     // SMPTE time counts fractions of a second, here 25 * 40 = 1000 ticks per
                     // second, so the file gives no ticks per quarter note for a tempo to work on.
                     file.setSmpteTimeFormat(25, 40);
                     writePattern(f / "smpte.mid", file);
                     return textOf(f / "smpte.mid");
                   }},
        BadPattern{"format_2",
                   [](const fs::path& f) {
                     // Format 2 holds independent patterns rather than tracks to be played
                     // together. The content is otherwise the same as in files that load.
                     writePattern(f / "format2.mid", pattern({{0, 36, 100}}, 50), 2);
                     return textOf(f / "format2.mid");
                   }}),
    [](const testing::TestParamInfo<BadPattern>& p) { return std::string(p.param.name); });

//==============================================================================
// The drum device on a fake output: the test pulls blocks as the audio thread would.

namespace {

// An output device without a clock: nothing is rendered until a test calls pull(). It offers a
// single format, 48000 Hz in blocks of 480, unlike the kit's 44100 Hz, so resampling and the use
// of the device's rate are covered too.
class FakeOutput : public juce::AudioIODevice {
 public:
  FakeOutput() : juce::AudioIODevice("Fake output", "Fake") {}
  juce::StringArray getOutputChannelNames() override { return {"Left", "Right"}; }
  juce::StringArray getInputChannelNames() override { return {}; }
  juce::Array<double> getAvailableSampleRates() override { return {48000.0}; }
  juce::Array<int> getAvailableBufferSizes() override { return {480}; }
  int getDefaultBufferSize() override { return 480; }
  // Records the channels asked for so that getActiveOutputChannels can report them; the requested
  // rate and block size are ignored in favour of the fixed ones.
  juce::String open(const juce::BigInteger&, const juce::BigInteger& outputs, double, int) override {
    active = outputs;
    isOpen_ = true;
    return {};
  }
  void close() override { isOpen_ = false; }
  bool isOpen() override { return isOpen_; }
  void start(juce::AudioIODeviceCallback* cb) override {
    // The callback is prepared before it is published. In the other order, a pull on another
    // thread could render through it before it knows the rate.
    if (cb != nullptr) cb->audioDeviceAboutToStart(this);
    callback = cb;
  }
  void stop() override {
    // The exchange takes the pointer out in one step, so later pulls find none and the callback is
    // told of the stop once, however often stop() is called.
    if (auto* cb = callback.exchange(nullptr)) cb->audioDeviceStopped();
  }
  bool isPlaying() override { return callback != nullptr; }
  juce::String getLastError() override { return {}; }
  int getCurrentBufferSizeSamples() override { return 480; }
  double getCurrentSampleRate() override { return 48000.0; }
  int getCurrentBitDepth() override { return 32; }
  juce::BigInteger getActiveOutputChannels() const override { return active; }
  juce::BigInteger getActiveInputChannels() const override { return {}; }
  int getOutputLatencyInSamples() override { return 0; }
  int getInputLatencyInSamples() override { return 0; }

  /// One audio callback of n frames; appends the left channel to into.
  void pull(int n, std::vector<float>& into) {
    // Filled with 9 so that samples nobody writes stand out. With no callback attached, the 9s
    // themselves are what the test gets.
    std::vector<float> l(static_cast<std::size_t>(n), 9.0f), r(static_cast<std::size_t>(n), 9.0f);
    float* outs[2] = {l.data(), r.data()};
    if (auto* cb = callback.load()) cb->audioDeviceIOCallbackWithContext(nullptr, 0, outs, 2, n, {});
    into.insert(into.end(), l.begin(), l.end());
  }

  // Atomic because the host's thread sets it in start() and stop() while pull() may read it on
  // another.
  std::atomic<juce::AudioIODeviceCallback*> callback{nullptr};

 private:
  juce::BigInteger active;
  bool isOpen_ = false;
};

// Gives the drum device a device type with one output and no inputs. made points at the test's own
// variable, through which the test gets hold of the device that is created.
class FakeOutputType : public juce::AudioIODeviceType {
 public:
  explicit FakeOutputType(FakeOutput** made) : juce::AudioIODeviceType("Fake"), made_(made) {}
  void scanForDevices() override {}
  juce::StringArray getDeviceNames(bool wantInputNames) const override {
    return wantInputNames ? juce::StringArray() : juce::StringArray("Fake output");
  }
  int getDefaultDeviceIndex(bool forInput) const override { return forInput ? -1 : 0; }
  int getIndexOfDevice(juce::AudioIODevice* d, bool asInput) const override { return d != nullptr && !asInput ? 0 : -1; }
  bool hasSeparateInputsAndOutputs() const override { return true; }
  // The caller owns the result, as JUCE requires, and made_ merely receives a copy of the pointer.
  // The name must match the one getDeviceNames lists.
  juce::AudioIODevice* createDevice(const juce::String& outputName, const juce::String&) override {
    if (outputName != "Fake output") return nullptr;
    *made_ = new FakeOutput();
    return *made_;
  }

 private:
  FakeOutput** made_;
};

class DrumDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    // Where the library runs on JUCE timers, a message thread must exist before the device is
    // made.
    if (tonelink::ticks::libraryRunsTimers()) tonelink::test::JuceMessageThread::instance();
    // output is filled in while this constructor runs, when the default output is opened through
    // the type.
    device = std::make_unique<RKDrumDevice>(std::make_unique<FakeOutputType>(&output));
    ASSERT_TRUE(device->hasOutput()) << device->outputError;
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(device->drumSource.setUsingSampledSound(textOf(builtInKit())), 13);
    device->drumSource.player->onMidiMessage = [this](const uint8_t* data, int) {
      if ((data[0] & 0xf0) == 0x90) notes.push_back(data[1]);
    };
    writePattern(folder / "beat.mid", pattern({{0, 36, 127}, {10, 38, 127}}, 20));
  }
  // Rounds up to whole blocks of 480, so pull(1000) would return 1440 samples.
  std::vector<float> pull(int samples) {
    std::vector<float> left;
    for (int done = 0; done < samples; done += 480) output->pull(480, left);
    return left;
  }
  FakeOutput* output = nullptr;
  std::unique_ptr<RKDrumDevice> device;
  std::vector<int> notes;  // written on the pulling thread
  fs::path folder = testHome() / "device patterns";
};

}  // namespace

TEST_F(DrumDeviceTest, PlayStartsAtTheDeviceRateAndRendersIntoItsOutput) {
  ASSERT_TRUE(device->openMidiFilePath(textOf(folder / "beat.mid") + "?x=1"));
  device->setBpm(120);
  device->play(0);
  EXPECT_EQ(device->drumSource.player->sampleRate, 48000.0);
  EXPECT_EQ(device->drumSource.player->samplesPerTick, 50);
  // The pattern is 20 ticks of 50 samples, 1000 in all, so 4800 samples run far past its end. With
  // loop off each note must be heard once.
  const std::vector<float> left = pull(4800);
  EXPECT_EQ(firstNonZero(left), 49);  // the kick's 441 frames at 44100 Hz, resampled to 48000
  // Compared with a tolerance because the resampled sound is interpolated.
  EXPECT_NEAR(left[100], levelOfNote(36), 1e-6);
  EXPECT_EQ(notes, (std::vector<int>{36, 38}));
}

class DrumDeviceLoopFlag : public DrumDeviceTest, public testing::WithParamInterface<std::pair<int, bool>> {};

TEST_P(DrumDeviceLoopFlag, ComesFromTheLowOrderByte) {
  ASSERT_TRUE(device->openMidiFilePath(textOf(folder / "beat.mid")));
  device->play(GetParam().first);
  EXPECT_EQ(device->drumSource.player->loop, GetParam().second);
  // The third pass's notes fall on samples 2049 and 2549, so a looping pattern has given all six
  // by now.
  pull(2880);  // 2.88 pattern lengths
  EXPECT_EQ(notes.size(), GetParam().second ? 6u : 2u);
}

// 257 is 0x101 with a low byte of 1, so it loops; 256 is 0x100 with a low byte of 0, so it does
// not. 2 shows that the byte must be exactly 1 and not just non-zero.
INSTANTIATE_TEST_SUITE_P(Values, DrumDeviceLoopFlag,
                         testing::Values(std::pair{1, true}, std::pair{0, false}, std::pair{2, false}, std::pair{257, true},
                                         std::pair{256, false}));

TEST_F(DrumDeviceTest, PauseThenPlayPlaysNothingUntilAPatternIsOpenedAgain) {
  ASSERT_TRUE(device->openMidiFilePath(textOf(folder / "beat.mid")));
  device->play(1);
  pull(960);
  device->stop();  // pauseDrum and stopDrum alike
  notes.clear();
  device->play(1);
  const std::vector<float> tail = pull(48000 * 2);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(tail.back(), 0.0f);  // released notes have died away
  // After a stop there is no earlier pattern to fall back on, so a failed open leaves the device
  // with nothing to play.
  EXPECT_FALSE(device->openMidiFilePath(textOf(folder / "absent.mid")));
  device->play(0);
  pull(4800);
  EXPECT_TRUE(notes.empty());
  ASSERT_TRUE(device->openMidiFilePath(textOf(folder / "beat.mid")));
  device->play(0);
  pull(4800);
  EXPECT_EQ(notes, (std::vector<int>{36, 38}));
}

// The host's calls and the audio callback meet under the render lock; run
// them against each other (the sanitizer builds check the memory side).
TEST_F(DrumDeviceTest, HostCallsWhileTheAudioThreadRenders) {
  // A second pattern of another length and resolution, so that swapping files changes everything
  // the audio side reads. At 24 ticks per quarter it is also short enough to end or loop often.
  writePattern(folder / "long.mid", pattern({{0, 36, 100}, {5, 38, 100}, {9, 40, 100}, {14, 42, 90}}, 16, 24));
  std::atomic<bool> done{false};
  std::atomic<int> blocks{0};
  std::thread audio([&] {
    std::vector<float> sink;
    while (!done) {
      output->pull(64, sink);
      sink.clear();
      ++blocks;
    }
  });
  int velocity = 100;
  // At least 300 rounds of host calls, and then more until the audio thread has rendered 300
  // blocks. The cap of a million ends the loop should that thread make no progress.
  for (int i = 0; i < 300 || (blocks < 300 && i < 1000000); ++i) {  // until both sides have run a while
    device->openMidiFilePath(textOf(folder / (i % 3 == 0 ? "beat.mid" : "long.mid")));
    device->setBpm(60 + i % 400);
    device->play(i % 2);
    // Stays within 0 to 99, so every value is accepted and the last one must be what getVelocity
    // returns at the end.
    velocity = i % 100;
    device->setVelocity(velocity);
    if (i % 5 == 0) device->stop();
  }
  done = true;
  // Must come before the end of the test: the thread uses done and blocks by reference, and the
  // fixture's output.
  audio.join();
  EXPECT_GE(blocks.load(), 300);
  EXPECT_EQ(device->getVelocity(), velocity);
}

//==============================================================================
// The exports, as the host calls them. The drum device is process-wide, so
// "before any init" runs in a child process of its own.

namespace {

// Latin-1 bytes for a path, or "" when it has characters beyond U+00FF.
std::string latin1Bytes(const juce::String& text) {
  std::string out;
  // Steps through characters and not bytes, so é is one step and becomes the single byte E9.
  for (auto p = text.getCharPointer(); !p.isEmpty(); ++p) {
    const juce::juce_wchar c = *p;
    if (c > 0xff) return {};
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

TEST(DrumExports, TransportBeforeAnyInitIsIgnored) {
  // Assertions that fail in the child process are not seen by the parent, so the child counts its
  // failures and returns the count as its exit code. Each one is also named on stderr, as 0 or not
  // 0 says little.
  EXPECT_EXIT(
      {
        int failures = 0;
        auto check = [&failures](bool ok, const char* what) {
          if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
          }
        };
        check(!openMidiFilePath("/tmp/beat.mid"), "openMidiFilePath is false");
        check(!playDrum(1), "playDrum is false");
        check(!pauseDrum(), "pauseDrum is false");
        check(!stopDrum(), "stopDrum is false");
        setBpm(90);
        setVelocity(50);
        check(getVelocity() == 100, "getVelocity is 100");
        check(drumdevice == nullptr, "no device made");
        std::exit(failures);
      },
      testing::ExitedWithCode(0), "");
}

TEST(DrumExports, HostSequenceOnThisMachinesDefaultOutput) {
  if (tonelink::ticks::libraryRunsTimers()) tonelink::test::JuceMessageThread::instance();
  // The test before this one leaves drumdevice null here because it ran in a child process.
  // Another test in this process that called an init function would break this.
  ASSERT_EQ(drumdevice, nullptr) << "only this test makes the drum device";
  // A kit folder named "kité", passed as ISO 8859-1 bytes; silent sounds, so
  // a machine with speakers hears nothing.
  const fs::path kit = testHome() / fs::u8path("kit\xc3\xa9");
  writeBuiltInKit(kit, true);
  // The é is left out here and added below as the byte E9, so an empty result can only come from
  // the test folder's own path.
  const std::string folderBytes = latin1Bytes(textOf(testHome() / "kit"));
  if (folderBytes.empty()) GTEST_SKIP() << "the test folder's path is not ISO 8859-1 text";
  const std::string kitArg = folderBytes + "\xe9";
  const fs::path other = testHome() / "other kit";
  writeWav(other / "a.wav", {0.0f});
  writeText(other / "sounds.json", R"({"wavs": [{"wavName": "a.wav", "note": 36}]})");
  const fs::path patterns = testHome() / "host patterns";
  writePattern(patterns / "beat.mid", pattern({{0, 36, 100}, {240, 38, 100}}, 480));

  initWithWaveDicPath(kitArg.c_str());
  ASSERT_NE(drumdevice, nullptr);
  RKDrumDevice* const first = drumdevice;
  EXPECT_EQ(first->drumSource.synth.getNumSounds(), 13);
  // The other folder would give one sound from its sounds.json, so a count of 13 shows that it was
  // not loaded.
  initWithWaveDicPathJson(utf8(other).c_str());  // a second init keeps the first kit
  EXPECT_EQ(drumdevice, first);
  EXPECT_EQ(first->drumSource.synth.getNumSounds(), 13);
  // Without audio hardware the device must explain itself in outputError; the calls below are
  // expected to give the same results either way.
  if (!first->hasOutput()) {
    std::printf("%s\n", first->outputError.toRawUTF8());
    EXPECT_TRUE(first->outputError.isNotEmpty());
  }

  JuceMidiFilePlayer& player = *first->drumSource.player;
  // A real device renders on its own thread, so the player's fields are read under the lock that
  // the rendering takes.
  const juce::CriticalSection& lock = first->audioSourcePlayer.renderLock;
  EXPECT_EQ(getVelocity(), 100);
  // 100 is outside the accepted range and also the starting value, so the reading is the same
  // before and after.
  setVelocity(100);
  EXPECT_EQ(getVelocity(), 100);

  EXPECT_TRUE(openMidiFilePath((utf8(patterns / "beat.mid") + "?x=1").c_str()));
  setBpm(90);
  EXPECT_TRUE(playDrum(257));
  {
    // Held for the checks alone, so that rendering can go on before the next export is called.
    const juce::ScopedLock sl(lock);
    EXPECT_EQ(player.midiFile.getNumTracks(), 1);
    EXPECT_EQ(player.bpm, 90.0);
    EXPECT_TRUE(player.loop);
    // Looping keeps this true however long the machine takes to get here; at 90 bpm a single pass
    // lasts about two thirds of a second.
    EXPECT_TRUE(player.playing);
  }
  EXPECT_TRUE(pauseDrum());
  // True although pauseDrum has unloaded the pattern: the result does not say whether there is
  // anything to play.
  EXPECT_TRUE(playDrum(0));
  {
    const juce::ScopedLock sl(lock);
    EXPECT_EQ(player.midiFile.getNumTracks(), 0);
    EXPECT_FALSE(player.loop);
  }
  EXPECT_TRUE(openMidiFilePath(utf8(patterns / "absent.mid").c_str()));  // true even when unreadable
  EXPECT_TRUE(openMidiFilePath(nullptr));
  EXPECT_TRUE(openMidiFilePath((utf8(patterns / "beat.mid")).c_str()));
  EXPECT_TRUE(playDrum(1));
  EXPECT_TRUE(stopDrum());
  setVelocity(50);
  EXPECT_EQ(getVelocity(), 50);
  setVelocity(-3);
  EXPECT_EQ(getVelocity(), 50);
  // A tempo of 0 is ignored, so the 90 set earlier must still be there.
  setBpm(0);
  const juce::ScopedLock sl(lock);
  EXPECT_EQ(player.bpm, 90.0);
}
