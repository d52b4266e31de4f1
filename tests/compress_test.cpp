// Compression tools: LZO1X-1 blocks through the two exports.
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <thread>

#include "tests/support/TestSupport.h"
#include "tonelink.h"

using Bytes = std::vector<uint8_t>;
using tonelink::test::noiseBytes;

namespace {

// The largest result either export may write; the output buffers below are sized from it.
constexpr int kLimit = 50000;
constexpr uint8_t kGuard = 0xA5;

// Compressible text-like data: repeats with variation.
Bytes textLike(std::size_t n) {
  Bytes v(n);
  // A 16-byte phrase whose bytes are raised by 0, 1 or 2, changing every 1000 bytes. At i = 1000
  // the phrase is at its space, 32, and gives 33.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>("tonelink frames "[i % 16] + (i / 1000) % 3);
  return v;
}

int compress(const Bytes& in, Bytes& out) {
  // The buffer is refilled before each call. On success it is cut to the result; on failure it
  // keeps its full size, so untouched() can look at all of it, including the 64 bytes past the
  // limit.
  out.assign(kLimit + 64, kGuard);
  const int n = toolStartCompress(reinterpret_cast<const char*>(in.data()), static_cast<int>(in.size()), out.data());
  if (n >= 0) out.resize(static_cast<std::size_t>(n));
  return n;
}

int decompress(const Bytes& in, Bytes& out) {
  out.assign(kLimit + 64, kGuard);
  const int n = toolStartDecompress(reinterpret_cast<const char*>(in.data()), static_cast<int>(in.size()), out.data());
  if (n >= 0) out.resize(static_cast<std::size_t>(n));
  return n;
}

bool untouched(const Bytes& out) {
  for (uint8_t b : out)
    if (b != kGuard) return false;
  return true;
}

}  // namespace

TEST(Compress, EmptyInputIsTheEndMarkerAndDecompressesToNothing) {
  Bytes packed, unpacked;
  ASSERT_EQ(compress({}, packed), 3);
  EXPECT_EQ(packed, (Bytes{0x11, 0x00, 0x00}));
  EXPECT_EQ(decompress(packed, unpacked), 0);
}

class CompressRoundTrip : public testing::TestWithParam<std::size_t> {};

TEST_P(CompressRoundTrip, GivesBackTheSameBytesAndMatchesLiblzo) {
  for (const Bytes& in : {noiseBytes(GetParam(), 7), textLike(GetParam())}) {
    Bytes packed, unpacked;
    const int n = compress(in, packed);
    ASSERT_GT(n, 0);
    // byte-identical to liblzo2's own compressor
    std::vector<lzo_align_t> wrk(LZO1X_1_MEM_COMPRESS / sizeof(lzo_align_t) + 1);
    // The worst-case growth of LZO1X: n + n / 16 + 67 bytes.
    Bytes direct(in.size() + in.size() / 16 + 67);
    lzo_uint directLen = direct.size();
    ASSERT_EQ(lzo_init(), LZO_E_OK);
    ASSERT_EQ(lzo1x_1_compress(in.data(), in.size(), direct.data(), &directLen, wrk.data()), LZO_E_OK);
    direct.resize(directLen);
    EXPECT_EQ(packed, direct);
    ASSERT_EQ(decompress(packed, unpacked), static_cast<int>(in.size()));
    EXPECT_EQ(unpacked, in);
  }
}

// 46996 is the largest input whose worst case still fits the limit: 46996 + 2937 + 67 = 50000.
INSTANTIATE_TEST_SUITE_P(Sizes, CompressRoundTrip, testing::Values(1u, 19u, 4845u, 20000u, 46996u));

TEST(Compress, IncompressibleInputThatWouldNotFitReturnsMinusOneAndWritesNothing) {
  Bytes out;
  EXPECT_EQ(compress(noiseBytes(49900, 3), out), -1);
  EXPECT_TRUE(untouched(out));
  // a large but compressible input still fits
  EXPECT_GT(compress(textLike(200000), out), 0);
}

TEST(Compress, BadArgumentsReturnMinusOne) {
  char dst[16];
  EXPECT_EQ(toolStartCompress("abc", -1, dst), -1);
  EXPECT_EQ(toolStartCompress(nullptr, 3, dst), -1);
  EXPECT_EQ(toolStartCompress("abc", 3, nullptr), -1);
  EXPECT_EQ(toolStartDecompress("abc", -1, dst), -1);
  EXPECT_EQ(toolStartDecompress(nullptr, 3, dst), -1);
  // The block is a valid empty one, so the null destination is the sole reason for the refusal.
  EXPECT_EQ(toolStartDecompress("\x11\x00\x00", 3, nullptr), -1);
  // A null source is accepted when the length is 0, and the end marker's 3 bytes fit dst.
  EXPECT_EQ(toolStartCompress(nullptr, 0, dst), 3);
}

TEST(Decompress, DamagedBlocksReturnMinusOneAndLeaveDstUntouched) {
  Bytes packed, out;
  ASSERT_GT(compress(textLike(5000), packed), 0);
  struct Case {
    const char* name;
    Bytes block;
  };
  Bytes extra = packed;
  extra.push_back(0x00);
  Bytes cut(packed.begin(), packed.end() - 1);
  Bytes half(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
  Bytes garbage = noiseBytes(300, 11);
  // A block has to end exactly with its marker, so a surplus byte is an error as much as a lost
  // one. An empty block is refused too, because even empty data packs to 3 bytes.
  for (const Case& c : {Case{"one extra byte", extra}, Case{"last byte removed", cut}, Case{"cut in half", half},
                        Case{"garbage", garbage}, Case{"empty", {}}}) {
    EXPECT_EQ(decompress(c.block, out), -1) << c.name;
    // Half a block can expand for a while before the error is found; none of that partial output
    // may reach dst.
    EXPECT_TRUE(untouched(out)) << c.name;
  }
}

TEST(Decompress, ResultLongerThan50000BytesIsRefused) {
  // 60000 zero bytes compress to a tiny block whose expansion would overrun.
  std::vector<lzo_align_t> wrk(LZO1X_1_MEM_COMPRESS / sizeof(lzo_align_t) + 1);
  // 70000 bytes is more than the worst case for this input, 60000 + 3750 + 67 = 63817.
  Bytes zeros(60000, 0), block(70000);
  lzo_uint len = block.size();
  ASSERT_EQ(lzo1x_1_compress(zeros.data(), zeros.size(), block.data(), &len, wrk.data()), LZO_E_OK);
  block.resize(len);
  Bytes out;
  EXPECT_EQ(decompress(block, out), -1);
  EXPECT_TRUE(untouched(out));
}

TEST(Compress, ConcurrentCallsGiveTheSameResultAsOneThread) {
  const Bytes in = textLike(30000);
  Bytes expected;
  ASSERT_GT(compress(in, expected), 0);
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed; the counts are read after the
  // joins. Work memory shared between calls could show up here as differing bytes.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Bytes out;
        if (compress(in, out) <= 0 || out != expected) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}
