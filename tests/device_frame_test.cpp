// Device frames: CRC-8, nibble and raw forms, and the decoder's refusals.
#include <gtest/gtest.h>

#include <string>

#include "link/RKFrame.h"

using tonelink::frame::buildFrame;
using tonelink::frame::crc8;
using tonelink::frame::decodeFrame;
using Bytes = std::vector<uint8_t>;

namespace {

// Between the markers F0 and F7 each decoded byte travels as two nibbles, high one first: 09 0C is
// 0x9C, the CRC. Then come 01, 00, the length 03 and the payload 11 05 01; the CRC is taken over
// these six bytes.
const Bytes kExample = {0xF0, 0x09, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00,
                        0x03, 0x01, 0x01, 0x00, 0x05, 0x00, 0x01, 0xF7};

}  // namespace

TEST(Crc8, MatchesTheSmbusCheckValueAndTable) {
  const std::string check = "123456789";
  EXPECT_EQ(crc8(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xF4);
  const uint8_t* t = tonelink::frame::crc8Table();
  EXPECT_EQ(t[0], 0x00);
  // Entry 1 is the CRC polynomial 0x07 itself. Entry 2 is that shifted left, 0x0E, and entry 3 is
  // the XOR of both, 0x09.
  EXPECT_EQ(t[1], 0x07);
  EXPECT_EQ(t[2], 0x0E);
  EXPECT_EQ(t[3], 0x09);
  // With no bytes the result is the start value, 0.
  EXPECT_EQ(crc8(nullptr, 0), 0);
}

TEST(FrameBuilder, BuildsTheDocumentedFramesByteForByte) {
  Bytes payload = {0x11, 0x05, 0x01};
  EXPECT_EQ(buildFrame(1, 0, payload.data(), 3, true), kExample);
  // Without payload the CRC covers just 01 00 00, which gives 0x6B, sent as 06 0B.
  EXPECT_EQ(buildFrame(1, 0, nullptr, 0, true), (Bytes{0xF0, 0x06, 0x0B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xF7}));
  // raw form: the decoded bytes unchanged
  EXPECT_EQ(buildFrame(1, 0, payload.data(), 3, false), (Bytes{0xF0, 0x9C, 0x01, 0x00, 0x03, 0x11, 0x05, 0x01, 0xF7}));
}

TEST(FrameBuilder, FullChunkIs48BytesAndHeaderFieldsAreCutTo8Bits) {
  Bytes payload(19, 0x7E);
  // Four header bytes and 19 payload bytes make 46 nibbles, plus two markers.
  EXPECT_EQ(buildFrame(3, 1, payload.data(), 19, true).size(), 48u);
  // In raw form the CRC sits at index 1, so the two cut fields and the length follow at 2 to 4.
  const Bytes f = buildFrame(0x103, 0x1FF, payload.data(), 2, false);
  EXPECT_EQ(f[2], 0x03);
  EXPECT_EQ(f[3], 0xFF);
  EXPECT_EQ(f[4], 0x02);
  EXPECT_EQ(f.size(), 2u + 4u + 2u);  // negative or zero length sends no payload either
  EXPECT_EQ(buildFrame(1, 0, payload.data(), -5, true).size(), 10u);
}

TEST(FrameBuilder, JuceMessageHoldsTheSameBytes) {
  Bytes payload = {0x11, 0x05, 0x01};
  const juce::MidiMessage m = getMidiMessage(1, 0, payload.data(), 3, true);
  ASSERT_TRUE(m.isSysEx());
  EXPECT_EQ(Bytes(m.getRawData(), m.getRawData() + m.getRawDataSize()), kExample);
  EXPECT_EQ(m.getTimeStamp(), 0.0);
}

TEST(FrameDecoder, DecodesTheExampleBackToHeaderAndPayload) {
  const auto d = decodeFrame(kExample.data(), kExample.size());
  // Stops the test here, as dereferencing an empty optional is undefined.
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (Bytes{0x9C, 0x01, 0x00, 0x03, 0x11, 0x05, 0x01}));
}

TEST(FrameDecoder, EveryFlippedNibbleIsDropped) {
  // Both markers are left out. Each flip changes one bit in the low nibble, so the byte stays
  // valid SysEx data and the CRC has to catch it.
  for (std::size_t i = 1; i + 1 < kExample.size(); ++i) {
    for (uint8_t flip : {0x01, 0x02, 0x04, 0x08}) {
      Bytes m = kExample;
      m[i] ^= flip;
      EXPECT_FALSE(decodeFrame(m.data(), m.size()).has_value()) << "byte " << i << " flip " << int(flip);
    }
  }
}

struct RefusedCase {
  // Becomes the test's name suffix, so it must be unique and hold just letters, digits or
  // underscores.
  const char* name;
  Bytes message;
};

class FrameDecoderRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(FrameDecoderRefuses, Message) {
  const Bytes& m = GetParam().message;
  EXPECT_FALSE(decodeFrame(m.data(), m.size()).has_value());
}

// The last case is kExample plus one zero nibble, 15 in all: dropping the half pair would leave a
// matching CRC.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameDecoderRefuses,
    testing::Values(
        RefusedCase{"NotSysEx", {0x90, 0x09, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xF7}},
        RefusedCase{"ThreeBytesBetweenMarkers", {0xF0, 0x00, 0x00, 0x00, 0xF7}},
        RefusedCase{"Empty", {}},
        RefusedCase{"BareSysEx", {0xF0, 0xF7}},
        // odd counts would otherwise decode as an all-zero header with a valid CRC
        RefusedCase{"OddCountOfZeros", {0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7}},
        RefusedCase{"OddCountAfterValidFrame",
                    {0xF0, 0x09, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x05, 0x00, 0x01, 0x00, 0xF7}}),
    [](const testing::TestParamInfo<RefusedCase>& p) { return std::string(p.param.name); });

TEST(FrameDecoder, RoundTripsEveryPayloadLengthOfAChunk) {
  for (int len = 0; len <= 19; ++len) {
    Bytes payload(static_cast<std::size_t>(len));
    // The cast wraps at 256 and also yields bytes above 0x7F, which need the nibble form: length
    // 19, index 3 gives 130, sent as 08 02.
    for (int i = 0; i < len; ++i) payload[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i * 37 + len);
    const Bytes f = buildFrame(5, 4, payload.data(), len, true);
    const auto d = decodeFrame(f.data(), f.size());
    ASSERT_TRUE(d.has_value()) << len;
    // The payload starts after the CRC, two header fields and length.
    EXPECT_EQ(Bytes(d->begin() + 4, d->end()), payload);
    EXPECT_EQ((*d)[1], 5);
    EXPECT_EQ((*d)[2], 4);
  }
}
