// The drum source: kit loading into a four-voice sampler, and the audio
// callback that runs the pattern player and renders the sampler.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "audiofile/RKNormalWav.h"
#include "bridge/RKFileLog.h"
#include "drum/RKDrumTools.h"

namespace {

struct KitRow {
  const char* file;
  int note;
};

constexpr KitRow kBuiltInKit[] = {
    {"909 Kick.wav", 35}, {"Kick.wav", 36},        {"Rim.wav", 37},          {"909 Snare.wav", 38}, {"Clap.wav", 39},
    {"Snare.wav", 40},    {"HH Closed.wav", 42},   {"909 HH Open.wav", 44},  {"HH Open.wav", 46},   {"Ride.wav", 51},
    {"Tambourine.wav", 54}, {"Cowbell.wav", 56}, {"Cabasa.wav", 69},
};

constexpr int kVoices = 4;
constexpr double kAttackSeconds = 0.0, kReleaseSeconds = 1.0, kMaxSampleSeconds = 999.0;
// Highest sample rate taken from a file header; beyond it the sampler's
// length arithmetic (seconds x rate in an int) would overflow.
constexpr double kMaxFileRate = 1.0e6;
// A kit description is a short list; a bigger file is not one.
constexpr juce::int64 kMaxJsonBytes = 16 * 1024 * 1024;
// Room for a block's events, reserved up front so the audio thread rarely allocates.
constexpr size_t kBlockEventBytes = 8192;

void log(const juce::String& text) { RKFileLog::instance()->Log(text, RKFileLog::DBGL_INFO); }

void skip(juce::StringArray* skipped, const juce::String& what) {
  log("drum kit: skipped " + what + "-----");
  if (skipped != nullptr) skipped->add(what);
}

// JUCE's JSON reader recurses once per level of arrays and objects: a file
// nested a hundred thousand deep overflows the stack. A kit needs three.
constexpr int kMaxJsonDepth = 64;
bool nestedTooDeep(const std::string& text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// JUCE's JSON reader gathers an integer part in an int64 and an exponent in
// an int without overflow checks: 19 or more integer digits, or an exponent
// of 10 or more significant digits, are undefined behaviour (an integer may
// wrap to a usable note). Such numbers are rewritten in exponent form (same
// double value, a three-digit exponent), which the reader takes as a double,
// so they are refused as notes like any other out-of-range value. Text inside
// strings is left alone.
std::string withLongIntegersAsDoubles(const std::string& text) {
  constexpr std::size_t kSafeDigits = 18, kSafeExponentDigits = 4;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') inString = false;
      ++i;
      continue;
    }
    if (c == '"') inString = true;
    if (!isDigit(c)) {
      out += c;
      ++i;
      continue;
    }
    // A number token: digits [. digits] [e [+-] digits].
    std::size_t end = i;
    while (end < text.size() && isDigit(text[end])) ++end;
    const std::size_t integerDigits = end - i;
    if (end < text.size() && text[end] == '.')
      for (++end; end < text.size() && isDigit(text[end]);) ++end;
    std::size_t exponentDigits = 0;  // significant ones: the reader skips leading zeros
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
      std::size_t e = end + 1;
      if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
      if (e < text.size() && isDigit(text[e])) {
        for (; e < text.size() && isDigit(text[e]); ++e)
          if (exponentDigits > 0 || text[e] != '0') ++exponentDigits;
        end = e;
      }
    }
    if (integerDigits <= kSafeDigits && exponentDigits <= kSafeExponentDigits) {
      out.append(text, i, end - i);
    } else {
      const double value = std::strtod(text.substr(i, end - i).c_str(), nullptr);
      char buffer[40];
      if (std::isfinite(value))
        std::snprintf(buffer, sizeof buffer, "%.17e", value);
      else
        std::snprintf(buffer, sizeof buffer, "1e999");
      out += buffer;
    }
    i = end;
  }
  return out;
}

// A note number from JSON: an integer, a whole-valued number or a text of
// digits, within 0..127; -1 otherwise.
int noteOf(const juce::var& v) {
  double value = -1.0;
  if (v.isInt() || v.isInt64() || v.isDouble()) {
    value = static_cast<double>(v);
  } else if (v.isString()) {
    const juce::String text = v.toString().trim();
    if (text.isEmpty() || !text.containsOnly("0123456789")) return -1;
    // Leading zeros are free; more than three significant digits is out of
    // range anyway, and refusing it here keeps getIntValue from overflowing.
    const juce::String significant = text.trimCharactersAtStart("0");
    if (significant.length() > 3) return -1;
    value = significant.getIntValue();
  } else {
    return -1;
  }
  if (!std::isfinite(value) || value != std::floor(value) || value < 0.0 || value > 127.0) return -1;
  return static_cast<int>(value);
}

}  // namespace

RKDrumSource::RKDrumSource() : player(std::make_unique<JuceMidiFilePlayer>()) {
  // Rendering before any prepareToPlay runs at the player's starting rate.
  synth.setCurrentPlaybackSampleRate(player->sampleRate);
  player->onMidiMessage = [](const uint8_t*, int) { std::fputs("processMidi", stdout); };
  player->onAllNotesOff = [this] { synth.allNotesOff(0, true); };
  player->onFileLoaded = [] {};
  player->onStopped = [] {};
}

RKDrumSource::~RKDrumSource() = default;

void RKDrumSource::prepareToPlay(int samplesPerBlockExpected, double sampleRate) {
  // A rate of 0 (no device open) would leave the sampler dividing by zero;
  // the last usable rate stays.
  if (sampleRate > 0.0 && std::isfinite(sampleRate)) synth.setCurrentPlaybackSampleRate(sampleRate);
  juce::ignoreUnused(samplesPerBlockExpected);
  blockEvents.ensureSize(kBlockEventBytes);
  player->start(sampleRate);
}

