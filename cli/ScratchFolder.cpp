#include "cli/ScratchFolder.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tonelink::cli {

namespace fs = std::filesystem;

namespace {

// The folders alive now, for an interrupted run to remove.
std::mutex g_liveLock;
std::set<juce::String>& liveFolders() {
  static std::set<juce::String> folders;
  return folders;
}

// A handler may only set a flag; a watcher thread does the removing.
std::atomic<int> g_interrupt{0};
static_assert(std::atomic<int>::is_always_lock_free);
extern "C" void noteInterrupt(int signal) { g_interrupt.store(signal); }

bool isOurName(const juce::String& name, const juce::String& prefix) {
  if (!name.startsWith(prefix + "-") || name.length() != prefix.length() + 17) return false;
  return name.substring(prefix.length() + 1).containsOnly("0123456789abcdef");
}

}  // namespace

void removeScratchFoldersOnInterrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGINT, noteInterrupt);
    std::signal(SIGTERM, noteInterrupt);
    std::thread([] {
      while (g_interrupt.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      {
        std::lock_guard<std::mutex> lock(g_liveLock);
        for (const auto& path : liveFolders()) juce::File(path).deleteRecursively();
      }
      std::fflush(nullptr);
      std::_Exit(128 + g_interrupt.load());
    }).detach();
  });
}

int removeStaleScratchFolders(const char* prefix, const juce::File& parent, double maxAgeHours) {
  int removed = 0;
  const auto oldest = juce::Time::getCurrentTime() - juce::RelativeTime::hours(maxAgeHours);
  for (const auto& entry : juce::RangedDirectoryIterator(parent, false, juce::String(prefix) + "-*",
                                                         juce::File::findDirectories)) {
    const juce::File folder = entry.getFile();
    if (!isOurName(folder.getFileName(), prefix) || entry.getModificationTime() > oldest) continue;
#ifndef _WIN32
    struct stat st {};
    if (::lstat(folder.getFullPathName().toRawUTF8(), &st) != 0 || st.st_uid != ::getuid() || !S_ISDIR(st.st_mode))
      continue;
#endif
    if (folder.deleteRecursively()) ++removed;
  }
  return removed;
}

ScratchFolder::ScratchFolder(const char* prefix, const juce::File& parent) {
  // Looking for a free name and then creating it lets two callers pick the
  // same name; creating the folder is the test, as mkdtemp does it.
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100 && !made; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "-%016llx", static_cast<unsigned long long>(random()));
    dir = parent.getChildFile(juce::String(prefix) + juce::String(suffix));
    const fs::path path = fs::u8path(dir.getFullPathName().toStdString());
    std::error_code ec;
    made = fs::create_directory(path, ec);
    if (made) fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) break;  // not a name clash: the parent cannot hold it
  }
  if (made) {
    std::lock_guard<std::mutex> lock(g_liveLock);
    liveFolders().insert(dir.getFullPathName());
  }
}

ScratchFolder::~ScratchFolder() {
  if (!made) return;
  std::lock_guard<std::mutex> lock(g_liveLock);  // not removed twice by an interrupt meanwhile
  dir.deleteRecursively();
  liveFolders().erase(dir.getFullPathName());
}

}  // namespace tonelink::cli
