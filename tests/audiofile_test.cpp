// Sample-rate conversion quality and WAV normalisation, on synthetic signals
// and files written by the tests.
#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <soxr.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <fstream>
#include <random>
#include <string>

#include "audiofile/RKNormalWav.h"
#include "audiofile/RKSampleRate.h"
#include "bridge/RKFileLog.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WavFiles.h"
#include "tonelink.h"

using tonelink::test::sine;
using tonelink::test::WavFormat;
using tonelink::test::writeWav;

namespace {

constexpr double kPi = 3.14159265358979323846;

std::unique_ptr<juce::AudioBuffer<float>> bufferOf(const std::vector<std::vector<float>>& channels) {
  auto b = std::make_unique<juce::AudioBuffer<float>>(static_cast<int>(channels.size()), static_cast<int>(channels[0].size()));
  for (std::size_t c = 0; c < channels.size(); ++c)
    std::copy(channels[c].begin(), channels[c].end(), b->getWritePointer(static_cast<int>(c)));
  return b;
}

// Least-squares fit of a*sin + b*cos at hz over [from, to): amplitude, phase, residual RMS.
struct SineFit {
  double amplitude, phase, residualRms;
};
SineFit fitSine(const float* x, int from, int to, double hz, double rate) {
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (int i = from; i < to; ++i) {
    const double w = 2.0 * kPi * hz * i / rate;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s, cc += c * c, sc += s * c, xs += x[i] * s, xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double r = 0;
  for (int i = from; i < to; ++i) {
    const double w = 2.0 * kPi * hz * i / rate;
    const double e = x[i] - (a * std::sin(w) + b * std::cos(w));
    r += e * e;
  }
  return {std::hypot(a, b), std::atan2(b, a), std::sqrt(r / (to - from))};
}

std::string utf8(const std::filesystem::path& p) {
  const auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Reads a WAV with JUCE: channel count, rate, bits, samples of channel 0.
struct ReadBack {
  int channels = 0, bits = 0;
  double rate = 0;
  std::vector<float> samples;
};
ReadBack readBack(const std::string& path) {
  ReadBack r;
  juce::WavAudioFormat wav;
  std::unique_ptr<juce::AudioFormatReader> reader(
      wav.createReaderFor(new juce::FileInputStream(juce::File(juce::String::fromUTF8(path.c_str()))), true));
  if (reader == nullptr) return r;
  r.channels = static_cast<int>(reader->numChannels);
  r.bits = static_cast<int>(reader->bitsPerSample);
  r.rate = reader->sampleRate;
  juce::AudioBuffer<float> b(r.channels, static_cast<int>(reader->lengthInSamples));
  reader->read(&b, 0, b.getNumSamples(), 0, true, true);
  r.samples.assign(b.getReadPointer(0), b.getReadPointer(0) + b.getNumSamples());
  return r;
}

const double kMinus1dB = std::pow(10.0, -1.0 / 20.0);

}  // namespace

//==============================================================================
struct RateCase {
  const char* name;
  float from, to;
};

class SampleRateQuality : public testing::TestWithParam<RateCase> {};

TEST_P(SampleRateQuality, SineKeepsAmplitudePhaseAndPurity) {
  const auto [name, from, to] = GetParam();
  const int n = static_cast<int>(from) * 2;
  auto out = convertSampleRate(bufferOf({sine(static_cast<std::size_t>(n), 1000.0, static_cast<int>(from), kMinus1dB, 0.3)}), from, to);
  ASSERT_EQ(out->getNumSamples(), tonelink::audiofile::convertedLength(n, from, to));
  const float* y = out->getReadPointer(0);
  const int m = out->getNumSamples();
  const int edge = static_cast<int>(to) / 20;  // 50 ms away from both ends
  const SineFit fit = fitSine(y, edge, m - edge, 1000.0, to);
  EXPECT_NEAR(20.0 * std::log10(fit.amplitude / kMinus1dB), 0.0, 0.01);
  EXPECT_NEAR(fit.phase, 0.3, 1e-4);  // phase at sample 0: the converter's delay is removed
  EXPECT_LT(20.0 * std::log10(fit.residualRms / (kMinus1dB / std::sqrt(2.0))), -120.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, SampleRateQuality,
                         testing::Values(RateCase{"Down48kTo44k1", 48000.f, 44100.f}, RateCase{"Up44k1To48k", 44100.f, 48000.f},
                                         RateCase{"Up48kTo96k", 48000.f, 96000.f}),
                         [](const testing::TestParamInfo<RateCase>& p) { return std::string(p.param.name); });

TEST(SampleRate, ToneAboveTheNewNyquistIsRemoved) {
  const int n = 96000;
  auto out = convertSampleRate(bufferOf({sine(n, 23000.0, 48000, 1.0)}), 48000.f, 44100.f);
  double energy = 0;
  const int m = out->getNumSamples();
  for (int i = 2000; i < m - 2000; ++i) energy += double(out->getSample(0, i)) * out->getSample(0, i);
  const double rms = std::sqrt(energy / (m - 4000));
  EXPECT_LT(20.0 * std::log10(rms / std::sqrt(0.5) + 1e-30), -120.0);
}

// The conversion feeds soxr block by block; what comes out is what one call
// over the whole signal gives, sample for sample, across block boundaries.
TEST(SampleRate, BlockwiseConversionIsTheWholeSignalConversion) {
  struct Case {
    float from, to;
    int samples;
  };
  for (const Case c : {Case{44100.f, 48000.f, 3 * 32768 + 1}, Case{48000.f, 44100.f, 100000}, Case{44100.f, 96000.f, 32768},
                       Case{96000.f, 44100.f, 5000}}) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> l(static_cast<std::size_t>(c.samples)), r(l.size());
    for (auto& v : l) v = u(rng);
    for (auto& v : r) v = u(rng);
    const auto out = convertSampleRate(bufferOf({l, r}), c.from, c.to);
    const int m = out->getNumSamples();
    std::vector<float> wl(static_cast<std::size_t>(m)), wr(wl.size());
    const float* in[2] = {l.data(), r.data()};
    float* whole[2] = {wl.data(), wr.data()};
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ | SOXR_LINEAR_PHASE, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    std::size_t done = 0;
    ASSERT_EQ(soxr_oneshot(c.from, c.to, 2, in, l.size(), nullptr, whole, wl.size(), &done, &io, &quality, &runtime), nullptr);
    ASSERT_EQ(done, wl.size());
    for (int i = 0; i < m; ++i) {
      ASSERT_EQ(out->getSample(0, i), wl[static_cast<std::size_t>(i)]) << c.from << " -> " << c.to << " at " << i;
      ASSERT_EQ(out->getSample(1, i), wr[static_cast<std::size_t>(i)]) << c.from << " -> " << c.to << " at " << i;
    }
  }
}

TEST(SampleRate, LengthsChannelsPassThroughAndTail) {
  // equal rates: sample for sample
  const auto x = sine(1000, 440.0, 44100, 0.5);
  auto same = convertSampleRate(bufferOf({x}), 44100.f, 44100.f);
  ASSERT_EQ(same->getNumSamples(), 1000);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(same->getSample(0, i), x[static_cast<std::size_t>(i)]);
  // 96000 at 48k -> 88200; float length arithmetic for the odd case
  EXPECT_EQ(convertSampleRate(bufferOf({std::vector<float>(96000)}), 48000.f, 44100.f)->getNumSamples(), 88200);
  EXPECT_EQ(convertSampleRate(bufferOf({std::vector<float>(12345)}), 44100.f, 48000.f)->getNumSamples(),
            static_cast<int>(12345.0f * 48000.0f / 44100.0f));
  // empty input
  auto empty = std::make_unique<juce::AudioBuffer<float>>(2, 0);
  EXPECT_EQ(convertSampleRate(std::move(empty), 48000.f, 44100.f)->getNumSamples(), 0);
  // stereo: each channel on its own
  const auto l = sine(48000, 1000.0, 48000, 0.5), r = sine(48000, 3000.0, 48000, 0.25);
  auto st = convertSampleRate(bufferOf({l, r}), 48000.f, 44100.f);
  ASSERT_EQ(st->getNumChannels(), 2);
  EXPECT_NEAR(fitSine(st->getReadPointer(0), 2000, 40000, 1000.0, 44100.0).amplitude, 0.5, 1e-4);
  EXPECT_NEAR(fitSine(st->getReadPointer(1), 2000, 40000, 3000.0, 44100.0).amplitude, 0.25, 1e-4);
  // nothing of the other channel leaks in: each fits its own sine to the float noise floor
  EXPECT_LT(fitSine(st->getReadPointer(0), 2000, 40000, 1000.0, 44100.0).residualRms, 1e-6);
  EXPECT_LT(fitSine(st->getReadPointer(1), 2000, 40000, 3000.0, 44100.0).residualRms, 1e-6);
  // tail: a signal that stops well before the end decays to silence, never garbage
  std::vector<float> burst(44100, 0.0f);
  for (int i = 0; i < 20000; ++i) burst[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(i * 0.1));
  auto up = convertSampleRate(bufferOf({burst}), 44100.f, 48000.f);
  float tailPeak = 0;
  for (int i = up->getNumSamples() - 2000; i < up->getNumSamples(); ++i) tailPeak = std::max(tailPeak, std::abs(up->getSample(0, i)));
  EXPECT_LT(tailPeak, 1e-6f);
}

//==============================================================================
// A hand-made RIFF file: four-character ids and little-endian fields.
struct RiffBytes {
  std::vector<uint8_t> v;
  void id(const char* t) { v.insert(v.end(), t, t + 4); }
  void put(uint64_t x, int bytes) {
    for (int k = 0; k < bytes; ++k) v.push_back(static_cast<uint8_t>(x >> (8 * k)));
  }
};

class NormalWav : public testing::Test {
 protected:
  std::filesystem::path dir = tonelink::test::testHome() / "wav";
  // Writes bytes as dir/name; returns the path as the library takes it.
  std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return utf8(path);
  }
  // A file in the cache folder, spelled the way the library returns paths on this platform.
  static std::string cached(const char* name) {
    return juce::File(getCacheDicPath()).getChildFile(name).getFullPathName().toStdString();
  }
};

TEST_F(NormalWav, StereoSourceBecomesMono24BitAt44100HoldingTheLeftChannel) {
  const auto src = dir / "stereo48k.wav";
  const auto left = sine(96000, 1000.0, 48000, 0.5), right = sine(96000, 200.0, 48000, 0.9);
  writeWav(src, {left, right}, 48000, WavFormat::Int16);
  const std::string result = getAppNormalWav(utf8(src).c_str());
  EXPECT_EQ(result, cached("44100.wav"));
  const ReadBack r = readBack(result);
  EXPECT_EQ(r.channels, 1);
  EXPECT_EQ(r.bits, 24);
  EXPECT_EQ(r.rate, 44100.0);
  ASSERT_EQ(r.samples.size(), 88200u);
  const SineFit fit = fitSine(r.samples.data(), 2000, 86000, 1000.0, 44100.0);
  EXPECT_NEAR(fit.amplitude, 0.5, 1e-3);
  EXPECT_LT(fit.residualRms, 1e-4);  // only the left channel's sine (16-bit source noise), no trace of the right
}

struct FormatCase {
  const char* name;
  WavFormat format;
  double tolerance;  // source quantisation plus 24-bit requantisation
};

class NormalWavFormats : public NormalWav, public testing::WithParamInterface<FormatCase> {};

TEST_P(NormalWavFormats, At44100PassesThroughRequantisedTo24Bits) {
  const auto src = dir / (std::string(GetParam().name) + ".wav");
  const auto x = sine(4410, 997.0, 44100, 0.7);
  writeWav(src, {x}, 44100, GetParam().format);
  const ReadBack source = readBack(utf8(src));
  const ReadBack r = readBack(getAppNormalWav(utf8(src).c_str()));
  ASSERT_EQ(r.samples.size(), x.size());
  EXPECT_EQ(r.bits, 24);
  for (std::size_t i = 0; i < x.size(); ++i)
    ASSERT_NEAR(r.samples[i], source.samples[i], GetParam().tolerance) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Formats, NormalWavFormats,
                         testing::Values(FormatCase{"Int8", WavFormat::Int8, 1.0 / 8388608.0},
                                         FormatCase{"Int16", WavFormat::Int16, 1.0 / 8388608.0},
                                         FormatCase{"Int24", WavFormat::Int24, 1.01 / 8388608.0},
                                         FormatCase{"Int32", WavFormat::Int32, 1.0 / 8388608.0},
                                         FormatCase{"Float32", WavFormat::Float32, 1.0 / 8388608.0}),
                         [](const testing::TestParamInfo<FormatCase>& p) { return std::string(p.param.name); });

TEST_F(NormalWav, NamesFollowTheRateAndALaterResultReplacesTheEarlier) {
  EXPECT_EQ(tonelink::audiofile::normalWavName(44100.0), "44100.wav");
  EXPECT_EQ(tonelink::audiofile::normalWavName(48000.0), "48000.wav");
  EXPECT_EQ(tonelink::audiofile::normalWavName(22050.5), "22050.5.wav");
  EXPECT_EQ(tonelink::audiofile::normalWavName(1000000.0), "1e+06.wav");
  const auto a = dir / "a.wav", b = dir / "b.wav";
  writeWav(a, {std::vector<float>(4800, 0.25f)}, 48000, WavFormat::Int16);
  writeWav(b, {std::vector<float>(9600, -0.5f)}, 48000, WavFormat::Int16);
  const juce::String first = getConvertNormalWav(utf8(a).c_str(), 96000.0);
  EXPECT_EQ(juce::File(first).getFileName(), "96000.wav");
  EXPECT_EQ(readBack(first.toStdString()).samples.size(), 9600u);
  const juce::String second = getConvertNormalWav(utf8(b).c_str(), 96000.0);
  EXPECT_EQ(second, first);
  const ReadBack r = readBack(second.toStdString());
  ASSERT_EQ(r.samples.size(), 19200u);
  EXPECT_NEAR(r.samples[9600], -0.5f, 1e-3);
}

// Sets LC_NUMERIC to the first installed locale that writes a decimal comma;
// restores the previous setting when it goes.
class CommaNumericLocale {
 public:
  CommaNumericLocale() : previous_(std::setlocale(LC_NUMERIC, nullptr)) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8", "fr_FR", "nl_NL.UTF-8",
                             "ru_RU.UTF-8", "German_Germany.1252", "de-DE"})
      if (std::setlocale(LC_NUMERIC, name) != nullptr && std::string(std::localeconv()->decimal_point) == ",") {
        active_ = name;
        return;
      }
    std::setlocale(LC_NUMERIC, previous_.c_str());
  }
  ~CommaNumericLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
  const char* active() const { return active_; }

 private:
  const std::string previous_;
  const char* active_ = nullptr;
};

