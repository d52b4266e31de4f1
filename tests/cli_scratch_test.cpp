// The tool's work folders: conversions of one batch start together on several
// threads, and several tools may run at once; each must get its own folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "cli/ScratchFolder.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using tonelink::cli::ScratchFolder;

// Eight threads make 25 folders each under one parent. Each folder gets a file naming its maker,
// so a folder handed out twice shows up as two files in it or as a missing path in the set.
TEST(ScratchFolder, ThreadsStartingTogetherEachGetTheirOwnFolder) {
  const fs::path parent = tonelink::test::testHome() / "scratch-race";
  // An earlier run that stopped midway may have left folders here, and the check for an empty
  // parent at the end would then fail.
  fs::remove_all(parent);
  fs::create_directories(parent);
  const juce::File parentFile(juce::String::fromUTF8(tonelink::test::utf8(parent).c_str()));
  constexpr int kThreads = 8, kEach = 25;
  // Sized before the threads start, so each thread appends to its own inner vector and no lock is
  // needed.
  std::vector<std::vector<std::unique_ptr<ScratchFolder>>> made(kThreads);
  // Holds each thread until all eight have arrived, so that the first constructions overlap
  // instead of following thread start-up.
  std::latch start(kThreads);
  {
    // The jthreads join when this block ends, so `made` is complete before it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
          auto& folder = made[static_cast<std::size_t>(t)].emplace_back(std::make_unique<ScratchFolder>("work", parentFile));
          folder->dir.getChildFile("owner-" + juce::String(t) + "-" + juce::String(i)).replaceWithText("x");
        }
      });
  }
  std::set<juce::String> names;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      const auto& folder = *made[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
      EXPECT_TRUE(folder.made);
      names.insert(folder.dir.getFullPathName());
      const auto files = folder.dir.findChildFiles(juce::File::findFiles, false);
      // Must stop the test on failure, since the next line reads files[0].
      ASSERT_EQ(files.size(), 1) << folder.dir.getFullPathName() << " is shared";
      EXPECT_EQ(files[0].getFileName(), "owner-" + juce::String(t) + "-" + juce::String(i));
    }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
  // Destroying the owners removes their folders, so this has to come before the parent is checked.
  made.clear();
  EXPECT_TRUE(fs::is_empty(parent)) << "every folder is gone with its owner";
}

TEST(ScratchFolder, IsPrivateAndLeavesNothingBehind) {
  const fs::path parent = tonelink::test::testHome() / "scratch-private";
  fs::remove_all(parent);
  fs::create_directories(parent);
  const juce::File parentFile(juce::String::fromUTF8(tonelink::test::utf8(parent).c_str()));
  // Declared outside the block so the path is still at hand once the folder object is gone.
  juce::File dir;
  {
    ScratchFolder folder("tonelink-convert", parentFile);
    ASSERT_TRUE(folder.made);
    dir = folder.dir;
    EXPECT_TRUE(dir.getFileName().startsWith("tonelink-convert-"));
    // A file inside a subfolder means that removal has to be recursive to succeed.
    EXPECT_TRUE(dir.getChildFile("sub").getChildFile("a.wav").create().wasOk());
#ifndef _WIN32
    // The mask keeps the group and other bits, so a mode such as 0700 passes and 0750 fails.
    const auto perms = fs::status(fs::path(dir.getFullPathName().toStdString())).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
#endif
  }
  EXPECT_FALSE(dir.exists());
  EXPECT_TRUE(fs::is_empty(parent));

  // A parent that cannot hold folders: nothing is made, and the folder is named.
  const juce::File file = parentFile.getChildFile("plain-file");
  // A plain file stands where the parent folder should be, so no folder can be created below it.
  ASSERT_TRUE(file.replaceWithText("not a folder"));
  ScratchFolder refused("work", file);
  EXPECT_FALSE(refused.made);
  EXPECT_TRUE(refused.dir.getFullPathName().startsWith(file.getFullPathName()));
}

}  // namespace
