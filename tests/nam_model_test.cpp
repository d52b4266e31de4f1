// Model behaviour independent of the reference renders: activation values
// from the format's definitions, the fast-tanh switch, the Linear worked
// example, output that must not depend on how audio is cut into blocks, and
// the same bits from every kernel level that adds in the reference order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "nam/kernels.h"
#include "nam/nam.h"
#include "tests/support/NamModels.h"

using nam::activations::Activation;
using nam::activations::fast_tanh;
using nam::kernels::Level;
using tonelink::test::namModel;
using tonelink::test::namRender;
using tonelink::test::namWeights;

namespace {

// Restores the process-wide switch and kernel choice after a test changes them.
struct KitStateGuard {
  Level level = nam::kernels::level();
  ~KitStateGuard() {
    Activation::disable_fast_tanh();
    nam::kernels::setLevel(level);
  }
};

struct TanhPoint {
  float x, fast, exact;
};

class NamFastTanh : public testing::TestWithParam<TanhPoint> {};

TEST_P(NamFastTanh, MatchesTheDefinedApproximation) {
  const auto p = GetParam();
  EXPECT_EQ(fast_tanh(p.x), p.fast);
  EXPECT_EQ(fast_tanh(-p.x), -p.fast);
  EXPECT_EQ(tanhf(p.x), p.exact);
}

INSTANTIATE_TEST_SUITE_P(Points, NamFastTanh,
                         testing::Values(TanhPoint{0.1f, 0.100008801f, 0.0996679962f},
                                         TanhPoint{0.5f, 0.461734593f, 0.462117165f},
                                         TanhPoint{1.0f, 0.761843503f, 0.761594176f},
                                         TanhPoint{2.0f, 0.963717401f, 0.964027584f},
                                         TanhPoint{3.0f, 0.995108366f, 0.995054781f},
                                         TanhPoint{10.0f, 1.00032997f, 1.0f},
                                         TanhPoint{10000.0f, 1.00806797f, 1.0f}),
                         [](const testing::TestParamInfo<TanhPoint>& p) {
                           return "x" + std::to_string(static_cast<int>(p.param.x * 10)) + "tenths";
                         });

TEST(NamActivations, FastSigmoidIsHalfShiftedFastTanh) {
  EXPECT_EQ(nam::activations::fast_sigmoid(1.0f), 0.730867267f);
}

// The vectorised fast tanh of every non-fused instruction set equals the
// scalar formula bit for bit, and the fused ones come within a few units in
// the last place, across block lengths that leave vector tails.
TEST(NamActivations, VectorFastTanhEqualsScalarOnEveryKernel) {
  KitStateGuard guard;
  auto x = namWeights(1003, 11, 12.0f);
  x.push_back(0.0f), x.push_back(-0.0f), x.push_back(1e6f), x.push_back(-1e-30f);
  for (Level l : nam::kernels::kLevels) {
    if (!nam::kernels::setLevel(l)) continue;
    for (std::size_t n : {std::size_t{1}, std::size_t{7}, x.size()}) {
      std::vector<float> y(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
      Activation::get_activation("Fasttanh")->apply(y.data(), static_cast<long>(n));
      const bool fused = l == Level::Avx2Fma || l == Level::Avx512Fma;
      for (std::size_t i = 0; i < n; ++i) {
        const float want = fast_tanh(x[i]);
        if (!fused) {
          ASSERT_EQ(y[i], want) << nam::kernels::name(l) << " x=" << x[i];
          continue;
        }
        ASSERT_NEAR(y[i], want, 4 * FLT_EPSILON * std::max(1.0f, std::fabs(want))) << nam::kernels::name(l) << " x=" << x[i];
        ASSERT_EQ(std::signbit(y[i]), std::signbit(want)) << nam::kernels::name(l) << " x=" << x[i];
      }
    }
  }
}

struct ActivationPoint {
  const char* name;
  float x, y;
};

class NamActivation : public testing::TestWithParam<ActivationPoint> {};

TEST_P(NamActivation, ComputesItsDefinition) {
  const auto p = GetParam();
  auto* a = Activation::get_activation(p.name);
  ASSERT_NE(a, nullptr);
  float v = p.x;
  a->apply(&v, 1);
  EXPECT_EQ(v, p.y);
}

INSTANTIATE_TEST_SUITE_P(Registry, NamActivation,
                         testing::Values(ActivationPoint{"Hardtanh", -3.0f, -1.0f},
                                         ActivationPoint{"Hardtanh", 0.25f, 0.25f},
                                         ActivationPoint{"Hardtanh", 1.5f, 1.0f},
                                         ActivationPoint{"ReLU", -2.0f, 0.0f},
                                         ActivationPoint{"ReLU", 2.0f, 2.0f},
                                         ActivationPoint{"LeakyReLU", -2.0f, -0.02f},
                                         ActivationPoint{"LeakyReLU", 2.0f, 2.0f},
                                         ActivationPoint{"Sigmoid", 0.0f, 0.5f},
                                         ActivationPoint{"Sigmoid", 1.0f, 0.731058598f},
                                         ActivationPoint{"Tanh", 0.5f, 0.462117165f},
                                         ActivationPoint{"Fasttanh", 0.5f, 0.461734593f}),
                         [](const testing::TestParamInfo<ActivationPoint>& p) {
                           return std::string(p.param.name) + "_" + std::to_string(p.index);
                         });

TEST(NamActivations, FastTanhSwitchRedirectsTheTanhEntryAndBack) {
  KitStateGuard guard;
  Activation* exact = Activation::get_activation("Tanh");
  Activation* fast = Activation::get_activation("Fasttanh");
  ASSERT_NE(exact, fast);
  Activation::enable_fast_tanh();
  Activation::enable_fast_tanh();  // twice must not lose the exact entry
  EXPECT_TRUE(Activation::using_fast_tanh);
  EXPECT_EQ(Activation::get_activation("Tanh"), fast);
  EXPECT_EQ(Activation::get_activation("Sigmoid"), Activation::_activations["Sigmoid"]);
  Activation::disable_fast_tanh();
  EXPECT_FALSE(Activation::using_fast_tanh);
  EXPECT_EQ(Activation::get_activation("Tanh"), exact);
}

TEST(NamActivations, NamesAreCaseSensitive) {
  EXPECT_EQ(Activation::get_activation("tanh"), nullptr);
  EXPECT_EQ(Activation::get_activation("SiLU"), nullptr);
}

TEST(NamLinear, FirstTapMultipliesTheCurrentSample) {
  nam::dspData d{"0.5.4", "Linear", {{"receptive_field", 2}, {"bias", true}}, nullptr, {0.5f, 0.25f, 0.1f}, -1.0};
  auto dsp = nam::get_dsp(d);
  float in[3] = {1, 0, 0}, out[3];
  dsp->Reset(48000, 3);
  dsp->process(in, out, 3);
  EXPECT_FLOAT_EQ(out[0], 0.6f);
  EXPECT_FLOAT_EQ(out[1], 0.35f);
  EXPECT_FLOAT_EQ(out[2], 0.1f);
}

TEST(NamDsp, ResetRejectsEmptyBlocks) {
  auto data = namModel("Linear");
  auto dsp = nam::get_dsp(data);
  EXPECT_THROW(dsp->Reset(48000, 0), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Cutting the same audio into other blocks (single frames, odd sizes, blocks
// larger than the Reset size, in place) changes nothing, on every kernel.

struct Schedule {
  const char* name;
  std::vector<int> blocks;
  bool inPlace;
};

using BlockCase = std::tuple<const char*, Schedule, Level>;

class NamBlocks : public testing::TestWithParam<BlockCase> {};

std::string blockCaseName(const testing::TestParamInfo<BlockCase>& p) {
  return std::string(std::get<0>(p.param)) + "_" + std::get<1>(p.param).name + "_" +
         nam::kernels::name(std::get<2>(p.param));
}

std::vector<float> renderInPlace(nam::DSP& dsp, const std::vector<float>& input, int block) {
  dsp.Reset(48000, 1024);
  std::vector<float> buf(input);
  for (std::size_t pos = 0; pos < buf.size(); pos += static_cast<std::size_t>(block))
    dsp.process(buf.data() + pos, buf.data() + pos,
                static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), buf.size() - pos)));
  return buf;
}

TEST_P(NamBlocks, OutputDoesNotDependOnBlockSizes) {
  const auto& [architecture, schedule, level] = GetParam();
  KitStateGuard guard;
  if (!nam::kernels::setLevel(level)) GTEST_SKIP() << "this CPU lacks " << nam::kernels::name(level);
  // Long enough for every history to wrap around several times.
  const auto input = namWeights(9000, 3, 0.8f);
  auto data = namModel(architecture);
  const auto expected = namRender(*nam::get_dsp(data), input);
  auto dsp = nam::get_dsp(data);
  const auto got =
      schedule.inPlace ? renderInPlace(*dsp, input, schedule.blocks[0]) : namRender(*dsp, input, schedule.blocks);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, NamBlocks,
    testing::Combine(testing::Values("WaveNet", "ConvNet", "LSTM", "Linear"),
                     testing::Values(Schedule{"SingleFrames", {1}, false}, Schedule{"OddSizes", {37, 5, 613}, false},
                                     Schedule{"LargerThanReset", {4000, 1024, 2049}, false},
                                     Schedule{"InPlace", {300}, true}),
                     testing::ValuesIn(nam::kernels::kLevels)),
    blockCaseName);

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The levels that add in the reference order differ only in vector width and
// tiling, so each renders the generic loops' bits exactly; a reordered sum, a
// contracted multiply-add or a wrong row or frame tail shows here. The
// fixtures bring full tiles (16 and 8 rows); the synthetic models odd rows.
struct SameBitsCase {
  const char* name;
  bool fixture;  // a file of the shared fixtures, else a synthetic architecture
};

class NamLevels : public testing::TestWithParam<std::tuple<SameBitsCase, bool>> {};

TEST_P(NamLevels, NonFusedLevelsRenderTheGenericBits) {
  const auto& [model, fast] = GetParam();
  KitStateGuard guard;
  if (fast) Activation::enable_fast_tanh();
  const auto dir = tonelink::test::namSharedDir();
  if (model.fixture && dir.empty()) GTEST_SKIP() << "no shared folder: fixtures unavailable";
  const auto load = [&] {
    if (model.fixture) return nam::get_dsp((dir / "fixtures" / "nam" / (std::string(model.name) + ".nam")).string());
    auto data = namModel(model.name);
    return nam::get_dsp(data);
  };
  const auto input = namWeights(6000, 5, 0.9f);
  const std::vector<int> blocks = {1024, 77, 513};
  ASSERT_TRUE(nam::kernels::setLevel(Level::Generic));
  const auto expected = namRender(*load(), input, blocks);
  for (Level l : {Level::Avx2, Level::Avx512}) {
    if (!nam::kernels::setLevel(l)) continue;
    const auto got = namRender(*load(), input, blocks);
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], expected[i]) << nam::kernels::name(l) << " sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, NamLevels,
                         testing::Combine(testing::Values(SameBitsCase{"WaveNet", false}, SameBitsCase{"ConvNet", false},
                                                          SameBitsCase{"LSTM", false}, SameBitsCase{"Linear", false},
                                                          SameBitsCase{"wavenet_standard", true},
                                                          SameBitsCase{"convnet_bn_relu", true},
                                                          SameBitsCase{"lstm_3x8", true}),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<SameBitsCase, bool>>& p) {
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) ? "_fasttanh" : "_tanh");
                         });

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The fused levels fold the fast tanh, the skip sum and the biases into the
// WaveNet's dense products. Shapes that leave row tails (odd channels against
// tiles of 4 and 8 rows), with and without a head bias, rendered in blocks
// that leave vector tails and single frames: each stays near the generic
// render, and renders the same bits however the audio is cut.
struct FusedShape {
  const char* name;
  int channels, head, kernel;
  bool headBias;
};

