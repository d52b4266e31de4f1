// Model conversion end to end: the pipeline's delivery rules and the four
// exports' jobs (one per family at a time, reports, cancellation by
// disconnection, failures that end silently).
#include <gtest/gtest.h>

#include <complex>
#include <numbers>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bridge/RKFileLog.h"
#include "clone/record/RKCloneRecord.h"
#include "clone/convert/RKDemoModel.h"
#include "clone/stimulus/RKFidelity.h"
#include "clone/convert/RKNamConvert.h"
#include "clone/stimulus/RKTestSignal.h"
#include "device/RKMIDIManager.h"
#include "exports/RKConversionJobs.h"
#include "tests/support/HostTicks.h"
#include "tests/support/TestSupport.h"
#include "tonelink.h"

namespace fs = std::filesystem;
using tonelink::clone::CloneRecord;
using tonelink::clone::kCloneRecordSize;
using tonelink::test::utf8;

namespace {

// A one-tap linear model: renders in a blink, so the jobs' rules can be
// exercised with whole conversions. gain 0 makes a silent response, gain 0
// with a bias a constant one.
void writeLinearModel(const fs::path& path, float gain, float bias = 0.0f) {
  std::ofstream out(path);
  out << R"({"version": "0.5.4", "architecture": "Linear", "config": {"receptive_field": 1, "bias": )"
      << (bias != 0.0f ? "true" : "false") << R"(}, "weights": [)" << gain;
  if (bias != 0.0f) out << ", " << bias;
  out << R"(], "sample_rate": 44100})";
}

struct Files {
  fs::path dir, signal, gain, silent, constant, broken, response;
};

const Files& files() {
  static const Files f = [] {
    // A job still starting when the program exits would touch JUCE's destroyed statics.
    tonelink::test::atTestExit([] { tonelink::jobs::waitForConversionJobs(); });
    Files v;
    v.dir = tonelink::test::testHome() / "convert";
    fs::create_directories(v.dir);
    v.signal = v.dir / "signal.wav";
    EXPECT_TRUE(tonelink::clone::writeTestSignal(juce::File(juce::String::fromUTF8(utf8(v.signal).c_str()))));
    v.gain = v.dir / "gain.nam";
    writeLinearModel(v.gain, 0.8f);
    v.silent = v.dir / "silent.nam";
    writeLinearModel(v.silent, 0.0f);
    v.constant = v.dir / "constant.nam";
    writeLinearModel(v.constant, 0.0f, 0.1f);
    v.broken = v.dir / "broken.nam";
    std::ofstream(v.broken) << "{ not json";
    v.response = v.dir / "response.wav";
    return v;
  }();
  return f;
}

juce::String jstr(const fs::path& p) { return juce::String::fromUTF8(utf8(p).c_str()); }

// What a delivered record must look like whatever the model.
void expectValidRecord(const uint8_t* r) {
  EXPECT_EQ(std::memcmp(r, "ROVO", 4), 0);
  uint32_t size = 0, ir1 = 0, ir2Off = 0, ir2 = 0;
  std::memcpy(&size, r + 4, 4);
  std::memcpy(&ir1, r + 124, 4);
  std::memcpy(&ir2Off, r + 128, 4);
  std::memcpy(&ir2, r + 132, 4);
  EXPECT_EQ(size, 8840u);
  EXPECT_EQ(ir1, 128u);
  EXPECT_EQ(ir2Off, 128u);
  EXPECT_EQ(ir2, 2048u);
  const uint16_t crc = tonelink::clone::crc16Modbus(r + 12, kCloneRecordSize - 12);
  EXPECT_EQ(r[8], crc >> 8);
  EXPECT_EQ(r[9], crc & 0xFF);
  for (int off = 24; off < 104; off += 8) {
    double v;
    std::memcpy(&v, r + off, 8);
    ASSERT_TRUE(std::isfinite(v)) << "biquad value at " << off;
  }
  for (int off = 104; off < kCloneRecordSize; off += 4) {
    if (off >= 120 && off < 136) continue;  // slot words
    float v;
    std::memcpy(&v, r + off, 4);
    ASSERT_TRUE(std::isfinite(v)) << "float at " << off;
  }
  float shaper[4];
  std::memcpy(shaper, r + 104, 16);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(shaper[i] > 0.001f && shaper[i] < 2.0f) << "ceiling " << shaper[i];
  for (int i = 2; i < 4; ++i) EXPECT_TRUE(shaper[i] > 0.0f && shaper[i] < 1000.0f) << "rate " << shaper[i];
}

struct Pairs {
  std::vector<std::pair<int, int>> seen;
  std::function<void(int, int)> sink() {
    return [this](int a, int b) { seen.emplace_back(a, b); };
  }
  int count(int a, int b) const { return static_cast<int>(std::count(seen.begin(), seen.end(), std::make_pair(a, b))); }
};

constexpr int kBlocks = static_cast<int>(71.0 * 44100) / 1024;

// Single-threaded pipeline and whole-model checks take minutes under
// ThreadSanitizer; the job tests cover the threads there.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "numerics only; too slow under ThreadSanitizer"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif  // 3057, not a whole number of blocks

//==============================================================================
// The pipeline

TEST(ConvertPipeline, BufferVariantCopiesTheRecordAndReportsTheEndOnceAfterTheLastBlock) {
  SKIP_UNDER_TSAN();
  const auto& f = files();
  auto reference = tonelink::clone::convertModel(jstr(f.signal), jstr(f.response), utf8(f.gain), {}, nullptr);
  ASSERT_NE(reference.record, nullptr) << reference.failure;
  expectValidRecord(reference.record->data());
  EXPECT_EQ(reference.rate, 44100);

  std::vector<uint8_t> buffer(kCloneRecordSize + 16, 0xEE);
  Pairs pairs;
  tonelink::clone::convertToBuffer(jstr(f.signal), jstr(f.response), utf8(f.gain), buffer.data(), pairs.sink(), nullptr);
  EXPECT_EQ(std::memcmp(buffer.data(), reference.record->data(), kCloneRecordSize), 0) << "the fit is deterministic";
  for (int i = kCloneRecordSize; i < kCloneRecordSize + 16; ++i) ASSERT_EQ(buffer[i], 0xEE) << "wrote past the record";
  ASSERT_EQ(pairs.seen.size(), static_cast<std::size_t>(kBlocks + 2));
  EXPECT_EQ(pairs.seen.front(), std::make_pair(0, kBlocks));
  EXPECT_EQ(pairs.seen[kBlocks], std::make_pair(kBlocks, kBlocks));
  EXPECT_EQ(pairs.seen.back(), std::make_pair(-1, -1));
  EXPECT_EQ(pairs.count(-1, -1), 1);

  const fs::path clo = f.dir / "record.clo";
  std::ofstream(clo) << std::string(20000, 'x');  // an existing longer file is truncated
  Pairs filePairs;
  tonelink::clone::convertToFile(jstr(f.signal), jstr(f.response), utf8(f.gain), utf8(clo), filePairs.sink(), nullptr);
  const auto bytes = tonelink::test::readBytes(clo);
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kCloneRecordSize));
  EXPECT_EQ(std::memcmp(bytes.data(), reference.record->data(), kCloneRecordSize), 0);
  EXPECT_EQ(filePairs.count(-1, -1), 1);
}

