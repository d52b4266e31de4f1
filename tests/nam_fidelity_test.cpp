// Every fixture model rendered as the host does, compared sample by sample
// with the reference renderer's output, in both tanh modes and on every
// instruction set this CPU offers. The fast-tanh switch is process-wide, so
// each case renders in a child process of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include "nam/kernels.h"
#include "nam/nam.h"
#include "tests/support/NamModels.h"

using nam::kernels::Level;
using tonelink::test::namRender;
using tonelink::test::namSharedDir;
using tonelink::test::readF32;

namespace {

struct Fixture {
  const char* model;
  int rate;  // selects the input file
};

const Fixture kFixtures[] = {
    {"convnet_bn_relu", 48000},     {"convnet_nobn_tanh", 48000},       {"lstm_3x8", 48000},
    {"lstm_tiny", 48000},           {"synth_linear_bias", 48000},       {"synth_lstm_2x5_44k", 44100},
    {"synth_wavenet_acts", 48000},  {"synth_wavenet_gated_44k", 44100}, {"wavenet_standard", 48000},
    {"wavenet_standard_hg", 48000}, {"wavenet_tiny", 48000},
};

enum class Mode { Fast, Exact };

using Case = std::tuple<Fixture, Mode, Level>;

// Fused multiply-adds round differently from the reference build (SSE only),
// and exact-mode references hold glibc's tanhf/expf: another C library's
// differ in the last bit now and then. Deep WaveNets amplify both to ~2e-5.
double tolerance(Mode mode, Level level) {
#ifdef __GLIBC__
  const bool otherLibm = false;
#else
  const bool otherLibm = true;
#endif
  if (mode == Mode::Exact && otherLibm) return 5e-5;
  return level == Level::Avx2Fma || level == Level::Avx512Fma ? 5e-5 : 1e-5;
}

class NamFidelity : public testing::TestWithParam<Case> {};

std::string caseName(const testing::TestParamInfo<Case>& p) {
  const Fixture& f = std::get<0>(p.param);
  return std::string(f.model) + (std::get<1>(p.param) == Mode::Fast ? "_fasttanh_" : "_tanh_") +
         nam::kernels::name(std::get<2>(p.param));
}

// Runs in the child: renders, reports the worst difference and exits 0 when
// it is within tolerance.
[[noreturn]] void renderAndCompare(const Fixture& f, Mode mode, Level level, const std::vector<float>& input,
                                   const std::vector<float>& reference) {
  int status = 2;
  try {
    nam::kernels::setLevel(level);
    if (mode == Mode::Fast) nam::activations::Activation::enable_fast_tanh();
    const auto dir = namSharedDir() / "fixtures" / "nam";
    std::vector<float> out;
    {
      auto dsp = nam::get_dsp((dir / (std::string(f.model) + ".nam")).string());
      out = namRender(*dsp, input);
    }
    double worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double d = std::fabs(static_cast<double>(out[i]) - reference[i]);
      if (!(d <= worst)) worst = d, at = i;  // NaN counts as worst
    }
    const double limit = tolerance(mode, level);
    const bool ok = worst <= limit;
    std::printf("[  worst   ] %-24s %-5s %-8s %.2e at sample %zu\n", f.model, mode == Mode::Fast ? "fast" : "exact",
                nam::kernels::name(level), worst, at);
    std::fflush(stdout);
    if (!ok)
      std::fprintf(stderr, "sample %zu: got %.9g, reference %.9g, |diff| %.3g > %.0e\n", at, out[at], reference[at],
                   worst, limit);
    status = ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
  }
  std::exit(status);
}

TEST_P(NamFidelity, MatchesReferenceRenderer) {
  const auto& [fixture, mode, level] = GetParam();
  if (namSharedDir().empty())
    GTEST_SKIP() << "no shared folder at " << TONELINK_SHARED_DIR << ": reference renders unavailable";
  const auto ref = namSharedDir() / "fixtures" / "nam" / "reference";
  const std::size_t samples = fixture.rate * 3u;
  const auto input = readF32(ref / (fixture.rate == 44100 ? "input_44k.f32" : "input_48k.f32"), samples);
  const auto expected =
      readF32(ref / (std::string(fixture.model) + (mode == Mode::Fast ? ".fasttanh.f32" : ".tanh.f32")), samples);
  ASSERT_FALSE(input.empty() || expected.empty());
  if (!nam::kernels::supported(level)) GTEST_SKIP() << "this CPU lacks " << nam::kernels::name(level);
#if defined(__SANITIZE_ADDRESS__)
  // Instrumented, every kernel level runs on the small model of each
  // architecture and every model on the generic kernels; the whole matrix
  // (numerics, not memory) runs in the plain builds.
  const std::string model = fixture.model;
  if (level != Level::Generic && model != "wavenet_tiny" && model != "convnet_bn_relu" && model != "lstm_tiny")
    GTEST_SKIP() << "under ASan: kernel levels on the small model of each architecture";
#endif
  EXPECT_EXIT(renderAndCompare(fixture, mode, level, input, expected), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Models, NamFidelity,
                         testing::Combine(testing::ValuesIn(kFixtures), testing::Values(Mode::Fast, Mode::Exact),
                                          testing::ValuesIn(nam::kernels::kLevels)),
                         caseName);

}  // namespace
