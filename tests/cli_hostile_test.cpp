// The tool on hostile input and in hostile places: each row runs one command
// and expects exit 1, a "tonelink:" line naming the cause, and no output file
// left behind (neither empty nor partial).
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <string>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

#include "cli/ScratchFolder.h"
#include "clone/convert/RKDemoModel.h"
#include "clone/chain/RKKPA.h"
#include "tests/support/HostileFolders.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WavFiles.h"

namespace {

namespace fs = std::filesystem;
using tonelink::test::HostileFolder;
using tonelink::test::testHome;
using tonelink::test::utf8;
using tonelink::test::WavFormat;

#ifndef _WIN32
// Inputs, written once per run.
fs::path inputs() {
  // The lambda runs on the first call only, since a function-local static is initialised once per
  // process, so later calls just hand back the path. Reruns write over what an earlier run left in
  // the same folder.
  static const fs::path dir = [] {
    const fs::path d = testHome() / "cli-hostile";
    fs::create_directories(d);
    const auto tone = tonelink::test::sine(4096, 440.0, 44100, 0.5);
    // Spoiling index 100 is what the rows expecting "(sample 100)" rely on. The same index is then
    // overwritten with infinity for inf.wav, so each file holds exactly one bad sample.
    auto broken = tone;
    broken[100] = std::nanf("");
    tonelink::test::writeWav(d / "tone.wav", {tone}, 44100, WavFormat::Float32);
    tonelink::test::writeWav(d / "nan.wav", {broken}, 44100, WavFormat::Float32);
    broken[100] = std::numeric_limits<float>::infinity();
    tonelink::test::writeWav(d / "inf.wav", {broken}, 48000, WavFormat::Float32);
    // The header claims 1 Hz: converting it to 44100 Hz once asked for 44100
    // times the samples.
    tonelink::test::writeWav(d / "one_hz.wav", {tonelink::test::sine(2000, 0.01, 1, 0.5)}, 1, WavFormat::Int16);

    const std::string model = tonelink::clone::demoModelJson();
    // The stream is a temporary, so it is flushed and closed at the end of the statement. The
    // files written this way are therefore complete before any command reads them.
    std::ofstream(d / "demo.nam", std::ios::binary) << model;
    const auto withRate = [&](const std::string& name, const std::string& rate) {
      std::string m = model;
      // The search text must match the demo model's JSON exactly, without a space after the colon.
      // If it were absent, find would give npos and replace would throw std::out_of_range, instead
      // of quietly writing an unchanged model.
      const std::string at = "\"sample_rate\":48000";
      m.replace(m.find(at), at.size(), "\"sample_rate\":" + rate);
      std::ofstream(d / name, std::ios::binary) << m;
    };
    withRate("rate0.nam", "0");
    withRate("rate-1.nam", "-1");
    withRate("rate1.nam", "1");
    withRate("rate1e12.nam", "1e12");
    std::string weights = model;
    // The 11 is the length of "weights":[ with its quotes, so the new value lands as weight 0.
    // 1e39 is a valid double but lies above the largest float, about 3.4e38.
    weights.insert(weights.find("\"weights\":[") + 11, "1e39,");
    // Cuts from the last comma in the whole text up to the next bracket, so [1e39,a,b,c] becomes
    // [1e39,a,b]. This needs the weights array to hold the last comma of the file.
    weights.erase(weights.rfind(','), weights.find(']', weights.rfind(',')) - weights.rfind(','));  // same count
    std::ofstream(d / "inf_weight.nam", std::ios::binary) << weights;
    const std::size_t levels = 150000;
    // Puts the nested arrays in front as a first member; substr(1) drops the model's own opening
    // brace, because the new text already supplies one.
    std::ofstream(d / "nested.nam", std::ios::binary)
        << "{\"metadata\":" + std::string(levels, '[') + std::string(levels, ']') + "," + model.substr(1);

    auto kpa = std::make_unique<RKKPA>();
    kpa->init(44100.0f);
    const tonelink::clone::CloneRecord record = kpa->buildRecord();
    std::ofstream(d / "plain.clo", std::ios::binary)
        .write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
    // A plain file where a folder is needed: as XDG_CACHE_HOME it makes the cache impossible to
    // create, whatever rights the user running the tests has.
    std::ofstream(d / "not-a-folder", std::ios::binary) << "x";
    // A one-sound kit and a one-note pattern (format 0, 96 ticks a quarter).
    fs::create_directories(d / "kit");
    // Without overwrite_existing the copy would fail on a second run that finds a.wav already
    // there.
    fs::copy_file(d / "tone.wav", d / "kit" / "a.wav", fs::copy_options::overwrite_existing);
    std::ofstream(d / "kit" / "sounds.json") << R"({"wavs": [{"wavName": "a.wav", "note": 36}]})";
    const unsigned char pattern[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0, 0, 12,
                                     0x00, 0x99, 36, 100, 0x60, 0x89, 36, 0, 0x00, 0xFF, 0x2F, 0x00};
    std::ofstream(d / "one-note.mid", std::ios::binary).write(reinterpret_cast<const char*>(pattern), sizeof pattern);
    return d;
  }();
  return dir;
}

#endif

// Here is an ordinary folder emptied before the command; the other two come from HostileFolder,
// which can give a reason to skip where the machine cannot provide one.
enum class Where { Here, Full, ReadOnly };

// The name also becomes the test's suffix and part of its output folder, so it must be unique and
// made of letters, digits or underscores.
struct ToolCase {
  const char* name;
  // Reaches the shell unquoted so that it splits into arguments at spaces; the folder paths put in
  // for IN/ and OUT/ must therefore hold no spaces.
  std::string args;  // "IN/" stands for the inputs folder, "OUT/" for where outputs go
  Where where;
  const char* says;  // a part of the tool's stderr
  // Shell assignments such as NAME=value, which apply to that one command and not to the test
  // program. The default lets rows leave it out.
  std::string prefix = {};  // environment settings before the command
};

// GoogleTest prints parameters through this, so a failing row shows its name.
std::ostream& operator<<(std::ostream& os, const ToolCase& c) { return os << c.name; }

#ifndef _WIN32
// The search resumes after the inserted text, so a replacement that contains the search text is
// not expanded again: with "/tmp/IN/" for "IN/", "IN/a" becomes "/tmp/IN/a" and the next search
// starts at 8. The search text must not be empty, since it would match at every position and the
// loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

#endif

class Tool : public testing::TestWithParam<ToolCase> {};

TEST_P(Tool, RefusesWithTheCauseAndLeavesNoOutput) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the tool through a POSIX shell";
#else
  const ToolCase& c = GetParam();
  inputs();  // written before any file-size limit applies
  const std::string folderName = std::string("cli-out-") + c.name;
  std::unique_ptr<HostileFolder> hostile;
  fs::path out = testHome() / folderName;
  if (c.where == Where::Here) {
    // Clears what an earlier run left, so an old out.wav cannot hide a newly written one from the
    // comparison of listings.
    fs::remove_all(out);
    fs::create_directories(out);
  } else {
    // The pointer is declared outside this branch so that the folder object lives until the last
    // listing at the end of the test.
    hostile = std::make_unique<HostileFolder>(c.where == Where::Full ? HostileFolder::Kind::Full
                                                                      : HostileFolder::Kind::ReadOnly,
                                              folderName);
    if (!hostile->skipReason.empty()) GTEST_SKIP() << hostile->skipReason;
    out = hostile->dir;
  }
  // Comparing listings instead of asking for an empty folder allows a hostile folder to have
  // entries of its own. Only top-level paths are compared, not file contents.
  std::set<fs::path> before;
  for (const auto& e : fs::directory_iterator(out)) before.insert(e.path());
  const std::string args = replaced(replaced(c.args, "IN/", utf8(inputs()) + "/"), "OUT/", utf8(out) + "/");
  // Standard error through a pipe: a file-size limit would cut a file short.
  const std::string command = replaced(c.prefix, "IN/", utf8(inputs()) + "/") + " '" + std::string(TONELINK_TOOL) +
                              "' " + args + " 2>&1 > /dev/null";
  // Holds standard error alone: the command first points it at the pipe and only then sends
  // standard output to /dev/null. With the two redirections swapped, both would be discarded.
  std::string said;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char chunk[4096];
  // Reads until end of file before pclose waits for the command; closing earlier could end the
  // tool with a broken pipe and change its status.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) said.append(chunk, n);
  const int status = ::pclose(pipe);

