// tonelink compress / decompress: the two compression exports on files.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/CliCommands.h"
#include "compress/RKCompress.h"
#include "tonelink.h"

namespace tonelink::cli {
namespace {

// Reads a whole file into memory, passes it through one library call into a fixed-size buffer, and
// writes as many bytes as that call reports. Both directions share this shape, and a table in
// addCompression ties each to its command. OUT is not touched until reading, the size check and
// the library call have all succeeded.
int compressFile(const std::string& path, const std::string& outPath) {
  std::vector<char> in;
  std::string error;
  if (!readFile(path, in, error)) return fail(error);
  if (in.size() > static_cast<std::size_t>(INT32_MAX)) return fail("'" + path + "' is too large");
  // The library call is given no output size, so the buffer must be as large as the longest result
  // it may write.
  std::vector<char> out(compress::kResultLimit);
  const int n = toolStartCompress(in.data(), static_cast<int>(in.size()), out.data());
  if (n < 0)
    return fail("'" + path + "' (" + std::to_string(in.size()) +
                " bytes) does not compress into a 50000-byte block; inputs up to 46996 bytes always fit");
  if (!writeFile(outPath, out.data(), static_cast<std::size_t>(n), error)) return fail(error);
  say("%zu bytes -> %d bytes\n", in.size(), n);
  return 0;
}

int decompressFile(const std::string& path, const std::string& outPath) {
  std::vector<char> in;
  std::string error;
  if (!readFile(path, in, error)) return fail(error);
  if (in.size() > static_cast<std::size_t>(INT32_MAX)) return fail("'" + path + "' is too large");
  std::vector<char> out(compress::kResultLimit);
  // A negative result means failure; any other is the length to write, and 0 gives an empty OUT.
  const int n = toolStartDecompress(in.data(), static_cast<int>(in.size()), out.data());
  if (n < 0)
    return fail("'" + path + "' is not a valid LZO1X block (or holds more than 50000 bytes)");
  if (!writeFile(outPath, out.data(), static_cast<std::size_t>(n), error)) return fail(error);
  say("%zu bytes -> %d bytes\n", in.size(), n);
  return 0;
}

}  // namespace

void addCompression(CLI::App& app) {
  const struct {
    const char* name;
    const char* summary;
    int (*run)(const std::string&, const std::string&);
  } commands[] = {
      {"compress", "LZO1X-1 compress FILE (at most 46996 bytes) into OUT", compressFile},
      {"decompress", "decompress an LZO1X block FILE into OUT", decompressFile},
  };
  for (const auto& c : commands) {
    auto files = std::make_shared<std::pair<std::string, std::string>>();
    // The function pointer is copied into the callback because the table and c are gone once this
    // function returns; each command also gets its own pair of paths.
    CLI::App* command = addCommand(app, c.name, c.summary, [files, run = c.run] { return run(files->first, files->second); });
    command->add_option("FILE", files->first, "the file to read")->required();
    command->add_option("OUT", files->second, "the file to write")->required();
  }
}

}  // namespace tonelink::cli