void RKDrumSource::releaseResources() {}

void RKDrumSource::getNextAudioBlock(const juce::AudioSourceChannelInfo& info) {
  if (info.buffer == nullptr || info.numSamples <= 0) return;
  info.clearActiveBufferRegion();
  blockEvents.clear();
  player->process(blockEvents, info.startSample, info.numSamples);
  synth.renderNextBlock(*info.buffer, blockEvents, info.startSample, info.numSamples);
}

void RKDrumSource::stopPlay() {
  player->stop();
  player->setMidiFileObject(juce::MidiFile());
}

void RKDrumSource::setUpVoices() {
  synth.clearVoices();
  for (int i = 0; i < kVoices; ++i) synth.addVoice(new juce::SamplerVoice());
  synth.clearSounds();
}

std::unique_ptr<juce::InputStream> RKDrumSource::createAssetInputStream(juce::String folder, const char* fileName) {
  if (fileName == nullptr || fileName[0] == '\0' || !juce::File::isAbsolutePath(folder)) return nullptr;
  const juce::File file = juce::File(folder).getChildFile(juce::String::fromUTF8(fileName));
  if (!file.existsAsFile()) return nullptr;
  auto stream = std::make_unique<juce::FileInputStream>(file);
  if (!stream->openedOk()) return nullptr;
  return stream;
}

bool RKDrumSource::addSound(const juce::String& folder, const juce::String& fileName, const juce::String& name,
                            int note) {
  try {
    auto stream = createAssetInputStream(folder, fileName.toRawUTF8());
    if (stream == nullptr) return false;
    const juce::int64 fileBytes = stream->getTotalLength();
    auto reader = tonelink::audiofile::openWavReader(std::move(stream));
    if (reader == nullptr || !(reader->sampleRate >= 1.0 && reader->sampleRate <= kMaxFileRate)) return false;
    // A header may claim more frames than the file holds; the sampler would
    // allocate them all. Keep what the file can hold (also within an int).
    const auto bytesPerFrame = static_cast<juce::int64>(reader->numChannels) * reader->bitsPerSample / 8;
    if (bytesPerFrame > 0) reader->lengthInSamples = std::min(reader->lengthInSamples, fileBytes / bytesPerFrame);
    reader->lengthInSamples = std::min<juce::int64>(reader->lengthInSamples, std::numeric_limits<int>::max() - 8);
    // The sampler keeps no data for an empty file and would read through a
    // null buffer when the note plays.
    if (reader->lengthInSamples <= 0) return false;
    juce::BigInteger notes;
    notes.setBit(note);
    synth.addSound(
        new juce::SamplerSound(name, *reader, notes, note, kAttackSeconds, kReleaseSeconds, kMaxSampleSeconds));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int RKDrumSource::setUsingSampledSound(juce::String folder, juce::StringArray* skipped) {
  setUpVoices();
  int loaded = 0;
  for (const KitRow& row : kBuiltInKit) {
    const juce::String file(row.file);
    if (addSound(folder, file, file.upToLastOccurrenceOf(".wav", false, false), row.note))
      ++loaded;
    else
      skip(skipped, file);
  }
  log("setUsingSampledSound-----" + juce::String(loaded) + " sounds from " + folder);
  return loaded;
}

int RKDrumSource::setUsingSoundsJson(juce::String folder, juce::StringArray* skipped) {
  setUpVoices();
  auto stream = createAssetInputStream(folder, "sounds.json");
  if (stream == nullptr) {
    skip(skipped, "sounds.json: missing or unreadable");
    return 0;
  }
  if (stream->getTotalLength() > kMaxJsonBytes) {
    skip(skipped, "sounds.json: larger than a kit description can be");
    return 0;
  }
  const std::string raw = stream->readEntireStreamAsString().toStdString();
  if (nestedTooDeep(raw)) {
    skip(skipped, "sounds.json: nested deeper than " + juce::String(kMaxJsonDepth) + " levels");
    return 0;
  }
  const juce::String text =
      [&] {
        const std::string guarded = withLongIntegersAsDoubles(raw);
        return juce::String::fromUTF8(guarded.data(), static_cast<int>(guarded.size()));
      }();
  const juce::String start = text.trimStart();
  juce::var root;
  if (!(start.startsWithChar('{') || start.startsWithChar('[')) || juce::JSON::parse(text, root).failed()) {
    skip(skipped, "sounds.json: not JSON");
    return 0;
  }
  const juce::var wavs = root.isObject() ? root.getProperty("wavs", juce::var()) : juce::var();
  if (!wavs.isArray()) {
    skip(skipped, "sounds.json: no \"wavs\" array");
    return 0;
  }
  int loaded = 0;
  for (int i = 0; i < wavs.size(); ++i) {
    const juce::var& entry = wavs[i];
    const juce::String where = "sounds.json entry " + juce::String(i);
    if (!entry.isObject()) {
      skip(skipped, where + ": not an object");
      continue;
    }
    const juce::var name = entry.getProperty("wavName", juce::var());
    if (!name.isString() || name.toString().isEmpty()) {
      skip(skipped, where + ": no \"wavName\" text");
      continue;
    }
    const int note = noteOf(entry.getProperty("note", juce::var()));
    if (note < 0) {
      skip(skipped, where + " (" + name.toString() + "): no note in 0..127");
      continue;
    }
    if (addSound(folder, name.toString(), name.toString(), note))
      ++loaded;
    else
      skip(skipped, name.toString());
  }
  log("setUsingSoundsJson-----" + juce::String(loaded) + " sounds from " + folder);
  return loaded;
}