  // A crash can show up here as a signal or, when the shell in between reports it, as an exit
  // status above 128, which the next check refuses.
  ASSERT_TRUE(WIFEXITED(status)) << command << "\n" << said;
  EXPECT_EQ(WEXITSTATUS(status), 1) << said;
  EXPECT_NE(said.find(std::string("tonelink: ")), std::string::npos) << said;
  EXPECT_NE(said.find(c.says), std::string::npos) << said;
  std::set<fs::path> after;
  for (const auto& e : fs::directory_iterator(out)) after.insert(e.path());
  EXPECT_EQ(after, before);
#endif
}

// Rows on a Full or ReadOnly folder use only unspoiled inputs, so the failure has to come from the
// write. A bare OUT/ expands to the folder itself, which is how RenderIntoAFolder names a folder
// as its output file.
const ToolCase kCases[] = {
    {"NestedModel", "render IN/nested.nam IN/tone.wav OUT/out.wav", Where::Here, "nests deeper than 64 levels"},
    {"WeightOverflowsToInfinity", "render IN/inf_weight.nam IN/tone.wav OUT/out.wav", Where::Here,
     "Model weight 0 (1e+39) is not a finite float"},
    {"ModelRateZero", "render IN/rate0.nam IN/tone.wav OUT/out.wav", Where::Here,
     "\"sample_rate\" gives a sample rate of 0 Hz; only 8000 to 384000 Hz are taken (a model file without "
     "\"sample_rate\" renders at 48000 Hz)"},
    {"ModelRateNegative", "render IN/rate-1.nam IN/tone.wav OUT/out.wav", Where::Here, "a sample rate of -1 Hz"},
    {"ModelRateOne", "render IN/rate1.nam IN/tone.wav OUT/out.wav", Where::Here, "a sample rate of 1 Hz"},
    {"ModelRateHuge", "render IN/rate1e12.nam IN/tone.wav OUT/out.wav", Where::Here, "a sample rate of 1e+12 Hz"},
    {"WavAtOneHertz", "wav normalize IN/one_hz.wav", Where::Here, "claims a sample rate of 1 Hz"},
    {"WavWithNaN", "wav normalize IN/nan.wav", Where::Here, "not a finite number (sample 100)"},
    {"WavWithInfinity", "wav normalize IN/inf.wav", Where::Here, "not a finite number (sample 100)"},
    {"WavIntoUnwritableCache", "wav normalize IN/tone.wav", Where::Here, "cannot write", "XDG_CACHE_HOME=IN/not-a-folder"},
    {"RenderModelNaN", "render IN/demo.nam IN/nan.wav OUT/out.wav", Where::Here, "not a finite number (sample 100)"},
    {"RenderRecordNaN", "render IN/plain.clo IN/nan.wav OUT/out.wav", Where::Here, "not a finite number (sample 100)"},
    {"RenderRecordOneHertz", "render IN/plain.clo IN/one_hz.wav OUT/out.wav", Where::Here, "a sample rate of 1 Hz"},
    {"ConvertOneHertzSignal", "convert IN/demo.nam -o OUT/out.clo --signal IN/one_hz.wav", Where::Here,
     "claims a sample rate of 1 Hz"},
    {"ConvertNaNSignal", "convert IN/demo.nam -o OUT/out.clo --signal IN/inf.wav", Where::Here,
     "not a finite number (sample 100)"},
    {"RenderIntoAFolder", "render IN/demo.nam IN/tone.wav OUT/", Where::Here, "it is a folder"},
    {"RenderModelToFullDisk", "render IN/demo.nam IN/tone.wav OUT/out.wav", Where::Full, "cannot write"},
    {"RenderModelToReadOnlyFolder", "render IN/demo.nam IN/tone.wav OUT/out.wav", Where::ReadOnly, "cannot write"},
    {"RenderRecordToFullDisk", "render IN/plain.clo IN/tone.wav OUT/out.wav", Where::Full, "cannot write"},
    {"RenderRecordToReadOnlyFolder", "render IN/plain.clo IN/tone.wav OUT/out.wav", Where::ReadOnly, "cannot write"},
    {"DemoModelToFullDisk", "demo-model OUT/demo.nam", Where::Full, "cannot write"},
    {"DemoModelToReadOnlyFolder", "demo-model OUT/demo.nam", Where::ReadOnly, "cannot write"},
    {"CompressToFullDisk", "compress IN/demo.nam OUT/demo.lzo", Where::Full, "cannot write"},
    {"DrumRenderToFullDisk", "drum render IN/one-note.mid --kit IN/kit --json -o OUT/drums.wav", Where::Full, "cannot write"},
    // A whole conversion (the device's own fit: a few seconds) whose record cannot be stored.
    {"ConvertRecordToFullDisk", "convert IN/demo.nam --fit exact -o OUT/demo.clo", Where::Full, "cannot write"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Tool, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ToolCase>& p) { return std::string(p.param.name); });