TEST_F(NormalWav, NamesIgnoreTheProcessNumericLocale) {
  const CommaNumericLocale locale;
  if (locale.active() == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
  EXPECT_EQ(tonelink::audiofile::normalWavName(22050.5), "22050.5.wav") << locale.active();
  EXPECT_EQ(tonelink::audiofile::normalWavName(1500000.0), "1.5e+06.wav");
  EXPECT_EQ(tonelink::audiofile::normalWavName(44100.0), "44100.wav");
  const auto src = dir / "locale.wav";
  writeWav(src, {std::vector<float>(4800, 0.25f)}, 48000, WavFormat::Int16);
  EXPECT_EQ(juce::File(getConvertNormalWav(utf8(src).c_str(), 22050.5)).getFileName(), "22050.5.wav");
}

TEST_F(NormalWav, BadSourcesFailWithEmptyTextOrNull) {
  std::filesystem::create_directories(dir);
  const auto text = dir / "notes.txt";
  std::ofstream(text) << "not audio at all";
  const auto aiff = dir / "tone.aiff";
  {
    juce::AiffAudioFormat format;
    auto* stream = new juce::FileOutputStream(juce::File(utf8(aiff)));
    std::unique_ptr<juce::AudioFormatWriter> w(format.createWriterFor(stream, 44100, 1, 16, {}, 0));
    juce::AudioBuffer<float> b(1, 100);
    b.clear();
    w->writeFromAudioSampleBuffer(b, 0, 100);
  }
  const auto earlier = getAppNormalWav(utf8(tonelink::test::testHome() / "missing.wav").c_str());
  EXPECT_STREQ(earlier, "");
  for (const std::string& path : {utf8(dir), std::string(), utf8(dir / "missing.wav"), utf8(text), utf8(aiff),
                                  std::string("relative.wav")}) {
    EXPECT_STREQ(getAppNormalWav(path.c_str()), "") << path;
    EXPECT_EQ(getNormalWav(path.c_str()), nullptr) << path;
  }
  EXPECT_STREQ(getAppNormalWav(nullptr), "");
  EXPECT_EQ(getNormalWav(nullptr), nullptr);
}

// JUCE's reader copies whole frames through a 5760-byte buffer and loops for
// ever on a wider frame; 1500 channels of 32 bits are 6000 bytes.
TEST_F(NormalWav, SourceWiderThanTheReadersFrameBufferIsRefusedNotHung) {
  const auto widest = dir / "1024ch.wav", wider = dir / "1500ch.wav";
  std::vector<std::vector<float>> channels(1024, std::vector<float>(441, 0.0f));
  channels[0].assign(441, 0.25f);
  writeWav(widest, channels, 44100, WavFormat::Int32);
  channels.resize(1500, std::vector<float>(441, 0.0f));
  writeWav(wider, channels, 44100, WavFormat::Int32);
  const ReadBack r = readBack(getAppNormalWav(utf8(widest).c_str()));
  ASSERT_EQ(r.samples.size(), 441u);
  EXPECT_NEAR(r.samples[200], 0.25f, 1e-6f);
  EXPECT_STREQ(getAppNormalWav(utf8(wider).c_str()), "");
  EXPECT_EQ(getNormalWav(utf8(wider).c_str()), nullptr);
}

// JUCE's reader turns every metadata chunk it knows into strings and
// allocates each chunk's claimed size first; none of it is needed. Metadata
// chunks before or after the samples, empty, odd-sized, huge or claiming
// gigabytes past the end, leave the samples read exactly as without them.
TEST_F(NormalWav, MetadataChunksAreSkippedNotParsed) {
  const auto plain = dir / "plain.wav";
  std::vector<float> ramp(441);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 512.0f;
  writeWav(plain, {ramp}, 44100, WavFormat::Int16);
  const auto plainBytes = tonelink::test::readBytes(plain);
  const std::string plainPath = getAppNormalWav(utf8(plain).c_str());
  ASSERT_FALSE(plainPath.empty());
  const ReadBack expected = readBack(plainPath);

  auto le32 = [](uint32_t x) {
    return std::vector<uint8_t>{uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
  };
  // A chunk of `type` claiming `claimed` bytes and holding `body`.
  auto chunk = [&](const char* type, uint32_t claimed, std::vector<uint8_t> body) {
    std::vector<uint8_t> c(type, type + 4);
    const auto length = le32(claimed);
    c.insert(c.end(), length.begin(), length.end());
    c.insert(c.end(), body.begin(), body.end());
    return c;
  };
  // 131072 cue points really present: JUCE's reader spends seconds on their strings.
  std::vector<uint8_t> cues = le32(131072);
  cues.resize(4 + 131072 * 24, 0x11);
  const auto dataAt = static_cast<std::size_t>(
      std::search(plainBytes.begin(), plainBytes.end(), std::begin("data"), std::end("data") - 1) - plainBytes.begin());
  ASSERT_LT(dataAt, plainBytes.size());

  const struct {
    const char* name;
    bool beforeData;
    std::vector<uint8_t> extra;
  } cases[] = {
      {"many_cue_points", true, chunk("cue ", static_cast<uint32_t>(cues.size()), cues)},
      {"empty_list", true, chunk("LIST", 0, {})},
      {"odd_smpl_padded", true, chunk("smpl", 3, {1, 2, 3, 0})},
      {"trailing_cue_points", false, chunk("cue ", 28, std::vector<uint8_t>(28, 0xff))},
      {"trailing_cue_claiming_4gb", false, chunk("cue ", 0xF0000000u, std::vector<uint8_t>(8, 0))},
      {"trailing_list_cut_short", false, chunk("LIST", 4096, std::vector<uint8_t>(8, 0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = plainBytes;
    v.insert(c.beforeData ? v.begin() + static_cast<long>(dataAt) : v.end(), c.extra.begin(), c.extra.end());
    const auto riffSize = le32(c.beforeData ? static_cast<uint32_t>(v.size() - 8) : 0xFFFFFFF0u);
    std::copy(riffSize.begin(), riffSize.end(), v.begin() + 4);
    const std::string result = getAppNormalWav(writeFile(std::string(c.name) + ".wav", v).c_str());
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(readBack(result).samples, expected.samples);
  }
}

// Found by fuzzing: 243 bytes whose "cue " chunk claims 131072 points and
// 3.8 MB it does not hold, and no format chunk. Refused without JUCE's reader
// building the points' strings (seconds natively, minutes under sanitizers).
TEST_F(NormalWav, CueChunkOf131072PointsPastTheEndIsRefusedQuickly) {
  const uint8_t header[] = {'R', 'I', 'F', 'F', 0xb8, 0x02, 0x00, 0x01, 'W', 'A', 'V', 'E',
                            'c', 'u', 'e', ' ', 0x34, 0x00, 0x3b, 0x00, 0x00, 0x00, 0x02, 0x00};
  std::vector<uint8_t> v(243, 0x47);
  std::copy(std::begin(header), std::end(header), v.begin());
  const std::string path = writeFile("wav_131072_cue_points.wav", v);
  ASSERT_EQ(std::filesystem::file_size(dir / "wav_131072_cue_points.wav"), 243u);
  EXPECT_STREQ(getAppNormalWav(path.c_str()), "");
}

// An RF64 data size near 2^63 overflows JUCE's chunk-end arithmetic (signed
// overflow); such a file is refused before the reader sees it. A sane RF64
// file reads.
TEST_F(NormalWav, Rf64DataSizesOverflowingChunkArithmeticAreRefused) {
  auto rf64 = [&](const char* name, uint64_t dataSize) {
    RiffBytes f;
    auto put = [&f](uint64_t x, int bytes) { f.put(x, bytes); };
    auto id = [&f](const char* t) { f.id(t); };
    id("RF64"), put(0xFFFFFFFFu, 4), id("WAVE");
    id("ds64"), put(28, 4), put(4 + 36 + 8 + 882, 8), put(dataSize, 8), put(441, 8), put(0, 4);
    id("fmt "), put(16, 4), put(1, 2), put(1, 2), put(44100, 4), put(88200, 4), put(2, 2), put(16, 2);
    id("data"), put(0xFFFFFFFFu, 4);
    for (int i = 0; i < 441; ++i) put(0x1000, 2);
    return writeFile(name, f.v);
  };
  const std::string sane = getAppNormalWav(rf64("sane.wav", 882).c_str());
  ASSERT_FALSE(sane.empty());
  EXPECT_EQ(readBack(sane).samples.size(), 441u);
  EXPECT_STREQ(getAppNormalWav(rf64("huge.wav", 0x7FFFFFFFFFFFFFFFull).c_str()), "");
}

// Found by fuzzing: JUCE names an extensible file's unmasked channels by
// counting up from its first discrete channel type, which past 128 channels
// leaves its enumeration (undefined behaviour). Such files are refused; 128
// channels read.
TEST_F(NormalWav, ExtensibleFormatWithMoreChannelsThanJuceNamesIsRefused) {
  auto extensible = [&](const char* name, uint16_t channels) {
    RiffBytes f;
    auto put = [&f](uint64_t x, int bytes) { f.put(x, bytes); };
    auto id = [&f](const char* t) { f.id(t); };
    const uint32_t frames = 4, dataBytes = frames * channels * 2u;
    id("RIFF"), put(4 + 48 + 8 + dataBytes, 4), id("WAVE");
    id("fmt "), put(40, 4), put(0xFFFE, 2), put(channels, 2), put(44100, 4), put(44100u * channels * 2, 4);
    put(channels * 2u, 2), put(16, 2), put(22, 2), put(16, 2), put(0, 4);  // cbSize, valid bits, no channel mask
    put(1, 4), put(0x00100000, 4), put(0xAA000080, 4), put(0x719B3800, 4);  // the PCM sub-format
    id("data"), put(dataBytes, 4);
    for (uint32_t i = 0; i < frames * channels; ++i) put(0x1000, 2);
    return writeFile(name, f.v);
  };
  const std::string widest = getAppNormalWav(extensible("128ch.wav", 128).c_str());
  ASSERT_FALSE(widest.empty());
  EXPECT_EQ(readBack(widest).samples.size(), 4u);
  EXPECT_STREQ(getAppNormalWav(extensible("129ch.wav", 129).c_str()), "");
}

// A source claiming a sample rate of 1 Hz: 50,000 samples would become 2.2
// billion at 44100 Hz, past what an int counts; a 60 KB file once took 15 GB
// and 75 s. Rates outside 8000..384000 Hz are refused before anything is
// allocated; the limits themselves convert.
TEST_F(NormalWav, SourceRateOutsideTheTakenRangeIsRefused) {
  auto lowRate = [&](const char* name, uint32_t rate, uint32_t samples) {
    RiffBytes f;
    auto put = [&f](uint64_t x, int bytes) { f.put(x, bytes); };
    auto id = [&f](const char* t) { f.id(t); };
    id("RIFF"), put(4 + 24 + 8 + samples, 4), id("WAVE");
    id("fmt "), put(16, 4), put(1, 2), put(1, 2), put(rate, 4), put(rate, 4), put(1, 2), put(8, 2);
    id("data"), put(samples, 4);
    f.v.resize(f.v.size() + samples, 0x80);
    return writeFile(name, f.v);
  };
  EXPECT_STREQ(getAppNormalWav(lowRate("1hz.wav", 1, 50000).c_str()), "");
  EXPECT_STREQ(getAppNormalWav(lowRate("2hz.wav", 2, 4).c_str()), "");
  EXPECT_STREQ(getAppNormalWav(lowRate("7999hz.wav", 7999, 4).c_str()), "");
  EXPECT_STREQ(getAppNormalWav(lowRate("384001hz.wav", 384001, 4).c_str()), "");
  const std::string low = getAppNormalWav(lowRate("8000hz.wav", 8000, 8000).c_str());
  ASSERT_FALSE(low.empty());
  EXPECT_EQ(readBack(low).samples.size(), 44100u);
  const std::string high = getAppNormalWav(lowRate("384000hz.wav", 384000, 384000).c_str());
  ASSERT_FALSE(high.empty());
  EXPECT_EQ(readBack(high).samples.size(), 44100u);
}

TEST_F(NormalWav, TemporaryWavAndNonAsciiPaths) {
  const auto src = dir / "caf\xc3\xa9 \xe9\x9f\xb3" / "\xf0\x9f\x8e\xb8 take 1.wav";
  writeWav(src, {sine(22050, 440.0, 22050, 0.3)}, 22050, WavFormat::Int24);
  const char* result = getNormalWav(utf8(src).c_str());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(std::string(result), cached("Temporary.wav"));
  EXPECT_EQ(readBack(result).samples.size(), 44100u);
  EXPECT_EQ(readBack(result).rate, 44100.0);
  EXPECT_STRNE(getAppNormalWav(utf8(src).c_str()), "");
}

TEST_F(NormalWav, ReadOnlySourceIsRefusedByGetNormalWavOnly) {
  const auto src = dir / "readonly.wav";
  writeWav(src, {std::vector<float>(441, 0.1f)}, 44100, WavFormat::Int16);
  std::filesystem::permissions(src, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                        std::filesystem::perms::others_read);
  bool immutable = false;
  if (std::ofstream(src, std::ios::app).is_open()) {
    // root writes read-only files anyway: make the file immutable instead
    immutable = std::system(("chattr +i '" + src.string() + "' 2>/dev/null").c_str()) == 0 &&
                !std::ofstream(src, std::ios::app).is_open();
    if (!immutable) GTEST_SKIP() << "cannot make a source this user is unable to write";
  }
  EXPECT_EQ(getNormalWav(utf8(src).c_str()), nullptr);
  EXPECT_STRNE(getAppNormalWav(utf8(src).c_str()), "");
  if (immutable) (void)std::system(("chattr -i '" + src.string() + "'").c_str());
}
