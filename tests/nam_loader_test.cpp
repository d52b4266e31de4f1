// Loading model files: what each kind of broken file throws, which versions
// load, what the loader hands back, and paths in any script.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "nam/nam.h"
#include "tests/support/NamModels.h"
#include "tests/support/TestSupport.h"

using nlohmann::json;
using tonelink::test::namFileText;
using tonelink::test::namModel;
using tonelink::test::testHome;
using tonelink::test::writeText;

namespace {

// Builds model files from known-good models, writes them to disk and checks what the loader makes
// of them. Most cases take the JSON text of a synthetic model, change one thing in it and pass the
// result to nam::get_dsp by path. The table from badFiles pairs each broken text with the
// exception type and message it must raise, and NamBadFile runs one test per row. The remaining
// tests load good models and check the accepted versions, the returned dspData, the metadata
// getters and non-ASCII paths. The files go into this one folder, so tests keep apart by file
// name.
std::filesystem::path loaderDir() { return testHome() / "nam-loader"; }

// A file from a valid model with one change applied to its JSON.
std::string edited(const std::string& architecture, const std::function<void(json&)>& edit) {
  // The edit works on parsed JSON and the result is dumped again, so the text stays well-formed
  // whatever the edit does. Faults in the syntax itself are therefore written by hand in badFiles.
  json j = json::parse(namFileText(namModel(architecture)));
  edit(j);
  return j.dump();
}

// A negative delta drops that many weights from the end; a positive one appends extra, extra + 1
// and so on. With delta 2 and the default, 0.123456 and 1.123456 are added. The WaveNet error
// looks up the first unused value in the list, so the default must not already occur among the
// model's weights, or the count expected in badFiles would be too high.
std::string withWeights(const std::string& architecture, long delta, float extra = 0.123456f) {
  return edited(architecture, [&](json& j) {
    auto w = j["weights"].get<std::vector<float>>();
    if (delta < 0) w.resize(w.size() - static_cast<std::size_t>(-delta));
    for (long i = 0; i < delta; ++i) w.push_back(extra + static_cast<float>(i));
    j["weights"] = w;
  });
}

// A valid Linear model whose metadata is a list nested `levels` deep.
std::string nested(int levels) {
  // The first character of the model text is its opening brace, which substr(1) drops because the
  // new text brings its own: nested(2) starts with {"metadata":[[]], and goes on with the model's
  // keys. The enclosing object is a level too, so kMaxJsonDepth lists already make one level too
  // many.
  const std::string linear = namFileText(namModel("Linear"));
  const auto n = static_cast<std::size_t>(levels);
  return "{\"metadata\":" + std::string(n, '[') + std::string(n, ']') + "," + linear.substr(1);
}

// One value for each catch clause in ThrowsTheDocumentedError. Parse and Type are nlohmann's own
// exceptions, which do not derive from std::runtime_error; the other three are the standard types.
enum class Kind { Runtime, Parse, Type, InvalidArgument, OutOfRange };

// One row of the table. The name serves as both the gtest case name and the file name, so it must
// be unique and hold only letters, digits and underscores. The exact flag is consulted only for
// Kind::Runtime: the two JSON kinds always match a part, the two std::logic_error kinds always the
// whole text.
struct BadFile {
  const char* name;
  std::string text;  // "<none>": no file is written
  Kind kind;
  std::string message;  // the whole what() when exact, else a part of it
  bool exact;
};

// Starts with a full stop because it is appended straight after the version number.
const std::string kUnsupported =
    ". Try either converting the model to a more recent version, or update your version of the NAM plugin.";

// Rows normally carry a single fault. Two carry a pair to pin the order of checks: an unsupported
// version is reported before missing weights, and missing weights before a missing architecture. A
// new check in the loader has to keep that order.
std::vector<BadFile> badFiles() {
  const std::string linear = namFileText(namModel("Linear"));
  // The valid model uses up its whole weight list, so this size is also the index of the first
  // surplus weight. The message reports that index plus one: with two extras it says wavenetUsed +
  // 1 assigned of wavenetUsed + 2 provided. When the extra repeats weights[4], the search stops at
  // index 4 and the message says 5.
  const std::size_t wavenetUsed = namModel("WaveNet").weights.size();
  // Some values are picked to get past an earlier stage. 1e39 is a valid double in JSON but lies
  // above the largest float, about 3.4e38, and a dilation of 2000000000 still fits a 32-bit int,
  // so the complaint is about its size. In the version 0.99999999999.0 the middle number does not
  // fit an int, which gives out_of_range instead of invalid_argument.
  return {
      {"MissingFile", "<none>", Kind::Runtime, "Config file doesn't exist!\n", true},
      {"EmptyFile", "", Kind::Parse, "[json.exception.parse_error.101]", false},
      {"TruncatedJson", R"({"version": "0.5.4", )", Kind::Parse, "[json.exception.parse_error.101]", false},
      {"NoVersion", edited("Linear", [](json& j) { j.erase("version"); }), Kind::Type,
       "type must be string, but is null", false},
      {"NumericVersion", edited("Linear", [](json& j) { j["version"] = 5; }), Kind::Type,
       "type must be string, but is number", false},
      {"Version040", edited("Linear", [](json& j) { j["version"] = "0.4.0"; }), Kind::Runtime,
       "Model config is an unsupported version 0.4.0" + kUnsupported, true},
      {"Version060", edited("Linear", [](json& j) { j["version"] = "0.6.0"; }), Kind::Runtime,
       "Model config is an unsupported version 0.6.0" + kUnsupported, true},
      {"Version150", edited("Linear", [](json& j) { j["version"] = "1.5.0"; }), Kind::Runtime,
       "Model config is an unsupported version 1.5.0" + kUnsupported, true},
      {"VersionWithoutPatch", edited("Linear", [](json& j) { j["version"] = "0.5"; }), Kind::InvalidArgument,
       "Invalid version string: 0.5", true},
      {"VersionLetterPatch", edited("Linear", [](json& j) { j["version"] = "0.5.x"; }), Kind::InvalidArgument,
       "Invalid version string: 0.5.x", true},
      {"VersionOverflow", edited("Linear", [](json& j) { j["version"] = "0.99999999999.0"; }), Kind::OutOfRange,
       "Version string out of range: 0.99999999999.0", true},
      {"NegativeVersion", edited("Linear", [](json& j) { j["version"] = "-1.5.0"; }), Kind::InvalidArgument,
       "Negative version component: -1.5.0", true},
      {"VersionCheckedBeforeWeights", edited("Linear", [](json& j) { j["version"] = "0.6.0", j.erase("weights"); }),
       Kind::Runtime, "Model config is an unsupported version 0.6.0" + kUnsupported, true},
      {"NoWeights", edited("Linear", [](json& j) { j.erase("weights"); }), Kind::Runtime,
       "Corrupted model file is missing weights.", true},
      {"NoWeightsNoArchitecture", edited("Linear", [](json& j) { j.erase("weights"), j.erase("architecture"); }),
       Kind::Runtime, "Corrupted model file is missing weights.", true},
      {"NoArchitecture", edited("Linear", [](json& j) { j.erase("architecture"); }), Kind::Type,
       "type must be string, but is null", false},
      {"WeightsNotAList", edited("Linear", [](json& j) { j["weights"] = 1.5; }), Kind::Type, "type_error", false},
      {"WeightIsText", edited("Linear", [](json& j) { j["weights"][3] = "x"; }), Kind::Type, "type_error", false},
      {"NullSampleRate", edited("Linear", [](json& j) { j["sample_rate"] = nullptr; }), Kind::Type,
       "type must be number, but is null", false},
      {"TextLoudness", edited("Linear", [](json& j) { j["metadata"] = {{"loudness", "loud"}}; }), Kind::Type,
       "type must be number, but is string", false},
      {"UnknownArchitecture", edited("Linear", [](json& j) { j["architecture"] = "Foo"; }), Kind::Runtime,
       "Factory not found for name: Foo", true},
      {"ParametricLstm", edited("Linear", [](json& j) { j["architecture"] = "CatLSTM"; }), Kind::Runtime,
       "Factory not found for name: CatLSTM", true},
      {"WaveNetWithHead", edited("WaveNet", [](json& j) { j["config"]["head"] = json::object(); }), Kind::Runtime,
       "Head not implemented!", true},
      {"WaveNetChannelsNotHeadSize", edited("WaveNet", [](json& j) { j["config"]["layers"][0]["head_size"] = 2; }),
       Kind::Runtime, "channels of layer 1 (3) doesn't match head_size of preceding layer (2!\n", true},
      {"WaveNetTwoExtraWeights", withWeights("WaveNet", 2), Kind::Runtime,
       "Weight mismatch: assigned " + std::to_string(wavenetUsed + 1) + " weights, but " +
           std::to_string(wavenetUsed + 2) + " were provided.",
       true},
      // The count reported is where the first unused value first occurs.
      {"WaveNetExtraWeightRepeatsAnEarlierOne", withWeights("WaveNet", 1, namModel("WaveNet").weights[4]),
       Kind::Runtime,
       "Weight mismatch: assigned 5 weights, but " + std::to_string(wavenetUsed + 1) + " were provided.", true},
      {"WaveNetOneWeightShort", withWeights("WaveNet", -1), Kind::Runtime, "too few weights", false},
      {"WaveNetNoWeights", edited("WaveNet", [](json& j) { j["weights"] = json::array(); }), Kind::Runtime,
       "too few weights", false},
      {"ConvNetExtraWeight", withWeights("ConvNet", 1), Kind::Runtime,
       "Didn't touch all the weights when initializing ConvNet", true},
      {"ConvNetOneWeightShort", withWeights("ConvNet", -1), Kind::Runtime, "too few weights", false},
      {"LstmOneWeightShort", withWeights("LSTM", -1), Kind::Runtime, "too few weights", false},
      {"LinearExtraWeight", withWeights("Linear", 1), Kind::Runtime,
       "Params vector does not match expected size based on architecture parameters", true},
      {"LinearOneWeightShort", withWeights("Linear", -1), Kind::Runtime,
       "Params vector does not match expected size based on architecture parameters", true},
      {"UnknownActivation", edited("ConvNet", [](json& j) { j["config"]["activation"] = "SiLU"; }), Kind::Runtime,
       "unknown activation \"SiLU\"", false},
      {"ActivationNameIsCaseSensitive",
       edited("WaveNet", [](json& j) { j["config"]["layers"][1]["activation"] = "tanh"; }), Kind::Runtime,
       "unknown activation \"tanh\"", false},
      {"MissingConfigKey", edited("ConvNet", [](json& j) { j["config"].erase("channels"); }), Kind::Runtime,
       "missing \"channels\"", false},
      {"NoConfig", edited("LSTM", [](json& j) { j.erase("config"); }), Kind::Runtime, "LSTM config", false},
      {"WaveNetNoHeadScale", edited("WaveNet", [](json& j) { j["config"].erase("head_scale"); }), Kind::Runtime,
       "head_scale", false},
      {"ZeroChannels", edited("WaveNet", [](json& j) { j["config"]["layers"][1]["channels"] = 0; }), Kind::Runtime,
       "\"channels\" must be an integer >= 1", false},
      {"StereoLstm", edited("LSTM", [](json& j) { j["config"]["input_size"] = 2; }), Kind::Runtime,
       "input_size must be 1", false},
      {"WaveNetStereoInput", edited("WaveNet", [](json& j) { j["config"]["layers"][0]["input_size"] = 2; }),
       Kind::Runtime, "input_size must be 1", false},
      {"WaveNetTwoConditions", edited("WaveNet", [](json& j) { j["config"]["layers"][1]["condition_size"] = 2; }),
       Kind::Runtime, "condition_size must be 1", false},
      {"WaveNetWideOutput", edited("WaveNet", [](json& j) { j["config"]["layers"][1]["head_size"] = 2; }),
       Kind::Runtime, "head_size must be 1", false},
      // Far deeper than the stack allows a recursive copy of (the loader used to crash).
      {"NestedTooDeep", nested(300000), Kind::Runtime, "nests deeper than", false},
      {"NestedJustTooDeep", nested(nam::kMaxJsonDepth), Kind::Runtime, "nests deeper than", false},
      {"WeightOverflowsFloat", edited("Linear", [](json& j) { j["weights"][2] = 1e39; }), Kind::Runtime,
       "Model weight 2 (1e+39) is not a finite float.", true},
      {"HugeDilation", edited("ConvNet", [](json& j) { j["config"]["dilations"][1] = 2000000000; }), Kind::Runtime,
       "too large", false},
  };
}

class NamBadFile : public testing::TestWithParam<BadFile> {};

TEST_P(NamBadFile, ThrowsTheDocumentedError) {
  const BadFile& c = GetParam();
  const auto path = loaderDir() / (std::string(c.name) + ".nam");
  if (c.text != "<none>") writeText(path, c.text);
  try {
    nam::get_dsp(tonelink::test::utf8(path));
    FAIL() << "loaded";
  } catch (const json::parse_error& e) {
    EXPECT_EQ(c.kind, Kind::Parse) << e.what();
    // The library puts details such as the position into its messages, so only a stable part is
    // looked for.
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  } catch (const json::type_error& e) {
    EXPECT_EQ(c.kind, Kind::Type) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(c.kind, Kind::InvalidArgument) << e.what();
    EXPECT_EQ(e.what(), c.message);
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(c.kind, Kind::OutOfRange) << e.what();
    EXPECT_EQ(e.what(), c.message);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(c.kind, Kind::Runtime) << e.what();
    if (c.exact) EXPECT_EQ(e.what(), c.message);
    else EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Files, NamBadFile, testing::ValuesIn(badFiles()),
                         [](const testing::TestParamInfo<BadFile>& p) { return std::string(p.param.name); });

// Patch parsing follows std::stoi: leading digits count, the rest is ignored.
class NamAcceptedVersion : public testing::TestWithParam<const char*> {};

// Only the version differs from a valid Linear model, so a throw here can be put down to the
// version check.
TEST_P(NamAcceptedVersion, Loads) {
  auto d = namModel("Linear");
  d.version = GetParam();
  const auto path = loaderDir() / "versions.nam";
  writeText(path, namFileText(d));
  EXPECT_NE(nam::get_dsp(tonelink::test::utf8(path)), nullptr);
}

// Together with the rejected 0.4.0, 0.6.0 and 1.5.0 these show that 0.5 is fixed while the patch
// number is free. "0.5.4-beta" reads as patch 4, and the blank in " 0.5.1" is skipped as std::stoi
// does.
INSTANTIATE_TEST_SUITE_P(Versions, NamAcceptedVersion,
                         testing::Values("0.5.0", "0.5.4", "0.5.99", "0.5.4-beta", "0.5.4.1", " 0.5.1"),
                         [](const testing::TestParamInfo<const char*>& p) {
                           // gtest allows no dots, dashes or blanks in case names, so " 0.5.1"
                           // becomes v_0_5_1 and "0.5.4-beta" becomes v0_5_4_beta.
                           std::string s = "v";
                           for (const char* c = p.param; *c != 0; ++c)
                             s += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return s;
                         });

// Leaving out sample_rate and metadata is allowed and gives -1 and a null JSON value. That differs
// from a sample_rate that is present but null, which the NullSampleRate row expects to throw.
TEST(NamLoader, HandsBackTheFileContents) {
  json j = json::parse(namFileText(namModel("LSTM")));
  j.erase("sample_rate");
  j.erase("metadata");
  j["weights"][0] = 0.1;  // not a float: stored rounded
  j["notes"] = "ignored";
  const auto path = loaderDir() / "contents.nam";
  writeText(path, j.dump());

  nam::dspData d;
  // This overload also fills d with what was read from the file, next to returning the model.
  const auto dsp = nam::get_dsp(tonelink::test::utf8(path), d);
  EXPECT_EQ(d.version, "0.5.4");
  EXPECT_EQ(d.architecture, "LSTM");
  EXPECT_EQ(d.config, j["config"]);
  EXPECT_TRUE(d.metadata.is_null());
  EXPECT_EQ(d.expected_sample_rate, -1.0);
  EXPECT_EQ(dsp->GetExpectedSampleRate(), -1.0);
  ASSERT_EQ(d.weights.size(), j["weights"].size());
  // The file holds the double 0.1; the loader must hand back the nearest float, hence the
  // comparison with 0.1f.
  EXPECT_EQ(d.weights[0], 0.1f);
  EXPECT_FALSE(dsp->HasLoudness());
  try {
    dsp->GetLoudness();
    // Reached only if GetLoudness returns. Callers have to ask HasLoudness first, as the getter
    // throws when the model has no loudness.
    ADD_FAILURE() << "no loudness to return";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Asked for loudness of a model that doesn't know how loud it is!");
  }
}

// Goes through the dspData overload, with no file involved. A null level counts as absent and does
// not throw, and the unrelated gain key does no harm.
TEST(NamLoader, KeepsLoudnessAndLevelsFromMetadata) {
  auto d = namModel("WaveNet");
  d.metadata = {{"loudness", -12.5}, {"input_level_dbu", 18.3}, {"output_level_dbu", nullptr}, {"gain", 3}};
  const auto dsp = nam::get_dsp(d);
  ASSERT_TRUE(dsp->HasLoudness());
  EXPECT_EQ(dsp->GetLoudness(), -12.5);
  ASSERT_TRUE(dsp->HasInputLevel());
  // 18.3 has no exact binary form: as a float it is about 18.2999992, so comparing with the double
  // 18.3 would fail. -12.5 above is exact in both types and needs no cast.
  EXPECT_EQ(dsp->GetInputLevel(), static_cast<double>(18.3f));  // kept as float
  EXPECT_FALSE(dsp->HasOutputLevel());
}

// The u8 literals fix the path's encoding whatever the platform's narrow code page is, and the
// loader gets the same path back as a UTF-8 string. Both the folder and the file name hold
// non-ASCII characters, one of them outside the basic plane, which takes two units in a UTF-16
// path.
TEST(NamLoader, OpensPathsInAnyScript) {
  const auto path =
      loaderDir() / std::filesystem::path(u8"Ампли 音色 🎸 Ünïcode") / std::filesystem::path(u8"modèle ß.nam");
  writeText(path, namFileText(namModel("ConvNet")));
  nam::dspData d;
  ASSERT_NE(nam::get_dsp(tonelink::test::utf8(path), d), nullptr);
  EXPECT_EQ(d.architecture, "ConvNet");
}

}  // namespace
