// Hostile input and hostile places to write: every writer leaves a whole file
// or none on a full disk, in a read-only folder and where a folder stands,
// and nonsense rates and non-finite samples are refused with their cause.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include "audiofile/RKNormalWav.h"
#include "bridge/RKAtomicFile.h"
#include "clone/convert/RKDemoModel.h"
#include "clone/convert/RKNamConvert.h"
#include "clone/convert/RKNamRender.h"
#include "tests/support/HostileFolders.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WavFiles.h"

namespace {

namespace fs = std::filesystem;
using tonelink::test::HostileFolder;
using tonelink::test::testHome;
using tonelink::test::utf8;

// fromUTF8 is needed because a juce::String built from a plain char pointer expects ASCII, which
// would spoil a home path with other letters.
juce::File jfile(const fs::path& p) { return juce::File(juce::String::fromUTF8(utf8(p).c_str())); }

// Folder with the input files, filled on the first call and reused afterwards. The static
// initializer runs once, so later callers get the path without writing anything.
fs::path inputs() {
  static const fs::path dir = [] {
    const fs::path d = testHome() / "hostile-inputs";
    fs::create_directories(d);
    tonelink::test::writeWav(d / "tone.wav", {tonelink::test::sine(4410, 440.0, 44100, 0.5)}, 44100,
                             tonelink::test::WavFormat::Int16);
    return d;
  }();
  return dir;
}

// One writer of the library: writes target, true when it says it did.
struct Writer {
  const char* name;
  std::function<bool(const fs::path& target)> write;
};

// Wraps each writer in the same call shape, so one test body can hold them all to the same rule.
// NormalWav also reads tone.wav, which must exist before its target folder turns hostile.
const Writer kWriters[] = {
    {"Record",
     [](const fs::path& t) {
       tonelink::clone::CloneRecord record{};
       record.fill(0x5A);
       return tonelink::clone::writeRecordFile(utf8(t), record);
     }},
    {"NormalWav",
     [](const fs::path& t) { return tonelink::audiofile::writeNormalWav(jfile(inputs() / "tone.wav"), jfile(t), 48000.0); }},
    {"DemoModel", [](const fs::path& t) { return tonelink::clone::writeDemoModel(jfile(t)); }},
    {"WholeFile",
     [](const fs::path& t) {
       // A large text, so that a write that breaks off midway would leave a visible partial file.
       const std::string text(100000, 'x');
       return tonelink::bridge::writeWholeFile(jfile(t), text.data(), text.size());
     }},
};

// The order matters: caseName uses the value as an index into its own list of names, and the test
// puts the number into the folder name.
enum class Place { Full, ReadOnly, FolderInTheWay, Writable };

struct WriterCase {
  Writer writer;
  Place place;
};

// Builds names such as RecordToFullDisk from the writer and the place.
std::string caseName(const testing::TestParamInfo<WriterCase>& p) {
  static const char* const places[] = {"FullDisk", "ReadOnlyFolder", "FolderInTheWay", "Writable"};
  return std::string(p.param.writer.name) + "To" + places[static_cast<int>(p.param.place)];
}

// Lists the names directly inside dir, hidden ones included, so a temporary file left beside the
// target shows up when two sets are compared.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(utf8(e.path().filename()));
  return names;
}

// Lets GoogleTest print a case by its writer's name instead of dumping the object's bytes.
std::ostream& operator<<(std::ostream& os, const WriterCase& c) { return os << c.writer.name; }

class WriterIn : public testing::TestWithParam<WriterCase> {};

