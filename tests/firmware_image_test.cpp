// Firmware image checks and version texts over crafted images, through the
// exports a host calls.
#include <gtest/gtest.h>

#include "firmware/FirmwareImage.h"
#include "tests/support/TestSupport.h"
#include "tonelink.h"

using Bytes = std::vector<uint8_t>;
namespace fw = tonelink::firmware;

namespace {

// Saves the bytes under the test home's firmware folder and returns the full path for the exports
// to open. The stream on the write line is a temporary, so the file is flushed and closed before
// the path is returned.
std::filesystem::path writeImage(const std::string& name, const Bytes& bytes) {
  const auto dir = tonelink::test::testHome() / "firmware";
  std::filesystem::create_directories(dir);
  // u8path reads the name as UTF-8 on every platform, which the non-ASCII test relies on.
  const auto path = dir / std::filesystem::u8path(name);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  return path;
}

// Copying through iterators compiles whether u8string() yields std::string (C++17) or
// std::u8string (C++20).
std::string utf8(const std::filesystem::path& p) {
  const auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The usual valid image: sections of 40 and 3 bytes. With a 56-byte header and two 16-byte table
// entries that makes 56 + 32 + 43 = 131 bytes.
Bytes image(const std::string& target, char kind = 'V', int a = 1, int b = 0, int c = 12) {
  return fw::buildImage(target, kind, a, b, c, {{1, Bytes(40, 0x5A)}, {7, Bytes(3, 0x11)}});
}

// A non-null handle that no connect call handed out. It gets past the null check in the name
// variant, while isRealFirmware, which needs a live device, refuses it.
RKDevice* anyHandle() {
  static int dummy;
  return reinterpret_cast<RKDevice*>(&dummy);  // the name check never uses it
}

// One image and what the check must say about it. The name becomes both the file name and the test
// name, so it must be unique and made of letters, digits or underscores. stdoutWord is compared
// with the whole captured output, so "" means that nothing may be printed.
struct CheckCase {
  const char* name;
  Bytes bytes;
  const char* deviceName;
  int expected;
  const char* stdoutWord;
};

class FirmwareCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(FirmwareCheck, AgainstADeviceName) {
  const auto path = writeImage(std::string(GetParam().name) + ".bin", GetParam().bytes);
  testing::internal::CaptureStdout();
  const int r = isRealFirmwareWithDeviceName(anyHandle(), utf8(path).c_str(), GetParam().deviceName);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, GetParam().expected);
  EXPECT_EQ(out, GetParam().stdoutWord);
}

Bytes withExtraByte(Bytes b) {
  b.push_back(0);
  return b;
}
// Overwrites the byte at index 3, so b must hold at least four bytes.
Bytes withMark(Bytes b, char c) {
  b[3] = static_cast<uint8_t>(c);
  return b;
}

// The image's name must occur inside the port name, not the other way round: "ABC" fits "ABC 2",
// but "ABC 2" does not fit "ABC". A 16-byte name leaves no room for a terminator. Its second case
// drops the last letter from the port name, so a check that compared only 15 bytes would wrongly
// pass it.
INSTANTIATE_TEST_SUITE_P(
    Images, FirmwareCheck,
    testing::Values(
        CheckCase{"NameContainedInPortName", image("ABC"), "ABC 2", 0, ""},
        CheckCase{"LongerNameThanPort", image("ABC 2"), "ABC", -1, "equalsIgnoreCase"},
        CheckCase{"NameIsCaseSensitive", image("abc"), "ABC", -1, "equalsIgnoreCase"},
        CheckCase{"EmptyNameFitsAnyDevice", image(""), "whatever", 0, ""},
        CheckCase{"SixteenByteNameWithoutNul", image("0123456789ABCDEF"), "xx 0123456789ABCDEF xx", 0, ""},
        CheckCase{"SixteenByteNameComparesAll16", image("0123456789ABCDEF"), "0123456789ABCDE", -1, "equalsIgnoreCase"},
        CheckCase{"OneExtraByteFailsTheLength", withExtraByte(image("ABC")), "ABC", -1, ""},
        CheckCase{"BadMark", withMark(image("ABC"), 'X'), "ABC", -1, "FirmwareFileType"},
        CheckCase{"ShortFile", Bytes{'R', 'K', 'F'}, "ABC", -1, "FirmwareFileType"},
        CheckCase{"EmptyFile", Bytes{}, "ABC", -1, "FirmwareFileType"}),
    [](const testing::TestParamInfo<CheckCase>& p) { return std::string(p.param.name); });

}  // namespace

