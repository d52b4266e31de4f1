// tonelink selfcheck: binds the library to the tool's own host table and
// exercises each subsystem briefly, printing one line per check.
#include <cstdio>
#include <vector>

#include "bridge/RKFileLog.h"
#include "cli/CliCommands.h"
#include "cli/CliHost.h"
#include "link/RKFrame.h"
#include "tonelink.h"

namespace tonelink::cli {
namespace {

int g_failures = 0;

// Counts a failure instead of stopping, so the later checks still run; selfCheck turns the count
// into its exit code.
void report(bool ok, const char* what) {
  say("  [%s] %s\n", ok ? " ok " : "FAIL", what);
  if (!ok) ++g_failures;
}

// A plain function pointer carries no context, so the arguments land in this global. It stays
// empty if the callback is not called, and the comparison then fails.
std::vector<int32_t> g_callbackArgs;
extern "C" void recordCallback(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
  g_callbackArgs = {a, b, c, d, e};
}

int selfCheck() {
  say("tonelink self-check\n");

  report(CliHost::bind() == 0, "host bridge: InitDartApiDL accepts a version-2 table");
  executeCallback(&recordCallback);
  report(g_callbackArgs == std::vector<int32_t>{0, 1, 0, 1, 1}, "host bridge: executeCallback calls back with 0,1,0,1,1");
  // Reaching the next line is the whole test: a crash in this call would end the process before
  // the result is printed.
  timerCallback(nullptr, 9);
  report(true, "host bridge: timerCallback(null, 9) returns");

  uint8_t payload[] = {0x11, 0x05, 0x01};
  const auto frame = frame::buildFrame(1, 0, payload, 3, true);
  // Between 0xF0 and 0xF7 each byte is split into two nibbles, high one first: 0x09 0x0C is the
  // CRC 0x9C, and 0x01 0x01 is the payload's 0x11. Joined again they are 9C 01 00 03 11 05 01, the
  // 7 bytes expected of the decoder below.
  const std::vector<uint8_t> expected = {0xF0, 0x09, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00,
                                         0x03, 0x01, 0x01, 0x00, 0x05, 0x00, 0x01, 0xF7};
  report(frame == expected, "device frames: nibble-form frame with CRC-8 0x9C built byte for byte");
  const auto decoded = frame::decodeFrame(frame.data(), frame.size());
  report(decoded && decoded->size() == 7 && (*decoded)[0] == 0x9C, "device frames: the frame decodes and passes its CRC");

  std::vector<char> data(40000);
  // The pattern repeats every 251 bytes, so there is redundancy to compress and the input is the
  // same on each run.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) % 251);
  std::vector<char> packed(50000), unpacked(50000);
  const int n = toolStartCompress(data.data(), static_cast<int>(data.size()), packed.data());
  // After a failed compression m is -1, which cannot equal 40000, so std::equal is not reached.
  const int m = n > 0 ? toolStartDecompress(packed.data(), n, unpacked.data()) : -1;
  const bool same = m == static_cast<int>(data.size()) && std::equal(data.begin(), data.end(), unpacked.begin());
  char line[128];
  std::snprintf(line, sizeof line, "compression: 40000 bytes -> %d bytes -> %d bytes, round trip identical", n, m);
  report(n > 0 && same, line);

  const juce::File log = RKFileLog::logFile();
  report(log.existsAsFile() && log.loadFileAsString().contains("Init dart API DL"),
         ("file log: " + log.getFullPathName().toStdString() + " holds the bind entry").c_str());

  say("%s: %d check(s) failed\n", g_failures == 0 ? "self-check passed" : "self-check FAILED", g_failures);
  return g_failures == 0 ? 0 : 1;
}

}  // namespace

void addSelfCheck(CLI::App& app) {
  addCommand(app, "selfcheck", "exercise the library end to end and report what was checked", selfCheck);
}

}  // namespace tonelink::cli