#ifndef _WIN32
// A fresh iterator equals the end iterator only when the folder is empty. A folder that cannot be
// opened throws.
bool anyEntryIn(const fs::path& dir) { return fs::directory_iterator(dir) != fs::directory_iterator(); }
#endif

// Stopped by the user or the system while it works, convert removes its work
// folder on the way out.
class Interrupted : public testing::TestWithParam<int> {};

// Starts a conversion with its temporary folder redirected to an empty one, waits until something
// appears there, sends the signal, and expects an orderly exit with nothing left.
TEST_P(Interrupted, ConvertRemovesItsWorkFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "sends POSIX signals";
#else
  const int signal = GetParam();
  const fs::path tmp = testHome() / ("interrupted-" + std::to_string(signal));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  // The record's path lies in the watched folder too, so the final emptiness check also covers a
  // finished or partial record.
  const std::string model = utf8(inputs() / "demo.nam"), record = utf8(tmp / "demo.clo");
  const std::string env = "TMPDIR=" + utf8(tmp);
  std::vector<std::string> args{TONELINK_TOOL, "convert", model, "-o", record};
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must stay unchanged until the spawn; the
  // closing null marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment{env};
  // rfind with position 0 tests for a prefix. Dropping the inherited TMPDIR leaves a single entry,
  // as it is not certain which of two duplicates a program would see.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("TMPDIR=", 0) != 0) environment.emplace_back(*e);
  // Pointers are taken only once the list is complete: a later emplace_back could move the strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Spawned directly, without a shell, so pid is the tool itself and the signal reaches it.
  // posix_spawn returns the error number, with 0 for success.
  ASSERT_EQ(posix_spawn(&pid, TONELINK_TOOL, &quiet, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&quiet);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!anyEntryIn(tmp) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Noted before the signal, because the folder should be gone afterwards, but asserted only after
  // waitpid, so that a failure leaves no child process behind.
  const bool started = anyEntryIn(tmp);
  ::kill(pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(started) << "no work folder appeared";
  // A process that did not handle the signal would be ended by it and fail here.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  // By shell convention, SIGINT (2) gives 130 and SIGTERM (15) gives 143.
  EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
  EXPECT_FALSE(anyEntryIn(tmp));
#endif
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& p) { return p.param == SIGINT ? "Interrupt" : "Terminate"; });

// Work folders of crashed runs: only ours (the name, the owner) and only old ones go.
TEST(StaleScratchFolders, OnlyOldFoldersOfOurNameGo) {
  const fs::path tmp = testHome() / "stale-scratch";
  fs::remove_all(tmp);
  // The first two names are well formed, with 16 hex digits after the prefix. The third has no hex
  // suffix, the fourth ends in g, and the fifth has another prefix.
  const char* const names[] = {"tonelink-convert-0123456789abcdef", "tonelink-convert-fedcba9876543210",
                               "tonelink-convert-notours", "tonelink-convert-0123456789abcdeg", "other-0123456789abcdef"};
  for (const char* n : names) {
    fs::create_directories(tmp / n / "inside");
    std::ofstream(tmp / n / "inside" / "file.wav") << "x";
  }
  std::ofstream(tmp / "tonelink-convert-00000000000000ff") << "a file, not a folder";
  const auto twoDaysAgo = fs::file_time_type::clock::now() - std::chrono::hours(48);
  std::error_code ec;
  // Ageing comes after the contents are written, since adding an entry renews a folder's time.
  // names[1] is left out on purpose: it is the well-formed but recent folder that must stay.
  for (const char* n : {names[0], names[2], names[3], names[4]}) {
    fs::last_write_time(tmp / n, twoDaysAgo, ec);
    // A folder's time cannot be set through this call on Windows (it opens no directory handle).
    if (ec) GTEST_SKIP() << "cannot age a folder here: " << ec.message();
  }
  fs::last_write_time(tmp / "tonelink-convert-00000000000000ff", twoDaysAgo);

  const juce::File parent(juce::String::fromUTF8(utf8(tmp).c_str()));
  // Only names[0] is a folder, well named and old, hence the count of 1. It is not empty, so
  // removing it has to be recursive.
  EXPECT_EQ(tonelink::cli::removeStaleScratchFolders("tonelink-convert", parent, 24.0), 1);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.insert(utf8(e.path().filename()));
  EXPECT_EQ(left, (std::set<std::string>{names[1], names[2], names[3], names[4], "tonelink-convert-00000000000000ff"}));
}

}  // namespace
