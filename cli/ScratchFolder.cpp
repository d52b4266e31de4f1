#include "cli/ScratchFolder.h"

#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

namespace tonelink::cli {

namespace fs = std::filesystem;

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
}

ScratchFolder::~ScratchFolder() {
  if (made) dir.deleteRecursively();
}

}  // namespace tonelink::cli
