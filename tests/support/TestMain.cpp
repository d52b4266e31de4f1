// Test entry: every test program runs with HOME and XDG_CACHE_HOME pointing
// at a fresh temporary folder, so the library's cache folder and log never
// touch the real ones.
//
// macOS: JUCE delivers its messages (timer callbacks included) through the
// main thread's run loop, as the application's main thread does for the
// library. The main thread runs that loop and the tests run on another thread.
#include <gtest/gtest.h>

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <thread>
#endif

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // A death-test child inherits the parent's environment and keeps its folder.
  if (std::getenv("TONELINK_TEST_HOME") == nullptr) {
    std::random_device rd;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tonelink-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    setEnv("TONELINK_TEST_HOME", dir.string());
    setEnv("HOME", dir.string());
    setEnv("XDG_CACHE_HOME", (dir / "cache").string());
  }
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto runTests = [] {
    const int result = RUN_ALL_TESTS();
    auto& hooks = tonelink::test::testExitHooks();
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
    return result;
  };
#ifdef __APPLE__
  int result = 0;
  std::atomic<bool> done{false};
  std::thread tests([&] {
    result = runTests();
    done = true;
  });
  // In slices, so that the end of the tests is seen even between messages.
  while (!done) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false);
  tests.join();
  return result;
#else
  return runTests();
#endif
}
