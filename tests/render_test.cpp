// Model rendering: rate choice and resampling, block progress, the 0.31 gain,
// cancellation and failures, with small model files from the shared fixtures.
#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "bridge/RKFileLog.h"
#include "clone/convert/RKDemoModel.h"
#include "clone/convert/RKNamRender.h"
#include "nam/nam.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WavFiles.h"

namespace fs = std::filesystem;
using tonelink::test::WavFormat;

namespace {

fs::path fixtures() { return fs::path(TONELINK_SHARED_DIR) / "fixtures" / "nam"; }

// Gives an empty string when the shared folder is absent, so callers put REQUIRE_FIXTURES() first.
// If the folder is there but the file is not, the test is marked failed and still goes on with the
// path.
std::string model(const char* name) {
  const fs::path p = fixtures() / name;
  if (!fs::exists(fs::path(TONELINK_SHARED_DIR))) return {};
  EXPECT_TRUE(fs::is_regular_file(p)) << "fixture missing: " << p;
  return p.string();
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave only the helper and the test would run on.
#define REQUIRE_FIXTURES()                                                                      \
  if (!fs::exists(fs::path(TONELINK_SHARED_DIR)))                                               \
  GTEST_SKIP() << "shared fixtures folder absent: " << TONELINK_SHARED_DIR

struct Wav {
  int channels = 0;
  double rate = 0;
  std::vector<float> left, right;
};
// A file that can't be opened as WAV gives the default Wav with 0 channels, rate 0 and no samples,
// so callers see the failure in their own checks. For a mono file right stays empty. The reader
// takes over the stream, and the true flag has the stream deleted when no reader can be made.
Wav readWav(const std::string& utf8Path) {
  Wav w;
  juce::WavAudioFormat f;
  std::unique_ptr<juce::AudioFormatReader> r(
      f.createReaderFor(new juce::FileInputStream(juce::File(juce::String::fromUTF8(utf8Path.c_str()))), true));
  if (r == nullptr) return w;
  w.channels = static_cast<int>(r->numChannels);
  w.rate = r->sampleRate;
  juce::AudioBuffer<float> b(w.channels, static_cast<int>(r->lengthInSamples));
  r->read(&b, 0, b.getNumSamples(), 0, true, true);
  w.left.assign(b.getReadPointer(0), b.getReadPointer(0) + b.getNumSamples());
  if (w.channels > 1) w.right.assign(b.getReadPointer(1), b.getReadPointer(1) + b.getNumSamples());
  return w;
}

// Maps byte 0 to -0.32 and byte 255 to 0.3175, so the signal keeps well inside full scale. The
// fixed second argument is shared by every call.
std::vector<float> noise(std::size_t n) {
  const auto bytes = tonelink::test::noiseBytes(n, 99);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = (static_cast<float>(bytes[i]) - 128.0f) / 400.0f;
  return v;
}

// Writes a one-channel 24-bit file and returns its path. Each test uses its own file name, so no
// test reads another's signal.
fs::path signal(const std::string& name, std::size_t samples, int rate = 44100) {
  const fs::path p = tonelink::test::testHome() / "render" / fs::u8path(name);
  tonelink::test::writeWav(p, {noise(samples)}, rate, WavFormat::Int24);
  return p;
}

// UTF-8 text of a path in the test folder (the library's path arguments are UTF-8 everywhere).
std::string out(const std::string& name) { return tonelink::test::utf8(tonelink::test::testHome() / "render" / fs::u8path(name)); }
std::string text(const fs::path& p) { return tonelink::test::utf8(p); }

}  // namespace

TEST(Render, ModelWithoutRateRendersAt48kFromAResampledSignal) {
  REQUIRE_FIXTURES();
  // One second at 44100 Hz; after resampling it must be 48000 samples long, which the size check
  // below relies on.
  const auto in = signal("sig-a.wav", 44100);
  const int r = getNamOutput(model("synth_wavenet_acts.nam"), text(in), out("resp-a.wav"), {}, nullptr);
  EXPECT_EQ(r, 48000);
  const Wav w = readWav(out("resp-a.wav"));
  EXPECT_EQ(w.rate, 48000.0);
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.left.size(), 48000u);
  // The resampled signal is kept in the cache folder under its rate, and later renders at that
  // rate use the same name.
  EXPECT_TRUE(juce::File(getCacheDicPath()).getChildFile("48000.wav").existsAsFile());
  EXPECT_EQ(w.left, w.right);
}

