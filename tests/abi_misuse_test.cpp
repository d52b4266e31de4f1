// Host misuse of the C interface: null pointers, negative and huge lengths,
// dead, failed and foreign handles, folders where files belong, and calls in
// the wrong order. Every row must give the documented result and never crash
// (the suite also runs under ASan+UBSan).
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "firmware/FirmwareImage.h"
#include "tests/support/FakeDartVm.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WavFiles.h"
#include "tonelink.h"

namespace {

using tonelink::test::utf8;

// The scan callback takes just indices and a count, with no context argument, so results travel
// through this global. Each callback replaces the contents instead of appending, so a caller that
// still needs an earlier scan's indices must copy them first.
std::vector<int32_t> g_scan;
extern "C" void collectScan(const int32_t* indices, int32_t count) { g_scan.assign(indices, indices + count); }

// What a row may use: a live device on a simulated port pair, a handle that
// was disconnected, one whose ports never opened, one the library never made,
// and files of each kind.
struct World {
  // A row that disconnects this handle itself must set it to null, or TearDown would disconnect it
  // a second time.
  RKDevice* live = nullptr;
  RKDevice* dead = nullptr;
  RKDevice* failed = nullptr;
  // Points at an int inside the fixture: non-null and readable, but no device. An export has to
  // refuse it without using it as one.
  RKDevice* foreign = nullptr;
  std::string folder, image, junk;
  std::string nestedModel, oneHertzWav, nanWav;  // hostile files
};

struct Row {
  const char* name;
  // Takes the World by reference so that a row can clear a handle it has used up. The 64-bit
  // result leaves room to fold several return codes into one number.
  std::function<int64_t(World&)> call;
  int64_t expected;
};

// GoogleTest prints a parameter through this operator. Without it a failing row would be shown as
// raw bytes instead of by name.
std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }

// For calls that return nothing to compare: reaching the return is the whole test, so these rows
// expect 0, and a crash ends the process before it.
int64_t noCrash(const std::function<void()>& f) {
  f();
  return 0;
}
// Keeps null apart from empty text: -1 against 0. The rows need the difference, since
// getAppNormalWav fails with empty text and getNormalWav with null.
int64_t textLength(const char* s) { return s == nullptr ? -1 : static_cast<int64_t>(std::strlen(s)); }
// Message ids are not fixed in advance, so every non-negative id becomes 1. A negative code passes
// through unchanged, and a failing row then shows which code it got.
int64_t isId(int32_t id) { return id >= 0 ? 1 : id; }