TEST(ConvertPipeline, AnUnopenableRecordFileIsReportedOnStderrAndTheJobStillEnds) {
  SKIP_UNDER_TSAN();
  const auto& f = files();
  const fs::path clo = f.dir / "no such folder" / "record.clo";
  Pairs pairs;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tonelink::clone::convertToFile(jstr(f.signal), jstr(f.response), utf8(f.gain), utf8(clo), pairs.sink(), nullptr))
      << "a record written nowhere counts as delivered";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Unable to open file for writing.\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(clo));
  EXPECT_EQ(pairs.count(-1, -1), 1);
}

struct FailingJob {
  const char* name;
  int cancelAtBlock;  // -1: no cancellation; 0: before the first block; kCancelInTheFit: after the last
  bool silentModel;
};
constexpr int kCancelInTheFit = -2;

class ConvertPipelineFailure : public testing::TestWithParam<FailingJob> {};

// Cancellation and a fit without finite values end the same way: nothing
// delivered, no end report, the destination untouched.
TEST_P(ConvertPipelineFailure, DeliversNothingAndReportsNoEnd) {
  const auto& f = files();
  const auto& c = GetParam();
  if (c.silentModel || c.cancelAtBlock == kCancelInTheFit) SKIP_UNDER_TSAN();  // whole fits on one thread
  std::atomic<bool> cancel{c.cancelAtBlock == 0};
  Pairs pairs;
  std::thread late;  // cancels once rendering is over, while the fit runs
  auto sink = [&](int a, int b) {
    pairs.seen.emplace_back(a, b);
    if (a == c.cancelAtBlock) cancel = true;
    if (c.cancelAtBlock == kCancelInTheFit && a == b && !late.joinable())
      late = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
      });
  };
  const fs::path model = c.silentModel ? f.silent : f.gain;
  const fs::path clo = f.dir / (std::string(c.name) + ".clo");
  std::vector<uint8_t> buffer(kCloneRecordSize, 0xEE);
  EXPECT_FALSE(tonelink::clone::convertToBuffer(jstr(f.signal), jstr(f.response), utf8(model), buffer.data(), sink, &cancel));
  EXPECT_FALSE(tonelink::clone::convertToFile(jstr(f.signal), jstr(f.response), utf8(model), utf8(clo), sink, &cancel));
  if (late.joinable()) late.join();
  EXPECT_EQ(pairs.count(-1, -1), 0);
  EXPECT_EQ(buffer, std::vector<uint8_t>(kCloneRecordSize, 0xEE));
  EXPECT_FALSE(fs::exists(clo));
  if (c.cancelAtBlock > 0) {
    EXPECT_EQ(pairs.seen.back().first, c.cancelAtBlock) << "rendering stops at the next block";
  }
  if (c.cancelAtBlock == 0) {
    EXPECT_TRUE(pairs.seen.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertPipelineFailure,
                         testing::Values(FailingJob{"CancelledBeforeRendering", 0, false},
                                         FailingJob{"CancelledWhileRendering", 100, false},
                                         FailingJob{"CancelledDuringTheFit", kCancelInTheFit, false},
                                         FailingJob{"SilentResponse", -1, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A response that never moves is refused before the fit, with its reason in
// the job and in the log.
TEST(ConvertPipeline, ASilentOrConstantModelIsRefusedWithItsReason) {
  const auto& f = files();
  for (const auto& model : {f.silent, f.constant}) {
    SCOPED_TRACE(utf8(model));
    auto job = tonelink::clone::convertModel(jstr(f.signal), jstr(f.response), utf8(model), {}, nullptr);
    EXPECT_EQ(job.record, nullptr);
    EXPECT_TRUE(job.failure.contains("does not change with its input")) << job.failure;
  }
  const auto log = tonelink::test::readText(fs::u8path(RKFileLog::logFile().getFullPathName().toStdString()));
  EXPECT_NE(log.find("Clone conversion failed: the model's output does not change with its input"), std::string::npos);
}

TEST(ConvertPipeline, ABadModelOrSignalThrowsBeforeAnythingIsTouched) {
  const auto& f = files();
  std::vector<uint8_t> buffer(kCloneRecordSize, 0xEE);
  const fs::path clo = f.dir / "bad.clo";
  Pairs pairs;
  EXPECT_ANY_THROW(tonelink::clone::convertToBuffer(jstr(f.signal), jstr(f.response), utf8(f.broken), buffer.data(), pairs.sink(), nullptr));
  EXPECT_ANY_THROW(tonelink::clone::convertToFile(jstr(f.signal), jstr(f.response), utf8(f.dir / "missing.nam"), utf8(clo), pairs.sink(), nullptr));
  EXPECT_ANY_THROW(tonelink::clone::convertToFile(jstr(f.dir / "missing.wav"), jstr(f.response), utf8(f.gain), utf8(clo), pairs.sink(), nullptr));
  EXPECT_TRUE(pairs.seen.empty());
  EXPECT_EQ(buffer, std::vector<uint8_t>(kCloneRecordSize, 0xEE));
  EXPECT_FALSE(fs::exists(clo));
}

// The minimum-phase designs use FFTs where the device's procedure has direct
// sums; the fit compares errors that can lie within 1e-5 of each other, so
// the faster form must not flip a single keep/back-off decision.
TEST(ConvertPipeline, TheFftDesignMakesTheSameFitDecisionsAsTheDirectSums) {
  SKIP_UNDER_TSAN();
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an equivalence of two designs, checked in the plain builds; the direct sums take minutes instrumented";
#endif
  const auto& f = files();
  const fs::path model = f.dir / "demo.nam", response = f.dir / "demo-response.wav";
  ASSERT_TRUE(tonelink::clone::writeDemoModel(jstr(model)));
  auto job = tonelink::clone::convertModel(jstr(f.signal), jstr(response), utf8(model), {}, nullptr);
  ASSERT_NE(job.record, nullptr) << job.failure;
  EXPECT_EQ(job.rate, 48000);

  RKKPA direct;
  direct.directTransforms = true;
  direct.init(static_cast<float>(job.rate));
  direct.setInputSignalPath(job.signalAtRate);
  direct.setOutputSignalPath(jstr(response));
  const auto record = direct.startClone();
  ASSERT_NE(record, nullptr);
  const RKKPA& fast = *job.analysis;
  ASSERT_EQ(fast.fitSteps.size(), 10u);
  EXPECT_EQ(direct.fitSteps, fast.fitSteps);
  for (std::size_t i = 0; i < fast.fitErrors.size(); ++i)
    EXPECT_NEAR(direct.fitErrors[i], fast.fitErrors[i], 1e-5f) << "iteration " << i;
  EXPECT_EQ(std::memcmp(record->data() + 104, job.record->data() + 104, 16), 0) << "waveshaper";
  float peak = 0.0f, worst = 0.0f;
  for (int i = 0; i < 2048; ++i)
    peak = std::max(peak, std::abs(fast.h2[i])), worst = std::max(worst, std::abs(fast.h2[i] - direct.h2[i]));
  EXPECT_LT(worst, 1e-3f * peak) << "output equaliser";
}

// A real model end to end: a sound record, and the clone's error-to-signal
// ratio on held-out guitar material pinned (measured 2.09 for the standard
// WaveNet, 1.99 for the demonstration model) so that a regression in the fit
// fails here. The ratio is high because the device chain's equalisers are
// minimum-phase and the model's phase is not; the tone (magnitude) is close.
struct PinnedModel {
  const char* name;
  bool shared;   // from the shared fixtures (skipped when they are absent)
  double esr;    // measured on Linux; other platforms' libm moves it slightly
};

class ConvertFidelity : public testing::TestWithParam<PinnedModel> {};

TEST_P(ConvertFidelity, RecordIsSoundAndHeldOutEsrStaysPinned) {
  SKIP_UNDER_TSAN();
  const auto& c = GetParam();
  const auto& f = files();
  fs::path model = f.dir / (std::string(c.name) + ".nam");
  if (c.shared) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a fully instrumented render of a large WaveNet; the demonstration WaveNet takes the same path here";
#endif
    model = fs::path(TONELINK_SHARED_DIR) / "fixtures" / "nam" / (std::string(c.name) + ".nam");
    if (!fs::exists(model)) GTEST_SKIP() << "shared fixtures not beside the checkout";
  } else {
    ASSERT_TRUE(tonelink::clone::writeDemoModel(jstr(model)));
  }
  auto job = tonelink::clone::convertModel(jstr(f.signal), jstr(f.dir / "pinned-response.wav"), utf8(model), {}, nullptr);
  ASSERT_NE(job.record, nullptr) << job.failure;
  expectValidRecord(job.record->data());
  // The record's equalisers have the fitted magnitudes (the fit ran at 48 kHz).
  RKKPA stored;
  ASSERT_TRUE(stored.loadRecord(*job.record));
  const auto magnitudeDb = [](const std::vector<float>& h, double fs, double hz) {
    std::complex<double> sum = 0.0;
    for (std::size_t k = 0; k < h.size(); ++k) sum += static_cast<double>(h[k]) * std::polar(1.0, -2.0 * std::numbers::pi * hz * static_cast<double>(k) / fs);
    return 20.0 * std::log10(std::abs(sum) + 1e-30);
  };
  for (double hz = 50.0; hz <= 16000.0; hz *= 1.05) {
    EXPECT_NEAR(magnitudeDb(stored.h1, 44100.0, hz), magnitudeDb(job.analysis->h1, job.rate, hz), 0.1) << "input equaliser, " << hz << " Hz";
    EXPECT_NEAR(magnitudeDb(stored.h2, 44100.0, hz), magnitudeDb(job.analysis->h2, job.rate, hz), 0.1) << "output equaliser, " << hz << " Hz";
  }
  const auto fidelity = tonelink::clone::measureFidelity(*job.analysis, utf8(model), tonelink::clone::makeHeldOutSignal());
  std::printf("[%s] device-exact chain at the analysis rate on the built-in phrase: ESR %.4f\n", c.name, fidelity.esr);
  EXPECT_EQ(fidelity.rate, 48000);
  EXPECT_GT(fidelity.esr, 0.0);
  EXPECT_LT(fidelity.esr, c.esr * 1.1) << "the clone got further from the model";
}

INSTANTIATE_TEST_SUITE_P(Models, ConvertFidelity,
                         testing::Values(PinnedModel{"wavenet_standard", true, 2.05}, PinnedModel{"demo", false, 1.87}),
                         [](const auto& p) { return std::string(p.param.name); });

//==============================================================================
// The exports' jobs

// A live device handle (its ports never opened) whose process reports are collected.
class ReportingDevice {
 public:
  explicit ReportingDevice(bool withCallback = true) {
    // The message thread (library-timer build) exists before any job posts to it.
    if (tonelink::ticks::libraryRunsTimers()) tonelink::test::JuceMessageThread::instance();
    device = connectDevice(100000, -1, "nowhere", 1, 2, 3);
    if (withCallback) {
      RKMIDIManager::Pin d = RKMIDIManager::pin(device);
      d->setProcessCallback([this](RKDevice*, int status, int a, int b, int kind) {
        std::lock_guard<std::mutex> g(lock);
        reports.push_back({status, a, b, kind});
      });
    }
  }
  ~ReportingDevice() {
    if (device != nullptr) disConnectDevice(device);
  }
  std::vector<std::array<int, 4>> snapshot() {
    std::lock_guard<std::mutex> g(lock);
    return reports;
  }
  bool ended() {
    auto r = snapshot();
    return !r.empty() && r.back()[0] == 3;
  }
  // Delivers handed-over reports until done() (the host's id-9 pump, or the message thread).
  bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return tonelink::test::driveUntil(nullptr, done, limit, {9});
  }
  void pumpFor(std::chrono::milliseconds span) {
    tonelink::test::driveUntil(nullptr, [] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(span), {9});
  }

  RKDevice* device = nullptr;
  std::mutex lock;
  std::vector<std::array<int, 4>> reports;
};

// Starting a job on a family waits for the running one: a failing job makes a cheap barrier.
// Ends with no job running, so nothing outlives the test.
void waitForDeviceFamily() {
  namConvertCloData(nullptr, "", "", utf8(files().broken).c_str(), nullptr, nullptr);
  tonelink::jobs::waitForConversionJobs();
}
void waitForAppFamily() {
  appNamConvertCloData("", "", utf8(files().broken).c_str(), nullptr, nullptr);
  tonelink::jobs::waitForConversionJobs();
}

TEST(ConvertJobs, EveryEntryPointReturns8840AtOnceEvenForAJobThatFails) {
  const auto& f = files();
  const std::string bad = utf8(f.broken), sig = utf8(f.signal), out = utf8(f.response), clo = utf8(f.dir / "x.clo");
  std::vector<uint8_t> buffer(kCloneRecordSize);
  int size = -7;
  EXPECT_EQ(namConvertClo(nullptr, sig.c_str(), out.c_str(), bad.c_str(), clo.c_str()), 8840);
  EXPECT_EQ(namConvertCloData(nullptr, sig.c_str(), out.c_str(), bad.c_str(), buffer.data(), &size), 8840);
  EXPECT_EQ(appNamConvertClo(sig.c_str(), out.c_str(), bad.c_str(), clo.c_str()), 8840);
  EXPECT_EQ(appNamConvertCloData(sig.c_str(), out.c_str(), bad.c_str(), buffer.data(), &size), 8840);
  EXPECT_EQ(namConvertCloData(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 8840);
  EXPECT_EQ(appNamConvertClo(nullptr, nullptr, nullptr, nullptr), 8840);
  waitForDeviceFamily();
  waitForAppFamily();
  EXPECT_EQ(size, -7) << "a failed job leaves cloSizeOut alone";
  EXPECT_FALSE(fs::exists(f.dir / "x.clo"));
}

TEST(ConvertJobs, ADeviceJobReportsEveryBlockThenTheRecordThenTheEnd) {
  const auto& f = files();
  ReportingDevice dev;
  std::vector<uint8_t> buffer(kCloneRecordSize, 0);
  int size = -7;
  namConvertCloData(dev.device, utf8(f.signal).c_str(), utf8(f.response).c_str(), utf8(f.gain).c_str(), buffer.data(), &size);
  ASSERT_TRUE(dev.pumpUntil([&] { return dev.ended(); }));
  const auto r = dev.snapshot();
  ASSERT_EQ(r.size(), static_cast<std::size_t>(kBlocks + 3));
  for (int k = 0; k <= kBlocks; ++k) ASSERT_EQ(r[k], (std::array<int, 4>{2, k, kBlocks, 111})) << k;
  EXPECT_EQ(r[kBlocks + 1], (std::array<int, 4>{2, -1, -1, 111}));
  EXPECT_EQ(r[kBlocks + 2], (std::array<int, 4>{3, 0, 0, 111}));
  expectValidRecord(buffer.data());
  EXPECT_EQ(size, -7) << "the device family never writes cloSizeOut";
}

TEST(ConvertJobs, ASecondJobWaitsForTheFirstAndRunsWithItsOwnArguments) {
  const auto& f = files();
  std::vector<uint8_t> first(kCloneRecordSize, 0), second(kCloneRecordSize, 0);
  const fs::path response2 = f.dir / "response2.wav";
  namConvertCloData(nullptr, utf8(f.signal).c_str(), utf8(f.response).c_str(), utf8(f.gain).c_str(), first.data(), nullptr);
  namConvertCloData(nullptr, utf8(f.signal).c_str(), utf8(response2).c_str(), utf8(f.gain).c_str(), second.data(), nullptr);
  EXPECT_EQ(std::memcmp(first.data(), "ROVO", 4), 0) << "the second call returned before the first job ended";
  waitForDeviceFamily();
  EXPECT_EQ(first, second);
  EXPECT_TRUE(fs::exists(response2));
}

// One job per family at once, models of the same rate (48 kHz: the stimulus
// is resampled for each): each gives the record a single run gives, bit for
// bit, and leaves no intermediate file of its own behind.
TEST(ConvertJobs, TwoFamiliesAtOnceGiveTheRecordsOfSingleRuns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "three whole conversions for a race between files; checked in the plain host-driven build";
#endif
  if (tonelink::ticks::libraryRunsTimers()) GTEST_SKIP() << "no ticks involved; checked in the host-driven build";
  const auto& f = files();
  const fs::path model = f.dir / "gain48k.nam";
  {
    std::ofstream out(model);
    out << R"({"version": "0.5.4", "architecture": "Linear", "config": {"receptive_field": 1, "bias": false}, )"
        << R"("weights": [0.7], "sample_rate": 48000})";
  }
  std::vector<uint8_t> single(kCloneRecordSize, 0), device(kCloneRecordSize, 0), app(kCloneRecordSize, 0);
  ASSERT_TRUE(tonelink::clone::convertToBuffer(jstr(f.signal), jstr(f.dir / "single.wav"), utf8(model), single.data(), {}, nullptr));
  const auto cache = fs::u8path(getCacheDicPath().toStdString());
  const auto jobFiles = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(cache)) n += e.path().filename().string().rfind("job-", 0) == 0;
    return n;
  };
  const int before = jobFiles();
  // A race: on the shared file, about one run in two went wrong.
  namConvertCloData(nullptr, utf8(f.signal).c_str(), utf8(f.dir / "device.wav").c_str(), utf8(model).c_str(), device.data(), nullptr);
  appNamConvertCloData(utf8(f.signal).c_str(), utf8(f.dir / "app.wav").c_str(), utf8(model).c_str(), app.data(), nullptr);
  tonelink::jobs::waitForConversionJobs();
  EXPECT_EQ(device, single);
  EXPECT_EQ(app, single);
  EXPECT_EQ(jobFiles(), before);
}

TEST(ConvertJobs, DisconnectingCancelsTheJobAndSilencesItsReports) {
  const auto& f = files();
  std::vector<uint8_t> buffer(kCloneRecordSize, 0xEE);
  {
    ReportingDevice dev;
    namConvertCloData(dev.device, utf8(f.signal).c_str(), utf8(f.response).c_str(), utf8(f.gain).c_str(), buffer.data(), nullptr);
    ASSERT_TRUE(dev.pumpUntil([&] { return !dev.snapshot().empty(); }));
    disConnectDevice(dev.device);  // returns once the job has stopped
    const std::size_t atDisconnect = dev.snapshot().size();
    dev.device = nullptr;
    dev.pumpFor(std::chrono::milliseconds(300));
    const auto r = dev.snapshot();
    EXPECT_EQ(r.size(), atDisconnect) << "reports delivered after the disconnection";
    for (const auto& e : r) EXPECT_EQ(e[0], 2);
    EXPECT_LT(r.size(), static_cast<std::size_t>(kBlocks)) << "the job was not cancelled while rendering";
  }
  EXPECT_EQ(buffer, std::vector<uint8_t>(kCloneRecordSize, 0xEE));

  // The next job starts with the stop request cleared.
  ReportingDevice next;
  namConvertCloData(next.device, utf8(f.signal).c_str(), utf8(f.response).c_str(), utf8(f.gain).c_str(), buffer.data(), nullptr);
  ASSERT_TRUE(next.pumpUntil([&] { return next.ended(); }));
  EXPECT_EQ(std::memcmp(buffer.data(), "ROVO", 4), 0);
}

// A job belongs to the device it reports to: disconnecting another device,
// NULL or a handle that is no longer live leaves it running to its record
// and end report; disconnecting its own device still cancels it.
TEST(ConvertJobs, OnlyDisconnectingItsOwnDeviceCancelsAJob) {
  const auto& f = files();
  const fs::path& model = f.gain;  // the quickest model that still renders for a while
  RKDevice* stale = nullptr;
  {
    ReportingDevice gone(false);
    stale = gone.device;
  }
  ReportingDevice a;
  std::vector<uint8_t> buffer(kCloneRecordSize, 0xEE);
  // The job is held before its second report while the other devices go, so
  // the disconnections surely happen while it runs.
  std::mutex holdLock;
  std::condition_variable holdChanged;
  bool held = false, released = false;
  tonelink::jobs::testHooks::setBeforeJobReport([&](int k, int) {
    if (k != 1) return;
    std::unique_lock<std::mutex> g(holdLock);
    held = true;
    holdChanged.notify_all();
    holdChanged.wait(g, [&] { return released; });
  });
  const auto release = [&] {
    {
      const std::lock_guard<std::mutex> g(holdLock);
      released = true;
    }
    holdChanged.notify_all();
  };
  struct Unhook {
    std::function<void()> release;
    ~Unhook() {
      release();
      tonelink::jobs::waitForConversionJobs();
      tonelink::jobs::testHooks::setBeforeJobReport({});
    }
  } unhook{release};
  ReportingDevice b(false);
  namConvertCloData(a.device, utf8(f.signal).c_str(), utf8(f.response).c_str(), utf8(model).c_str(), buffer.data(), nullptr);
  {
    std::unique_lock<std::mutex> g(holdLock);
    ASSERT_TRUE(holdChanged.wait_for(g, std::chrono::seconds(120), [&] { return held; })) << "the job never reported";
  }
  for (RKDevice* other : {b.device, static_cast<RKDevice*>(nullptr), stale}) disConnectDevice(other);
  b.device = nullptr;
  release();
  tonelink::jobs::waitForConversionJobs();  // returns once the job has ended, cancelled or not
  ASSERT_TRUE(a.pumpUntil([&] { return a.ended(); }, std::chrono::seconds(60))) << "the job was cancelled";
  const auto blocks = static_cast<std::size_t>(a.snapshot().front()[2]);
  const auto r = a.snapshot();
  ASSERT_EQ(r.size(), blocks + 3);
  for (std::size_t k = 0; k <= blocks; ++k) ASSERT_EQ(r[k], (std::array<int, 4>{2, static_cast<int>(k), static_cast<int>(blocks), 111}));
  EXPECT_EQ(r[blocks + 1], (std::array<int, 4>{2, -1, -1, 111}));
  expectValidRecord(buffer.data());

  std::vector<uint8_t> second(kCloneRecordSize, 0xEE);
  {
    std::lock_guard<std::mutex> g(a.lock);
    a.reports.clear();
  }
  namConvertCloData(a.device, utf8(f.signal).c_str(), utf8(f.response).c_str(), utf8(model).c_str(), second.data(), nullptr);
  ASSERT_TRUE(a.pumpUntil([&] { return !a.snapshot().empty(); }));
  disConnectDevice(a.device);  // returns once the job has stopped
  a.device = nullptr;
  EXPECT_EQ(second, std::vector<uint8_t>(kCloneRecordSize, 0xEE)) << "its own device's disconnection did not cancel it";
}

TEST(ConvertJobs, JobsWithoutAProcessCallbackReportNothing) {
  const auto& f = files();
  ReportingDevice quiet(false);
  std::vector<uint8_t> buffer(kCloneRecordSize, 0);
  namConvertCloData(quiet.device, utf8(f.signal).c_str(), utf8(f.response).c_str(), utf8(f.gain).c_str(), buffer.data(), nullptr);
  waitForDeviceFamily();
  EXPECT_EQ(std::memcmp(buffer.data(), "ROVO", 4), 0) << "the job without a callback ran to the end";
}

// A device-bound job that fails, before rendering or at the record's file,
// ends with exactly one ending the host sees: the failure status, after any
// progress, and never the success ending; no record is left.
TEST(ConvertJobs, EveryFailedDeviceJobEndsOnceWithTheFailureStatus) {
  const auto& f = files();
  const fs::path bad = f.dir / "failing";
  fs::create_directories(bad / "folder.nam");
  fs::create_directories(bad / "folder.clo");
  std::ofstream(bad / "weights.nam")
      << R"({"version": "0.5.4", "architecture": "Linear", "config": {"receptive_field": 4, "bias": false}, "weights": [0.5], "sample_rate": 44100})";
  {  // a WAV header that says 0 Hz
    std::ofstream wav(bad / "zero-hz.wav", std::ios::binary);
    const auto le = [&](uint32_t v, int n) { for (int i = 0; i < n; ++i) wav.put(static_cast<char>((v >> (8 * i)) & 0xFF)); };
    wav << "RIFF";
    le(36 + 2000, 4);
    wav << "WAVEfmt ";
    le(16, 4), le(1, 2), le(1, 2), le(0, 4), le(0, 4), le(2, 2), le(16, 2);
    wav << "data";
    le(2000, 4);
    for (int i = 0; i < 1000; ++i) le(static_cast<uint32_t>(i * 31), 2);
  }
  struct Case {
    const char* what;
    fs::path signal, model, clo;
  };
  const std::vector<Case> cases{
      {"malformed JSON", f.signal, f.broken, bad / "a.clo"},
      {"wrong weight count", f.signal, bad / "weights.nam", bad / "b.clo"},
      {"a directory as the model", f.signal, bad / "folder.nam", bad / "c.clo"},
      {"a missing model", f.signal, bad / "missing.nam", bad / "d.clo"},
      {"a test signal at 0 Hz", bad / "zero-hz.wav", f.gain, bad / "e.clo"},
      {"a directory as the record file", f.signal, f.gain, bad / "folder.clo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReportingDevice dev;
    namConvertClo(dev.device, utf8(c.signal).c_str(), utf8(f.response).c_str(), utf8(c.model).c_str(), utf8(c.clo).c_str());
    waitForDeviceFamily();
    ASSERT_TRUE(dev.pumpUntil([&] { return !dev.snapshot().empty() && dev.snapshot().back()[0] != 2; },
                              std::chrono::seconds(30)))
        << "no ending";
    dev.pumpFor(std::chrono::milliseconds(50));
    const auto r = dev.snapshot();
    EXPECT_EQ(r.back(), (std::array<int, 4>{-1, 0, 0, 111}));
    EXPECT_EQ(std::count_if(r.begin(), r.end(), [](const auto& e) { return e[0] != 2; }), 1);
    EXPECT_FALSE(fs::is_regular_file(c.clo));
  }
}

TEST(ConvertJobs, DeviceFreeBufferJobsSignalTheEndThroughCloSizeOut) {
  const auto& f = files();
  std::vector<uint8_t> buffer(kCloneRecordSize, 0), again(kCloneRecordSize, 0);
  int size = 0;
  appNamConvertCloData(utf8(f.signal).c_str(), utf8(f.response).c_str(), utf8(f.gain).c_str(), buffer.data(), &size);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::atomic_ref<int>(size).load() != 8840 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(std::atomic_ref<int>(size).load(), 8840);
  expectValidRecord(buffer.data());

  appNamConvertCloData(utf8(f.signal).c_str(), utf8(f.response).c_str(), utf8(f.gain).c_str(), again.data(), nullptr);
  waitForAppFamily();
  EXPECT_EQ(again, buffer);

  const fs::path clo = f.dir / "app.clo";
  appNamConvertClo(utf8(f.signal).c_str(), utf8(f.response).c_str(), utf8(f.gain).c_str(), utf8(clo).c_str());
  waitForAppFamily();
  EXPECT_EQ(tonelink::test::readBytes(clo), buffer);
}

// The fit mode is taken when a job starts: switching back while a matched job
// runs leaves that job matched, and the next job is device-exact again.
TEST(ConvertJobs, TheFitModeAppliesToJobsStartedAfterTheCall) {
  const auto& f = files();
  waitForAppFamily();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  tonelink::jobs::setMatchedStepLimit(2);  // the whole fit is checked in the plain builds
#endif
  std::vector<uint8_t> matched(kCloneRecordSize, 0), exact(kCloneRecordSize, 0);
  ASSERT_EQ(setCloneFitMode(1), 0);
  appNamConvertCloData(utf8(f.signal).c_str(), utf8(f.response).c_str(), utf8(f.gain).c_str(), matched.data(), nullptr);
  EXPECT_EQ(setCloneFitMode(0), 1);
  waitForAppFamily();
  appNamConvertCloData(utf8(f.signal).c_str(), utf8(f.response).c_str(), utf8(f.gain).c_str(), exact.data(), nullptr);
  waitForAppFamily();
  expectValidRecord(exact.data());
  CloneRecord record{};
  std::copy(matched.begin(), matched.end(), record.begin());
  RKKPA player;
  EXPECT_TRUE(player.loadRecord(record)) << "a whole record";
  EXPECT_NE(matched, exact) << "the first job ran the matched fit";
  EXPECT_EQ(std::memcmp(matched.data() + 24, exact.data() + 24, 104 - 24), 0) << "the biquads stay as stored";
  tonelink::jobs::setMatchedStepLimit(0);
}

TEST(ConvertJobs, AHundredFailedJobsLeaveMemoryFlat) {
  waitForAppFamily();  // warm-up: first-use allocations of the log and the model kit
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const auto before = mallinfo2().uordblks;
#endif
  int size = 0;
  for (int i = 0; i < 100; ++i)
    appNamConvertCloData("", "", utf8(files().broken).c_str(), nullptr, &size);
  waitForAppFamily();
  EXPECT_EQ(size, 0);
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const auto after = mallinfo2().uordblks;
  EXPECT_LT(after, before + 256 * 1024) << "heap grew by " << (after - before) << " bytes";
#endif
}

}  // namespace