TEST(Render, Model44kReadsTheSignalDirectly) {
  REQUIRE_FIXTURES();
  const juce::File cacheCopy = juce::File(getCacheDicPath()).getChildFile("44100.wav");
  // Earlier tests or runs may have left this copy; without the delete the check that none was made
  // could fail for no reason.
  cacheCopy.deleteFile();
  const auto in = signal("sig-b.wav", 5000);
  EXPECT_EQ(getNamOutput(model("synth_lstm_2x5_44k.nam"), text(in), out("resp-b.wav"), {}, nullptr), 44100);
  EXPECT_FALSE(cacheCopy.existsAsFile());
  const Wav w = readWav(out("resp-b.wav"));
  EXPECT_EQ(w.rate, 44100.0);
  EXPECT_EQ(w.left.size(), 5000u);
}

TEST(Render, ResponseIsTheModelOutputTimes031OnBothChannels) {
  REQUIRE_FIXTURES();
  // Already at 48000 Hz, so the cache copy keeps its 3000 samples and the expected output can be
  // worked out sample by sample.
  const auto in = signal("sig-c.wav", 3000, 48000);
  ASSERT_EQ(getNamOutput(model("lstm_tiny.nam"), text(in), out("resp-c.wav"), {}, nullptr), 48000);
  // The same rendering done directly with the kit (fast tanh is on already).
  auto dsp = nam::get_dsp(model("lstm_tiny.nam"));
  // Rate and block size must match those of the render, or the two outputs could not be compared.
  dsp->Reset(48000.0, 1024);
  // Reads the cache copy and not sig-c.wav, so that the model here gets the samples the render
  // used. The length check also catches a copy left by a test with another signal length.
  const Wav source = readWav(juce::File(getCacheDicPath()).getChildFile("48000.wav").getFullPathName().toStdString());
  ASSERT_EQ(source.left.size(), 3000u);
  std::vector<float> block(1024), result(1024), expected;
  // 3000 samples make blocks of 1024, 1024 and 952. The last call still processes 1024: the end of
  // the block holds samples from the one before, and only the first 952 results are kept.
  for (std::size_t p = 0; p < 3000; p += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, 3000 - p);
    std::copy(source.left.begin() + static_cast<long>(p), source.left.begin() + static_cast<long>(p + n), block.begin());
    dsp->process(block.data(), result.data(), 1024);
    for (std::size_t i = 0; i < n; ++i) expected.push_back(result[i] * 0.31f);
  }
  const Wav w = readWav(out("resp-c.wav"));
  ASSERT_EQ(w.left.size(), expected.size());
  // The tolerance is one step of a 16-bit sample, about 0.00003, since the response has been
  // through a file while the expected values are plain floats. The two channels are compared
  // exactly below, as both carry the same value.
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(w.left[i], expected[i], 1.0 / 32767.0) << i;
  EXPECT_EQ(w.left, w.right);
}

TEST(Render, ProgressIsOneCallPerBlock) {
  REQUIRE_FIXTURES();
  struct Case {
    std::size_t samples;
    std::vector<std::pair<int, int>> calls;
  };
  // The second number matches the count of full blocks, samples / 1024 rounded down, while a
  // remainder gets a call of its own. So 1025 samples give (0, 1) and then (1, 1), where the index
  // reaches the total, and an empty signal gives no call.
  for (const Case& c : {Case{1024, {{0, 1}}}, Case{1025, {{0, 1}, {1, 1}}}, Case{0, {}}}) {
    const auto in = signal("sig-p" + std::to_string(c.samples) + ".wav", c.samples);
    std::vector<std::pair<int, int>> calls;
    const auto o = out("resp-p" + std::to_string(c.samples) + ".wav");
    EXPECT_EQ(getNamOutput(model("synth_lstm_2x5_44k.nam"), text(in), o,
                           [&](int k, int n) { calls.emplace_back(k, n); }, nullptr),
              44100);
    EXPECT_EQ(calls, c.calls) << c.samples;
    const Wav w = readWav(o);
    // readWav reports 0 channels for an unreadable file and no samples in either case, so only the
    // channel count tells a valid empty file from a broken one.
    EXPECT_EQ(w.channels, 2) << "a valid file even for an empty signal";
    EXPECT_EQ(w.left.size(), c.samples);
  }
}