// The result says what happened, and the folder holds the whole file or
// nothing new: no empty file, no partial one, no temporary left behind.
TEST_P(WriterIn, LeavesTheWholeFileOrNothing) {
  const auto& [writer, place] = GetParam();
  inputs();  // written before any file-size limit applies
  // Each writer and place gets its own folder, for example writers-Record0 for the full disk, so
  // cases cannot see each other's files.
  const std::string folderName = std::string("writers-") + writer.name + std::to_string(static_cast<int>(place));
  // Declared outside the branch so that the hostile folder object lives through the write and the
  // checks after it.
  std::unique_ptr<HostileFolder> hostile;
  fs::path dir = testHome() / folderName;
  if (place == Place::Full || place == Place::ReadOnly) {
    hostile = std::make_unique<HostileFolder>(place == Place::Full ? HostileFolder::Kind::Full : HostileFolder::Kind::ReadOnly,
                                              folderName);
    if (!hostile->skipReason.empty()) GTEST_SKIP() << hostile->skipReason;
    dir = hostile->dir;
  } else {
    // Clears what an earlier run left, since the checks compare the complete folder contents.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  const fs::path target = dir / "out.bin";
  if (place == Place::FolderInTheWay) fs::create_directory(target);
  if (place == Place::Writable) std::ofstream(target, std::ios::binary);  // an empty file to replace
  // Taken after the target folder or empty file is in place, so that these count as already there.
  const auto before = namesIn(dir);

  const bool written = writer.write(target);

  if (place == Place::Writable) {
    // Success must replace the empty file with one that has content, and leave no second name
    // beside it.
    EXPECT_TRUE(written);
    EXPECT_EQ(namesIn(dir), std::set<std::string>{"out.bin"});
    EXPECT_GT(fs::file_size(target), 0u);
    return;
  }
  EXPECT_FALSE(written);
  // An unchanged set rules out both a new target and a leftover temporary. With a folder in the
  // way the set is just out.bin, and the next check makes sure it is still a folder.
  EXPECT_EQ(namesIn(dir), before);
  if (place == Place::FolderInTheWay) {
    EXPECT_TRUE(fs::is_directory(target));
  }
}

// Crosses the four writers with the four places, giving 16 cases.
std::vector<WriterCase> writerCases() {
  std::vector<WriterCase> cases;
  for (const auto& w : kWriters)
    for (Place p : {Place::Full, Place::ReadOnly, Place::FolderInTheWay, Place::Writable}) cases.push_back({w, p});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Places, WriterIn, testing::ValuesIn(writerCases()), caseName);

// A model, a test signal, and what rendering must say about them.
struct RenderCase {
  const char* name;
  const char* sampleRate;  // the model's "sample_rate" member as JSON, "" for none
  std::function<std::vector<float>()> signal;
  // The rate written into the WAV header only. The samples stay as generated, so a header can
  // claim 1 Hz over an ordinary tone.
  int signalRate;
  const char* refusal;  // a part of the exception's text; "" when it renders
};

std::ostream& operator<<(std::ostream& os, const RenderCase& c) { return os << c.name; }

std::vector<float> tone() { return tonelink::test::sine(2048, 440.0, 44100, 0.5); }
// The bad value sits at index 100, the position the refusal text must name.
std::vector<float> withSample(float v) {
  auto x = tone();
  x[100] = v;
  return x;
}

// The two non-finite signals take different routes: one model runs at the signal's own 44100 Hz,
// the other at 48000 Hz and needs resampling. Both must report the position in the original
// signal. A missing rate is not an error, while a rate of 0 is.
const RenderCase kRenderCases[] = {
    {"RateMissingRendersAtTheDefault", "", tone, 44100, ""},
    {"RateZero", "0", tone, 44100, "a sample rate of 0 Hz; only 8000 to 384000 Hz"},
    {"RateNegative", "-1", tone, 44100, "a sample rate of -1 Hz"},
    {"RateOne", "1", tone, 44100, "a sample rate of 1 Hz"},
    {"RateHuge", "1e12", tone, 44100, "renders at 48000 Hz"},
    {"SignalNaNAtTheModelRate", "44100", [] { return withSample(std::nanf("")); }, 44100, "not a finite number (sample 100)"},
    {"SignalInfinityResampled", "48000", [] { return withSample(std::numeric_limits<float>::infinity()); }, 44100,
     "not a finite number (sample 100)"},
    {"SignalAtOneHertzAtTheModelRate", "44100", tone, 1, "claims a sample rate of 1 Hz"},
    {"SignalAtOneHertzResampled", "48000", tone, 1, "claims a sample rate of 1 Hz"},
};

class Rendering : public testing::TestWithParam<RenderCase> {};

// Edits the demo model's rate, writes the model and the signal, renders, then compares either the
// result or the exception's text with the case.
TEST_P(Rendering, RefusesNonsenseWithItsCause) {
  const RenderCase& c = GetParam();
  const fs::path dir = testHome() / "render-refusals" / c.name;
  fs::create_directories(dir);
  std::string model = tonelink::clone::demoModelJson();
  const std::string rate = "\"sample_rate\":48000";
  // The edit below depends on this exact text. Without the assertion, a change in the demo JSON's
  // spacing or rate would make replace throw instead of failing clearly.
  ASSERT_NE(model.find(rate), std::string::npos);
  // For a missing rate the member is swapped for an unrelated one rather than deleted, which keeps
  // the commas around it valid JSON.
  model.replace(model.find(rate), rate.size(), *c.sampleRate ? "\"sample_rate\":" + std::string(c.sampleRate) : "\"x\":0");
  std::ofstream(dir / "model.nam", std::ios::binary) << model;
  // Float32 is needed because 16-bit samples cannot hold NaN or infinity.
  tonelink::test::writeWav(dir / "signal.wav", {c.signal()}, c.signalRate, tonelink::test::WavFormat::Float32);

  std::string refusal;
  int rendered = 0;
  try {
    rendered = tonelink::clone::renderModel(utf8(dir / "model.nam"), jfile(dir / "signal.wav").getFullPathName(),
                                            jfile(dir / "response.wav").getFullPathName(), {}, nullptr, nullptr,
                                            jfile(dir / "at-rate.wav"));
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  if (*c.refusal == '\0') {
    EXPECT_EQ(refusal, "");
    EXPECT_EQ(rendered, tonelink::clone::kDefaultModelRate);
    return;
  }
  // If nothing was thrown, refusal is still empty and the search fails, so an unexpected success
  // is caught here too.
  EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
  // A refused render must not leave a response file that could be taken for a result.
  EXPECT_FALSE(fs::exists(dir / "response.wav"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Rendering, testing::ValuesIn(kRenderCases),
                         [](const testing::TestParamInfo<RenderCase>& p) { return std::string(p.param.name); });

}  // namespace