class AbiMisuse : public testing::TestWithParam<Row> {
 protected:
  // Builds a complete World for each row, so a row may disconnect or misuse its handles without
  // affecting the next one. The fake VM is cleared and its table installed before a device exists
  // that could post to it.
  void SetUp() override {
    tonelink::test::FakeDartVm::instance().clear();
    ASSERT_EQ(InitDartApiDL(tonelink::test::FakeDartVm::instance().makeTable({})), 0);
    // The static counter gives each row in a run its own port name, so a scan filtered by that
    // name can single out this row's simulator.
    name = "TL Misuse " + std::to_string(serial++);
    sim = simulatorCreate(name.c_str());
    ASSERT_NE(sim, nullptr);
    w.live = connect();
    // Neither index can come from a scan, so no port opens. The call still hands back a handle,
    // which accepts sends but is reported as not connected.
    w.failed = connectDevice(-1, 1 << 30, nullptr, 0, 0, 0);
    // Made after live and failed on purpose. If it were disconnected before they were created, one
    // of them might be given its old address, and the dead handle would then name a working
    // device.
    w.dead = connect();
    disConnectDevice(w.dead);
    w.foreign = reinterpret_cast<RKDevice*>(&foreignObject);
    const auto dir = tonelink::test::testHome() / "misuse";
    // Also creates the parent folder, which the file writes below rely on. The .bin ending makes
    // the path look like a file, so a check of the extension alone would not reject it.
    std::filesystem::create_directories(dir / "folder.bin");
    w.folder = utf8(dir / "folder.bin");
    w.image = utf8(dir / "image.bin");
    w.junk = utf8(dir / "junk.wav");
    // The image's target is the simulator's own name, which is what lets an update on the live
    // device start and return 0. A different name here would turn the update rows into refusals.
    const auto image = tonelink::firmware::buildImage(name, 'V', 1, 2, 3, {{1, std::vector<uint8_t>(100, 7)}});
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a row can open the image.
    std::ofstream(w.image, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                   static_cast<std::streamsize>(image.size()));
    std::ofstream(w.junk, std::ios::binary) << "RIFF not really";
    w.nestedModel = utf8(dir / "nested.nam");
    w.oneHertzWav = utf8(dir / "one_hz.wav");
    w.nanWav = utf8(dir / "nan.wav");
    // These files do not depend on the row, and the nested one is large, so they are written once
    // and reused. The presence of nested.nam stands for all three: after changing how one is made,
    // remove it or the old files stay in use.
    if (!std::filesystem::exists(dir / "nested.nam")) {
      // Deep enough to overflow the stack of a recursive copy, as a model file once did.
      const std::size_t levels = 150000;
      // The brackets balance and the other fields are present, so the text is well-formed JSON of
      // about 300,000 characters. Depth is the only unusual thing about it.
      std::ofstream(dir / "nested.nam", std::ios::binary)
          << "{\"metadata\":" + std::string(levels, '[') + std::string(levels, ']') +
                 R"(,"version":"0.5.4","architecture":"Linear","config":{"receptive_field":1,"bias":false},"weights":[1])"
                 "}";
      // The header claims 1 Hz: 44100 times the samples at 44100 Hz.
      tonelink::test::writeWav(dir / "one_hz.wav", {tonelink::test::sine(2000, 0.01, 1, 0.5)}, 1,
                               tonelink::test::WavFormat::Int16);
      auto samples = tonelink::test::sine(1000, 440.0, 44100, 0.5);
      // A single NaN among ordinary samples. The file has to be Float32, because the integer
      // formats have no way to store one.
      samples[10] = std::nanf("");
      tonelink::test::writeWav(dir / "nan.wav", {samples}, 44100, tonelink::test::WavFormat::Float32);
    }
  }
  void TearDown() override {
    // Null here is harmless, which rows that have already disconnected the device depend on.
    // Devices go before the simulator whose ports they hold.
    disConnectDevice(w.live);
    checkDeviceConnecting(w.failed);  // releases it
    simulatorDestroy(sim);
  }
  // Finds the simulator's two ports by name and opens them, giving null unless the last results
  // hold exactly one index each. SetUp calls it twice, so live and dead were opened on the same
  // port pair.
  RKDevice* connect() {
    g_scan.clear();
    scanInDevice(name.c_str(), &collectScan);
    // Has to be a copy: the output scan below overwrites g_scan through the same callback.
    const auto in = g_scan;
    scanOutDevice(name.c_str(), &collectScan);
    if (in.size() != 1 || g_scan.size() != 1) return nullptr;
    RKDevice* d = connectDevice(in[0], g_scan[0], name.c_str(), 1, 2, 3);
    registerSendPort(d, 99);
    return d;
  }

  static inline int serial = 0;
  std::string name;
  void* sim = nullptr;
  int foreignObject = 0;
  World w;
};

const uint8_t kBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
// Conversions go on after the call returns, so their output buffer and size must outlive the row.
// Locals in a row's lambda could be gone while a job still holds their addresses.
uint8_t g_out[60000];
// The value -7 marks "not written". It is not reset between rows, so the checks hold only while
// every conversion in this file fails; a row with a successful one would need its own variable.
int g_size = -7;

}  // namespace

TEST_P(AbiMisuse, GivesTheDocumentedResult) { EXPECT_EQ(GetParam().call(w), GetParam().expected); }