TEST(Render, CancelBeforeTheFirstBlockWritesNothing) {
  REQUIRE_FIXTURES();
  const auto in = signal("sig-d.wav", 4096);
  const auto o = out("resp-d.wav");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // render starts.
  std::ofstream(fs::u8path(o)) << "left by an earlier job";
  std::atomic<bool> cancel{true};
  int progressCalls = 0;
  // The flag is set before the call, so the result must be -1 with no progress call, and the old
  // file at the output path must keep its content.
  EXPECT_EQ(getNamOutput(model("synth_lstm_2x5_44k.nam"), text(in), o, [&](int, int) { ++progressCalls; }, &cancel), -1);
  EXPECT_EQ(progressCalls, 0);
  EXPECT_EQ(tonelink::test::readText(fs::u8path(o)), "left by an earlier job");
}

TEST(Render, BadModelsAndSignalsThrowAndTouchNothing) {
  REQUIRE_FIXTURES();
  const auto in = signal("sig-e.wav", 2048);
  const auto o = out("resp-e.wav");
  std::ofstream(fs::u8path(o)) << "untouched";
  // Caught by hand because EXPECT_THROW checks only the type, and here the exact text counts,
  // including its line break.
  try {
    getNamOutput(text(tonelink::test::testHome() / "missing.nam"), text(in), o, {}, nullptr);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Config file doesn't exist!\n");
  }
  EXPECT_THROW(getNamOutput(model("lstm_tiny.nam"), text(tonelink::test::testHome() / "none.wav"), o, {}, nullptr),
               std::runtime_error);
  // The same missing signal with the other kind of model: lstm_tiny.nam goes through the copy at
  // 48000 Hz, while this one opens the signal directly. Both ways must throw before the output
  // file is touched.
  EXPECT_THROW(getNamOutput(model("synth_lstm_2x5_44k.nam"), text(tonelink::test::testHome() / "none.wav"), o, {},
                            nullptr),
               std::runtime_error);
  EXPECT_EQ(tonelink::test::readText(fs::u8path(o)), "untouched");
}

TEST(Render, NonAsciiSignalPathsAtEveryModelRate) {
  REQUIRE_FIXTURES();
  // The name mixes UTF-8 characters of two, three and four bytes with spaces, so a path taken as
  // single-byte text anywhere on the way would miss the file.
  const auto in = signal("\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xb8 \xe9\x9f\xb3.wav", 2000);
  for (const char* m : {"synth_lstm_2x5_44k.nam", "lstm_tiny.nam", "synth_wavenet_acts.nam"}) {
    const auto o = out(std::string("r\xc3\xa9sponse-") + m + ".wav");
    EXPECT_GT(getNamOutput(model(m), juce::String::fromUTF8(text(in).c_str()), juce::String::fromUTF8(o.c_str()), {}, nullptr),
              0)
        << m;
    EXPECT_FALSE(readWav(o).left.empty()) << m;
  }
}

TEST(Render, DemoModelLoadsAndDrivesWithoutBlowingUp) {
  const auto path = tonelink::test::testHome() / "render" / "demo.nam";
  // No signal() call comes first in this test, so it makes the folder itself. It needs no fixtures
  // either, as the library writes the model.
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(tonelink::clone::writeDemoModel(juce::File(juce::String::fromUTF8(text(path).c_str()))));
  auto dsp = nam::get_dsp(text(path));
  EXPECT_EQ(dsp->GetExpectedSampleRate(), 48000.0);
  dsp->Reset(48000.0, 1024);
  std::vector<float> in = noise(1024), quiet(1024), outLoud(1024), outQuiet(1024);
  for (std::size_t i = 0; i < in.size(); ++i) quiet[i] = in[i] * 0.01f;
  dsp->process(in.data(), outLoud.data(), 1024);
  // Reset again so the quiet run starts as the loud one did, and not from the history the loud
  // block left in the model.
  dsp->Reset(48000.0, 1024);
  dsp->process(quiet.data(), outQuiet.data(), 1024);
  float peak = 0, quietPeak = 0;
  for (std::size_t i = 0; i < 1024; ++i) {
    ASSERT_TRUE(std::isfinite(outLoud[i]));
    peak = std::max(peak, std::abs(outLoud[i]));
    quietPeak = std::max(quietPeak, std::abs(outQuiet[i]));
  }
  EXPECT_GT(peak, 0.01f);
  EXPECT_LT(peak, 1.0f);
  // The inputs differ by a factor of 100, and a linear model would keep that ratio. The output
  // ratio must stay under 90; a silent quiet run divides by zero, gives infinity and fails too.
  EXPECT_LT(peak / quietPeak, 100.0f * 0.9f) << "a drive compresses: 40 dB more input gives clearly less than 40 dB more output";
}