class NamFusedWaveNet : public testing::TestWithParam<std::tuple<FusedShape, Level>> {};

TEST_P(NamFusedWaveNet, FastTanhLayersStayNearGenericInAnyBlocks) {
  const auto& [shape, level] = GetParam();
  KitStateGuard guard;
  Activation::enable_fast_tanh();
  if (!nam::kernels::supported(level)) GTEST_SKIP() << "this CPU lacks " << nam::kernels::name(level);
  nam::dspData data;
  data.version = "0.5.4";
  data.architecture = "WaveNet";
  data.expected_sample_rate = 48000.0;
  data.config = {{"layers",
                  {tonelink::test::wavenetArray(1, shape.head, shape.channels, shape.kernel, {1, 3, 40}, "Tanh", false,
                                                shape.headBias),
                   tonelink::test::wavenetArray(shape.channels, 1, shape.head, 2, {7, 2}, "Tanh", false, true)}},
                 {"head", nullptr},
                 {"head_scale", 0.5}};
  data.weights = namWeights(tonelink::test::wavenetWeightCount(data.config), 11, 0.4f);
  const auto input = namWeights(5000, 9, 0.9f);

  ASSERT_TRUE(nam::kernels::setLevel(Level::Generic));
  auto generic = data;
  const auto expected = namRender(*nam::get_dsp(generic), input);
  ASSERT_TRUE(nam::kernels::setLevel(level));
  auto whole = data, cut = data;
  const auto wholeBlocks = namRender(*nam::get_dsp(whole), input);
  const auto cutBlocks = namRender(*nam::get_dsp(cut), input, {37, 1, 613, 16, 5});
  for (std::size_t i = 0; i < input.size(); ++i) {
    ASSERT_NEAR(wholeBlocks[i], expected[i], 1e-5) << "sample " << i;
    ASSERT_EQ(cutBlocks[i], wholeBlocks[i]) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, NamFusedWaveNet,
                         testing::Combine(testing::Values(FusedShape{"FullTiles", 16, 8, 3, false},
                                                          FusedShape{"RowTails", 5, 3, 3, true},
                                                          FusedShape{"OneChannel", 1, 1, 2, false},
                                                          FusedShape{"NineChannels", 9, 7, 4, true}),
                                          testing::Values(Level::Avx2Fma, Level::Avx512Fma)),
                         [](const testing::TestParamInfo<std::tuple<FusedShape, Level>>& p) {
                           return std::string(std::get<0>(p.param).name) + "_" +
                                  nam::kernels::name(std::get<1>(p.param));
                         });

}  // namespace
