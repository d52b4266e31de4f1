// tonelink wav normalize: a WAV file to mono 24-bit at a rate, in the cache folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "audiofile/RKNormalWav.h"
#include "cli/CliCommands.h"
#include "tonelink.h"

namespace tonelink::cli {

int runWav(const Args& args) {
  const char* usage = "usage: tonelink wav normalize IN [--rate HZ]";
  if (args.size() < 2 || args[0] != "normalize") return fail(usage, 2);
  std::string in;
  double rate = 44100.0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--rate" && i + 1 < args.size()) {
      char* end = nullptr;
      rate = std::strtod(args[++i].c_str(), &end);
      if (*end != '\0' || !(rate >= 1.0 && rate <= 1e6)) return fail("--rate takes a rate in Hz (1 to 1000000)", 2);
    } else if (in.empty()) {
      in = args[i];
    } else {
      return fail(usage, 2);
    }
  }
  if (in.empty()) return fail(usage, 2);
  std::error_code ec;
  const std::string path = absoluteUtf8(in);
  if (!std::filesystem::is_regular_file(std::filesystem::u8path(path), ec)) return fail("'" + in + "' is not a file");
  const std::string result = rate == 44100.0 ? std::string(getAppNormalWav(path.c_str()))
                                             : getConvertNormalWav(path.c_str(), rate).toStdString();
  if (result.empty()) return fail("'" + in + "' is not a WAV file this library reads");
  say("%s\n", result.c_str());
  return 0;
}

}  // namespace tonelink::cli