// A convolutional model renders as two halves on two threads, the second
// warmed up over the receptive field: bit for bit what one pass gives, with
// the same progress calls. LSTMs stay on one thread.
TEST(Render, TwoHalvesGiveTheBitsOfOnePass) {
  REQUIRE_FIXTURES();
  // Comes before any model is loaded, so that all the instances compared below run under the same
  // setting.
  tonelink::clone::useRenderActivations();
  const std::vector<float> x = noise(3 * 48000);
  const int n = static_cast<int>(x.size());
  for (const char* name : {"wavenet_standard.nam", "wavenet_standard_hg.nam", "wavenet_tiny.nam", "synth_wavenet_acts.nam",
                           "synth_wavenet_gated_44k.nam", "convnet_bn_relu.nam", "convnet_nobn_tanh.nam"}) {
    SCOPED_TRACE(name);
    auto load = [&] {
      auto m = nam::get_dsp(model(name));
      m->Reset(48000.0, tonelink::clone::kRenderBlock);
      return m;
    };
    // Three instances, because a model carries its history from block to block: one for the single
    // pass and one for each half.
    auto single = load(), first = load(), second = load();
    std::vector<float> one(x.size()), two(x.size());
    std::vector<std::pair<int, int>> oneCalls, twoCalls;
    // With nullptr as the second model the render is one pass; the call below hands over a second
    // instance for the other half.
    ASSERT_TRUE(tonelink::clone::renderResponse(*single, nullptr, x.data(), n, one.data(),
                                                [&](int k, int t) { oneCalls.emplace_back(k, t); }, nullptr));
    ASSERT_TRUE(tonelink::clone::renderResponse(*first, second.get(), x.data(), n, two.data(),
                                                [&](int k, int t) { twoCalls.emplace_back(k, t); }, nullptr));
    // Compares bytes and not values: 0.0 and -0.0 would count as different here, though == calls
    // them equal.
    EXPECT_EQ(std::memcmp(one.data(), two.data(), one.size() * sizeof(float)), 0);
    EXPECT_EQ(oneCalls, twoCalls);
  }
  // An LSTM's state depends on the whole signal before it, so no warm-up of fixed length can stand
  // in for the first half. Even 70 seconds at 48000 Hz must get one thread.
  EXPECT_EQ(tonelink::clone::renderThreads(*nam::get_dsp(model("lstm_3x8.nam")), 70 * 48000), 1);
}

// Conversions side by side each bring the signal to the model's rate in a file
// of their own; the cache folder's shared one is left alone.
TEST(Render, AGivenFileForTheSignalAtRateKeepsTheCacheCopyOutOfIt) {
  REQUIRE_FIXTURES();
  const juce::File cacheCopy = juce::File(getCacheDicPath()).getChildFile("48000.wav");
  cacheCopy.deleteFile();
  // A tenth of a second at 44100 Hz, which becomes 4800 samples at 48000 Hz.
  const auto in = signal("sig-own.wav", 4410);
  const juce::File own(juce::String::fromUTF8(out("own-48000.wav").c_str()));
  juce::String made;
  EXPECT_EQ(tonelink::clone::renderModel(model("synth_wavenet_acts.nam"), text(in), out("resp-own.wav"), {}, nullptr, &made, own),
            48000);
  // The render reports which file holds the signal at the model's rate; it must be the given one.
  EXPECT_EQ(made, own.getFullPathName());
  EXPECT_EQ(readWav(out("own-48000.wav")).left.size(), 4800u);
  EXPECT_FALSE(cacheCopy.existsAsFile());
}