TEST(FirmwareCheckPaths, MissingFoldersRelativeAndNullAreRefused) {
  EXPECT_EQ(isRealFirmwareWithDeviceName(anyHandle(), utf8(tonelink::test::testHome() / "missing.bin").c_str(), "A"), -1);
  EXPECT_EQ(isRealFirmwareWithDeviceName(anyHandle(), utf8(tonelink::test::testHome()).c_str(), "A"), -1);
  EXPECT_EQ(isRealFirmwareWithDeviceName(anyHandle(), "relative.bin", "A"), -1);
  EXPECT_EQ(isRealFirmwareWithDeviceName(anyHandle(), nullptr, "A"), -1);
  // This image would be accepted for the name "A", so only the handle can cause the refusals that
  // follow.
  const auto ok = writeImage("ok.bin", image("A"));
  EXPECT_EQ(isRealFirmwareWithDeviceName(nullptr, utf8(ok).c_str(), "A"), -1);
  EXPECT_EQ(isRealFirmware(nullptr, utf8(ok).c_str()), -1);
  EXPECT_EQ(isRealFirmware(anyHandle(), utf8(ok).c_str()), -1) << "not a live device";
}

TEST(FirmwareVersion, TextsFromTheHeader) {
  struct Case {
    Bytes bytes;
    const char* text;
  };
  // Only a capital 'V' gives a V text; 'v', 'B' and zero all come out as B. The 255 row shows that
  // each number is read as an unsigned byte.
  const Case cases[] = {{image("A", 'V', 1, 0, 12), "V1.0.12"},
                        {image("A", 'B', 2, 3, 4), "B2.3.4"},
                        {image("A", 'v', 255, 255, 255), "B255.255.255"},
                        {withMark(image("A", 'V', 9, 8, 7), 'Z'), "V9.8.7"},  // the mark is not checked
                        {Bytes(30, 0), "B0.0.0"}};                              // short file: zeros
  int i = 0;
  for (const Case& c : cases) {
    const auto path = writeImage("version" + std::to_string(i++) + ".bin", c.bytes);
    EXPECT_STREQ(getVersionStringForFilePath(utf8(path).c_str()), c.text);
  }
  // EXPECT_STREQ tells a null pointer from "", so a failed read must still return an empty string.
  EXPECT_STREQ(getVersionStringForFilePath(utf8(tonelink::test::testHome() / "nope.bin").c_str()), "");
  EXPECT_STREQ(getVersionStringForFilePath(nullptr), "");
}

TEST(FirmwareVersion, NonAsciiPaths) {
  // The name mixes two-, three- and four-byte UTF-8 sequences, so a conversion that handles only
  // short ones fails here.
  const auto path = writeImage("caf\xc3\xa9 \xe7\x81\xab \xf0\x9f\x8e\xb8.bin", image("ABC", 'V', 3, 1, 4));
  EXPECT_STREQ(getVersionStringForFilePath(utf8(path).c_str()), "V3.1.4");
  EXPECT_EQ(isRealFirmwareWithDeviceName(anyHandle(), utf8(path).c_str(), "ABC"), 0);
}

TEST(FirmwareSections, TablesOutsideTheFileAreRefused) {
  const Bytes good = fw::buildImage("A", 'V', 1, 0, 0, {{1, Bytes(10)}, {2, Bytes(5)}});
  std::string error;
  const auto ok = fw::parseSections(fw::parseHeader(good.data(), good.size()), good, error);
  ASSERT_TRUE(ok.has_value());
  // The second section starts after the 56-byte header, two 16-byte table entries and the first
  // section's 10 bytes, at offset 98 of 103.
  EXPECT_EQ((*ok)[1].dataStart, 56u + 32u + 10u);

  // Returns a copy of the good image with one little-endian 32-bit field replaced, so each bad
  // image has a single fault.
  auto corrupt = [&](std::size_t at, uint32_t value) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    return b;
  };
  Bytes manySections = good;
  manySections[34] = 200;  // table runs past the end
  // The data area holds 15 bytes. Moving the second section to 11 ends it at 11 + 5 = 16, and a
  // first length of 16 overruns by one too. Offset 0xFFFFFFF0 plus the data area's start, 88,
  // would wrap to 72 in 32 bits and look as if it were inside the file. The last image is cut
  // within the first table entry.
  const Bytes bad[] = {manySections,
                       corrupt(56 + 16 + 8, 11),           // data offset pushes the end out by one
                       corrupt(56 + 12, 16),               // data length one too long
                       corrupt(56 + 8, 0xFFFFFFF0u),       // offset that would wrap 32-bit sums
                       corrupt(56 + 12, 0x80000000u),      // negative length
                       Bytes(good.begin(), good.begin() + 60)};
  for (const Bytes& b : bad) {
    // Cleared each time, so a message left by the previous image cannot satisfy the check.
    error.clear();
    EXPECT_FALSE(fw::parseSections(fw::parseHeader(b.data(), b.size()), b, error).has_value());
    EXPECT_FALSE(error.empty());
  }
  // No sections is a valid image: the result holds an empty list, which differs from the missing
  // result of a refusal.
  const Bytes none = fw::buildImage("A", 'V', 1, 0, 0, {});
  EXPECT_TRUE(fw::parseSections(fw::parseHeader(none.data(), none.size()), none, error)->empty());
}