// Drum rows come first: no row initialises the drum machine, so they all see it before init.
INSTANTIATE_TEST_SUITE_P(
    Calls, AbiMisuse,
    testing::Values(
        Row{"DrumPlayBeforeInit", [](World&) { return int64_t{playDrum(1)}; }, 0},
        Row{"DrumPauseBeforeInit", [](World&) { return int64_t{pauseDrum()}; }, 0},
        Row{"DrumStopBeforeInit", [](World&) { return int64_t{stopDrum()}; }, 0},
        Row{"DrumOpenNullBeforeInit", [](World&) { return int64_t{openMidiFilePath(nullptr)}; }, 0},
        Row{"DrumTempoAndVelocityBeforeInit",
            [](World&) {
              // Both values are out of range. The tempo merely has to be survived, while the
              // velocity is read back: 500 must come out as 100.
              setBpm(-5);
              setVelocity(500);
              return int64_t{getVelocity()};
            },
            100},
        Row{"BridgeNullCallbackAndHandles",
            [](World&) {
              return noCrash([] {
                executeCallback(nullptr);
                registerSendPort(nullptr, 5);
                for (int id : {0, 2, 9, -1}) timerCallback(nullptr, id);
              });
            },
            0},
        Row{"TimerOnDeadAndForeignHandles",
            [](World& w) {
              return noCrash([&] {
                // The comma operator puts both calls in the loop body, so each id is tried on the
                // dead and the foreign handle.
                for (int id : {0, 2}) timerCallback(w.dead, id), timerCallback(w.foreign, id);
              });
            },
            0},
        Row{"ScanWithNullFilterAndCallback", [](World&) { return noCrash([] { scanInDevice(nullptr, nullptr); scanOutDevice(nullptr, nullptr); }); }, 0},
        Row{"SendOnNullHandle", [](World&) { return int64_t{sendMidiMessage(nullptr, 1, kBytes, 8, 0x11)}; }, -1},
        Row{"SendOnDeadHandle", [](World& w) { return int64_t{sendMidiMessage(w.dead, 1, kBytes, 8, 0x11)}; }, -1},
        Row{"SendOnForeignHandle", [](World& w) { return int64_t{sendMidiMessage(w.foreign, 1, kBytes, 8, 0x11)}; }, -1},
        Row{"SendNullBytesWithLength", [](World& w) { return isId(sendMidiMessage(w.live, 1, nullptr, 1 << 30, 0x11)); }, 1},
        Row{"SendNegativeLength", [](World& w) { return isId(sendMidiMessage(w.live, 1, kBytes, -8, 0x11)); }, 1},
        Row{"SendOnFailedConnection", [](World& w) { return isId(sendMidiMessage(w.failed, 1, kBytes, 8, 0x11)); }, 1},
        Row{"ProcessCallbackOnDeadHandle", [](World& w) { return int64_t{deviceProcessCallback(w.dead, 5)}; }, -1},
        Row{"ProcessCallbackOnForeignHandle", [](World& w) { return int64_t{deviceProcessCallback(w.foreign, 5)}; }, -1},
        Row{"CompressOnDeadHandle", [](World& w) { return int64_t{setDeviceCompress(w.dead, 1)}; }, 0},
        Row{"CompressOnNullHandle", [](World&) { return int64_t{setDeviceCompress(nullptr, 1)}; }, 0},
        Row{"VerifyWritesOnNullDeadForeignHandles",
            [](World& w) {
              // Each refusal is -1, so three of them add up to -3.
              return int64_t{setDeviceVerifyWrites(nullptr, 1) + setDeviceVerifyWrites(w.dead, 1) +
                             setDeviceVerifyWrites(w.foreign, 1)};
            },
            -3},
        Row{"VerifyWritesGivesThePreviousSetting",
            [](World& w) {
              return int64_t{setDeviceVerifyWrites(w.live, 7) * 100 + setDeviceVerifyWrites(w.live, 0) * 10 +
                             setDeviceVerifyWrites(w.live, 0)};
            },
            10},
        Row{"NoFilterListNullOrNegative",
            [](World& w) {
              return noCrash([&] {
                // The live handle gets the bad lists and the bad handles get a good list, so each
                // call has one thing wrong with it.
                setNoFilterArray(w.live, nullptr, 5);
                setNoFilterArray(w.live, kBytes, -3);
                setNoFilterArray(w.dead, kBytes, 8);
                setNoFilterArray(nullptr, kBytes, 8);
              });
            },
            0},
        Row{"CheckDeadHandle", [](World& w) { return int64_t{checkDeviceConnecting(w.dead)}; }, 0},
        Row{"CheckForeignHandle", [](World& w) { return int64_t{checkDeviceConnecting(w.foreign)}; }, 0},
        Row{"CheckFailedConnection", [](World& w) { return int64_t{checkDeviceConnecting(w.failed)}; }, 0},
        Row{"DisconnectNullDeadForeignTwice",
            [](World& w) {
              return noCrash([&] {
                // SetUp has already disconnected the dead handle, so these are its second and
                // third disconnects. Repeating one must change nothing.
                for (int i = 0; i < 2; ++i) disConnectDevice(nullptr), disConnectDevice(w.dead), disConnectDevice(w.foreign);
              });
            },
            0},
        Row{"VersionOfNullPath", [](World&) { return textLength(getVersionStringForFilePath(nullptr)); }, 0},
        Row{"VersionOfFolder", [](World& w) { return textLength(getVersionStringForFilePath(w.folder.c_str())); }, 0},
        Row{"FirmwareCheckOnDeadHandle", [](World& w) { return int64_t{isRealFirmware(w.dead, w.image.c_str())}; }, -1},
        Row{"FirmwareCheckOfFolder",
            [](World& w) { return int64_t{isRealFirmwareWithDeviceName(w.live, w.folder.c_str(), "TL Misuse")}; }, -1},
        Row{"UpdateOnNullHandle", [](World& w) { return int64_t{deviceStartUpdate(nullptr, w.image.c_str())}; }, -1},
        Row{"UpdateOnDeadHandle", [](World& w) { return int64_t{deviceStartUpdate(w.dead, w.image.c_str())}; }, -1},
        Row{"UpdateFromFolder", [](World& w) { return int64_t{deviceStartUpdate(w.live, w.folder.c_str())}; }, -2},
        Row{"UpdateFromNullPath", [](World& w) { return int64_t{deviceStartUpdate(w.live, nullptr)}; }, -2},
        Row{"UpdateOnFailedConnectionThenTicks",
            [](World& w) {
              const int r = deviceStartUpdate(w.failed, w.image.c_str());
              // The refused update must leave nothing behind for the timers to drive. The result
              // was stored beforehand, so the ticks serve purely as a crash check.
              for (int i = 0; i < 50; ++i) timerCallback(w.failed, 2), timerCallback(w.failed, 0);
              return int64_t{r};
            },
            -1},  // no output port: no name the image's target can be found in
        Row{"DisconnectDuringUpdate",
            [](World& w) {
              const int r = deviceStartUpdate(w.live, w.image.c_str());
              // One tick moves the started update along before the device is removed, so the
              // disconnect has to end work in progress.
              timerCallback(w.live, 2);
              disConnectDevice(w.live);
              w.live = nullptr;
              return int64_t{r};
            },
            0},
        Row{"UpdateStartedTwice",
            [](World& w) { return int64_t{deviceStartUpdate(w.live, w.image.c_str()) * 10 + deviceStartUpdate(w.live, w.image.c_str())}; },
            -1},
        Row{"BootIsRefused", [](World&) { return int64_t{deviceStartBoot()}; }, -1},
        Row{"AppWavOfNull", [](World&) { return textLength(getAppNormalWav(nullptr)); }, 0},
        Row{"AppWavOfFolder", [](World& w) { return textLength(getAppNormalWav(w.folder.c_str())); }, 0},
        Row{"AppWavOfJunk", [](World& w) { return textLength(getAppNormalWav(w.junk.c_str())); }, 0},
        Row{"AppWavOfOneHertzRate", [](World& w) { return textLength(getAppNormalWav(w.oneHertzWav.c_str())); }, 0},
        Row{"AppWavOfNaNSamples", [](World& w) { return textLength(getAppNormalWav(w.nanWav.c_str())); }, 0},
        Row{"WavOfNaNSamples", [](World& w) { return textLength(getNormalWav(w.nanWav.c_str())); }, -1},
        Row{"ConvertDeeplyNestedModel",
            [](World& w) {
              const std::string response = w.folder + "/../nested-response.wav";
              // The return value is 8840 even for a job that fails later, so it cannot show the
              // refusal. The untouched g_size does: the row gives 17680, or 17681 if a size was
              // written.
              const int a = appNamConvertCloData(w.oneHertzWav.c_str(), response.c_str(), w.nestedModel.c_str(), g_out, &g_size);
              const int b = appNamConvertCloData(nullptr, nullptr, nullptr, g_out, &g_size);  // waits for the first
              return int64_t{a + b + (g_size == -7 ? 0 : 1)};  // refused: no size written
            },
            2 * 8840},
        Row{"WavOfNull", [](World&) { return textLength(getNormalWav(nullptr)); }, -1},
        Row{"WavOfFolder", [](World& w) { return textLength(getNormalWav(w.folder.c_str())); }, -1},
        Row{"WavOfJunk", [](World& w) { return textLength(getNormalWav(w.junk.c_str())); }, -1},
        Row{"DecompressZeroLength", [](World&) { return int64_t{toolStartDecompress("\x11", 0, g_out)}; }, -1},
        Row{"CompressMostNegativeLength", [](World&) { return int64_t{toolStartCompress("abc", INT32_MIN, g_out)}; }, -1},
        Row{"ConvertWithNullPathsBackToBack",
            [](World&) {
              const int a = appNamConvertCloData(nullptr, nullptr, nullptr, g_out, &g_size);
              const int b = appNamConvertCloData(nullptr, nullptr, nullptr, g_out, &g_size);  // waits for the first
              const int c = appNamConvertCloData(nullptr, nullptr, nullptr, g_out, &g_size);  // and the second
              return int64_t{a + b + c + (g_size == -7 ? 0 : 1)};  // a failed job writes no size
            },
            3 * 8840},
        Row{"UnknownFitModeChangesNothing",
            [](World&) {
              // Declarators initialise left to right, so the calls run in the written order. An
              // unknown mode gives -1 and a known one gives the previous mode: -1, 0, -1, 1, which
              // combine to -1009. The last call puts mode 0 back for later rows, and the row
              // itself needs mode 0 at its start.
              const int32_t unknown = setCloneFitMode(2), matched = setCloneFitMode(1), negative = setCloneFitMode(-1),
                            back = setCloneFitMode(0);
              return int64_t{unknown * 1000 + matched * 100 + negative * 10 + back};
            },
            -1000 + 0 - 10 + 1},
        Row{"ConvertForDeadHandle",
            [](World& w) { return int64_t{namConvertCloData(w.dead, nullptr, nullptr, nullptr, g_out, &g_size)}; }, 8840},
        Row{"DisconnectDuringConversion",
            [](World& w) {
              const int r = namConvertCloData(w.live, nullptr, nullptr, nullptr, g_out, &g_size);
              // The job may still be running here, so the disconnect must cope with a conversion
              // that was started for this device.
              disConnectDevice(w.live);
              w.live = nullptr;
              return int64_t{r};
            },
            8840}),
    [](const testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

namespace {

// Runs in a death-test child: JUCE's shutdown list deletes the device manager
// (and with it every device), as a host or shell that shuts JUCE down while
// the library stays loaded does. Every export afterwards refuses the deleted
// devices' handles and serves new devices. Returns the number of wrong results.
int callEveryDeviceExportAfterJuceShutdown() {
  int wrong = 0;
  // The result reaches the parent process as an exit code, so mismatches are counted, and printed
  // to stderr to show which call was wrong.
  auto check = [&wrong](const char* what, int64_t got, int64_t expected) {
    if (got == expected) return;
    std::fprintf(stderr, "%s gave %lld, expected %lld\n", what, static_cast<long long>(got), static_cast<long long>(expected));
    ++wrong;
  };
  InitDartApiDL(tonelink::test::FakeDartVm::instance().makeTable({}));
  const std::string name = "TL After Shutdown";
  void* sim = simulatorCreate(name.c_str());
  auto connect = [&] {
    g_scan.clear();
    scanInDevice(name.c_str(), &collectScan);
    const auto in = g_scan;
    scanOutDevice(name.c_str(), &collectScan);
    // Packs both counts into one number: one input and one output give 11, while a missing output
    // would give 10.
    check("scans", static_cast<int64_t>(in.size() * 10 + g_scan.size()), 11);
    return in.size() == 1 && g_scan.size() == 1 ? connectDevice(in[0], g_scan[0], name.c_str(), 1, 2, 3) : nullptr;
  };
  // Nothing here writes this file. A refused handle gives -1 and a working device gives -2 for the
  // same path, which shows that the handle is judged before the file.
  const std::string image = utf8(tonelink::test::testHome() / "no-image.bin");
  const uint8_t list[] = {1};

  RKDevice* before = connect();
  for (int pass = 0; pass < 2; ++pass) {  // the second pass shows the manager was made again, and deleted again
    // From here on, before points at a deleted device. It may be passed to the exports as a value
    // but must not be dereferenced.
    juce::DeletedAtShutdown::deleteAll();
    registerSendPort(before, 5);
    for (int id : {0, 2, 9}) timerCallback(before, id);
    setNoFilterArray(before, list, 1);
    // The same arguments succeed on the new device below, so the -1 can only be due to the handle.
    check("sendMidiMessage(deleted)", sendMidiMessage(before, 1, nullptr, 0, 0x20), -1);
    check("deviceProcessCallback(deleted)", deviceProcessCallback(before, 7), -1);
    check("setDeviceCompress(deleted)", setDeviceCompress(before, 1), 0);
    check("isRealFirmware(deleted)", isRealFirmware(before, image.c_str()), -1);
    check("deviceStartUpdate(deleted)", deviceStartUpdate(before, image.c_str()), -1);
    // Conversions give 8840 whatever the handle, so this line checks survival more than refusal.
    check("namConvertCloData(deleted)", namConvertCloData(before, nullptr, nullptr, nullptr, nullptr, nullptr), 8840);
    check("checkDeviceConnecting(deleted)", checkDeviceConnecting(before), 0);
    disConnectDevice(before);
    disConnectDevice(nullptr);

    // All refusals are checked before this point because the new device may receive the deleted
    // one's address, which would make the old handle valid again. The simulator is not on JUCE's
    // shutdown list, so its ports can still be found.
    RKDevice* after = connect();
    check("connectDevice", after != nullptr, 1);
    registerSendPort(after, 5);
    // Expects exactly 0, the first message id, so numbering must start afresh for the device made
    // after the shutdown.
    check("sendMidiMessage", sendMidiMessage(after, 1, nullptr, 0, 0x20), 0);
    check("deviceProcessCallback", deviceProcessCallback(after, 7), 0);
    check("setDeviceCompress", setDeviceCompress(after, 1), 1);
    check("deviceStartUpdate", deviceStartUpdate(after, image.c_str()), -2);
    check("checkDeviceConnecting", checkDeviceConnecting(after), 1);
    before = after;  // deleted by the next pass's shutdown list
  }
  // The last device is still alive, so it is disconnected normally before its simulator goes.
  disConnectDevice(before);
  simulatorDestroy(sim);
  return wrong;
}

}  // namespace

TEST(AbiAfterJuceShutdown, EveryDeviceExportRefusesOrRemakesNeverCrashes) {
  // The shutdown list is run in a child process, so the JUCE objects that other tests use survive.
  // _Exit passes the count of wrong results straight out, without running static destructors or
  // exit handlers after the forced shutdown; only a count of 0 passes.
  EXPECT_EXIT(std::_Exit(callEveryDeviceExportAfterJuceShutdown()), testing::ExitedWithCode(0), "");
}
