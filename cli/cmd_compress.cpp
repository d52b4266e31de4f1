// tonelink compress / decompress: the two compression exports on files.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "cli/CliCommands.h"
#include "compress/RKCompress.h"
#include "tonelink.h"

namespace tonelink::cli {

int runCompress(const Args& args) {
  if (args.size() != 2) return fail("usage: tonelink compress FILE OUT", 2);
  std::vector<char> in;
  std::string error;
  if (!readFile(args[0], in, error)) return fail(error);
  if (in.size() > static_cast<std::size_t>(INT32_MAX)) return fail("'" + args[0] + "' is too large");
  std::vector<char> out(compress::kResultLimit);
  const int n = toolStartCompress(in.data(), static_cast<int>(in.size()), out.data());
  if (n < 0)
    return fail("'" + args[0] + "' (" + std::to_string(in.size()) +
                " bytes) does not compress into a 50000-byte block; inputs up to 46996 bytes always fit");
  if (!writeFile(args[1], out.data(), static_cast<std::size_t>(n), error)) return fail(error);
  say("%zu bytes -> %d bytes\n", in.size(), n);
  return 0;
}

int runDecompress(const Args& args) {
  if (args.size() != 2) return fail("usage: tonelink decompress FILE OUT", 2);
  std::vector<char> in;
  std::string error;
  if (!readFile(args[0], in, error)) return fail(error);
  if (in.size() > static_cast<std::size_t>(INT32_MAX)) return fail("'" + args[0] + "' is too large");
  std::vector<char> out(compress::kResultLimit);
  const int n = toolStartDecompress(in.data(), static_cast<int>(in.size()), out.data());
  if (n < 0)
    return fail("'" + args[0] + "' is not a valid LZO1X block (or holds more than 50000 bytes)");
  if (!writeFile(args[1], out.data(), static_cast<std::size_t>(n), error)) return fail(error);
  say("%zu bytes -> %d bytes\n", in.size(), n);
  return 0;
}

}  // namespace tonelink::cli
