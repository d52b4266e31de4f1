// tonelink report: the path of a report page, opened in the desktop's browser
// where there is a desktop to open it on.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <juce_core/juce_core.h>

#include "cli/CliCommands.h"

namespace tonelink::cli {
namespace {

struct ReportOptions {
  std::string dir;
  bool print = false;
};

// A desktop session the user sits at: never in CI, never without a display.
bool desktopPresent() {
  if (std::getenv("CI") != nullptr) return false;
#if defined(__APPLE__) || defined(_WIN32)
  return true;
#else
  return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
#endif
}

int openReport(const ReportOptions& o) {
  const std::string dir = absoluteUtf8(o.dir);
  const auto page = std::filesystem::u8path(dir) / "index.html";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(page, ec)) return fail("no report page in '" + dir + "' (convert or fit with --report DIR writes one)");
  const auto u = page.u8string();
  const std::string path(u.begin(), u.end());
  say("%s\n", path.c_str());
  if (o.print || !desktopPresent()) return 0;
  // The desktop's own opener, given the path as one argument (no shell).
  if (!juce::File(juce::String::fromUTF8(path.c_str())).startAsProcess())
    std::fprintf(stderr, "tonelink: could not open a browser; open the page above yourself\n");
  return 0;
}

}  // namespace

void addReport(CLI::App& app) {
  auto o = std::make_shared<ReportOptions>();
  CLI::App* command = addCommand(app, "report", "print the report page of DIR and open it in the browser where a desktop is present",
                                 [o] { return openReport(*o); });
  command->add_option("DIR", o->dir, "the report folder (convert or fit --report DIR)")->required();
  command->add_flag("--print", o->print, "only print the page's path");
}

}  // namespace tonelink::cli
