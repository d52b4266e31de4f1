// The built library as an FFI host sees it: loaded by path, every export of
// the public header resolved by name, and a few calls made through pointers.
#include <gtest/gtest.h>

#include <cstdint>

#include "tests/support/FakeDartVm.h"
#include "tests/support/SharedLibrary.h"

using tonelink::test::SharedLibrary;

namespace {

// Each TL_EXPORT_NAME(name) entry in the included list becomes a string literal followed by a
// comma, so the array grows with the list and needs no edit here.
const char* const kExportNames[] = {
#define TL_EXPORT_NAME(name) #name,
#include "tonelink_export_names.inc"
#undef TL_EXPORT_NAME
};

// The function-local static loads the library on first use, and all tests then share that one
// handle.
SharedLibrary& library() {
  static SharedLibrary lib(TONELINK_LIBRARY_PATH);
  return lib;
}

}  // namespace

TEST(LoadedLibrary, ResolvesEveryExportOfThePublicHeader) {
  ASSERT_TRUE(library().loaded()) << library().error();
  // A list that expanded to almost nothing would let the loop below pass without testing anything.
  ASSERT_GT(sizeof(kExportNames) / sizeof(kExportNames[0]), 5u);
  for (const char* name : kExportNames) EXPECT_NE(library().symbol(name), nullptr) << name;
}

// getCacheDicPath is looked up both plainly and in its mangled form, because an exported C++
// function would appear only under the mangled name.
TEST(LoadedLibrary, HidesInternalAndJuceSymbols) {
  ASSERT_TRUE(library().loaded());
  for (const char* name : {"getCacheDicPath", "getMidiMessage", "_ZN4juce6String6fromUTF8EPKci",
                           "_Z15getCacheDicPathv", "tonelink_build_description"})
    EXPECT_EQ(library().symbol(name), nullptr) << name;
}

namespace {
int32_t g_sum = -1;
// Each argument takes its own decimal place, so swapped values change the sum: 0, 1, 0, 1, 1 gives
// 1011. The initial -1 shows a callback that never ran.
extern "C" void sumArgs(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) { g_sum = a * 10000 + b * 1000 + c * 100 + d * 10 + e; }
}  // namespace

TEST(LoadedLibrary, CallsThroughResolvedPointersPostToTheFakeVm) {
  ASSERT_TRUE(library().loaded());
  auto init = library().function<intptr_t (*)(void*)>("InitDartApiDL");
  auto exec = library().function<void (*)(void (*)(int32_t, int32_t, int32_t, int32_t, int32_t))>("executeCallback");
  auto comp = library().function<int (*)(const char*, int, void*)>("toolStartCompress");
  auto decomp = library().function<int (*)(const char*, int, void*)>("toolStartDecompress");
  auto timer = library().function<void (*)(void*, int32_t)>("timerCallback");
  ASSERT_TRUE(init && exec && comp && decomp && timer);

  auto& vm = tonelink::test::FakeDartVm::instance();
  EXPECT_EQ(init(vm.makeTable({.minor = 6})), 0);
  EXPECT_EQ(init(vm.makeTable({.major = 1})), -1);
  exec(&sumArgs);
  EXPECT_EQ(g_sum, 1011);
  timer(nullptr, 9);

  const char text[] = "frames frames frames frames frames";
  char packed[64], unpacked[64];
  // sizeof counts the terminator, so 35 bytes go in and 35 must come back. That restored zero byte
  // is what lets EXPECT_STREQ read unpacked as a string.
  const int n = comp(text, sizeof text, packed);
  ASSERT_GT(n, 0);
  ASSERT_EQ(decomp(packed, n, unpacked), static_cast<int>(sizeof text));
  EXPECT_STREQ(unpacked, text);
}
