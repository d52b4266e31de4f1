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
  const fs::path base = fs::u8path(parent.getFullPathName().toStdString());
  for (int attempt = 0; attempt < 100 && !made; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "-%016llx", static_cast<unsigned long long>(random()));
    const fs::path path = base / fs::u8path(std::string(prefix) + suffix);
    std::error_code ec;
    made = fs::create_directory(path, ec);
    const auto text = path.u8string();
    dir = juce::File(juce::String::fromUTF8(reinterpret_cast<const char*>(text.c_str())));
    if (ec) break;  // not a name clash: the parent cannot hold it
  }
  if (made) {
    std::error_code ec;
    fs::permissions(fs::u8path(dir.getFullPathName().toStdString()), fs::perms::owner_all, fs::perm_options::replace, ec);
  }
}

ScratchFolder::~ScratchFolder() {
  if (made) dir.deleteRecursively();
}

}  // namespace tonelink::cli
