// tonelink firmware info / update / pack: image checks and transfers from the
// command line. `pack` builds images for tests and demos.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "cli/CliCommands.h"
#include "cli/CliHost.h"
#include "cli/CliTicks.h"
#include "firmware/FirmwareImage.h"
#include "tonelink.h"

namespace tonelink::cli {
namespace {

// The scan functions take a plain callback with no place for a context pointer, so results travel
// through this shared vector. Each report replaces the one before, which is why update() copies
// the input ports out before it scans the outputs.
std::vector<int32_t> g_found;
extern "C" void collectFound(const int32_t* indices, int32_t count) { g_found.assign(indices, indices + count); }

// Prints as much as can be read and stops at the first part that cannot. A wrong length does not
// stop the listing; it only turns the final result into 1.
int info(const std::string& file) {
  const std::string path = absoluteUtf8(file);
  std::vector<uint8_t> bytes;
  if (!firmware::readFile(juce::File(juce::String::fromUTF8(path.c_str())), bytes)) return fail("cannot read '" + file + "'");
  const FirmwareHeader h = firmware::parseHeader(bytes.data(), bytes.size());
  // Tested before any field is printed, since the name, version and length of another kind of file
  // would be noise.
  if (h.mark != FirmwareHeader::kMark) return fail("'" + file + "' is not a firmware image (no RKFW mark)");
  say("target name : %s\n", h.targetName().toRawUTF8());
  say("version     : %s\n", getVersionStringForFilePath(path.c_str()));
  say("length      : %u in header, %zu on disk (%s)\n", h.length, bytes.size(),
              h.length == bytes.size() ? "ok" : "MISMATCH");
  std::string error;
  // The result is empty when the table does not hold up, with the reason in error, so it is
  // dereferenced only after the test below.
  const auto sections = firmware::parseSections(h, bytes, error);
  if (!sections) return fail("invalid section table: " + error);
  say("sections    : %zu\n", sections->size());
  for (std::size_t i = 0; i < sections->size(); ++i) {
    const auto& s = (*sections)[i];
    // Frames is (length + 2) / 19 rounded up; adding 18 before the integer division does the
    // rounding. 17 bytes give 37 / 19 = 1 frame, 18 bytes give 38 / 19 = 2, and an empty section
    // still counts as 1.
    say("  %2zu  id 0x%02X  offset %d  length %d  frames %d\n", i, s.entry.sectionId, s.entry.dataOffset,
                s.entry.dataLength, (s.entry.dataLength + 2 + 18) / 19);
  }
  return h.length == bytes.size() ? 0 : 1;
}

// Filled by the option parser, which also runs the checks set in addFirmware(). The sections stay
// as typed text until pack() splits them.
struct PackOptions {
  std::string out, name, version = "V1.0.0";
  std::vector<std::string> sections;  // ID:FILE
};

// "V1.2.3" (release) or "B1.2.3" (beta): the letter and the three numbers.
bool parseVersion(const std::string& text, char& kind, int (&numbers)[3]) {
  // The empty test comes first because c_str() + 1 would step past the terminator of an empty
  // string. All three numbers must convert: "V1.2" yields 2 and is refused, with numbers already
  // partly overwritten.
  if (text.empty() || std::sscanf(text.c_str() + 1, "%d.%d.%d", &numbers[0], &numbers[1], &numbers[2]) != 3) return false;
  kind = text[0] == 'V' ? 'V' : 'B';
  return true;
}

// Relies on the option checks having run: the name fits, the version parses and each section entry
// holds a colon. A section file that cannot be read ends the command before anything is written.
int pack(const PackOptions& o) {
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> sections;
  for (const std::string& entry : o.sections) {
    // Splits at the first colon, so the path may hold more of them: "0x10:C:\a.bin" gives the id
    // 0x10 and the file "C:\a.bin".
    const auto colon = entry.find(':');
    // Base 0 lets the prefix choose the notation: "16" and "0x10" are the same id, while "010" is
    // octal 8.
    const long id = std::strtol(entry.substr(0, colon).c_str(), nullptr, 0);
    std::vector<char> data;
    std::string error;
    if (!readFile(entry.substr(colon + 1), data, error)) return fail(error);
    sections.emplace_back(static_cast<uint8_t>(id), std::vector<uint8_t>(data.begin(), data.end()));
  }
  char kind = 'V';
  int v[3] = {0, 0, 0};
  parseVersion(o.version, kind, v);  // checked while parsing
  const auto image = firmware::buildImage(o.name, kind, v[0], v[1], v[2], sections);
  std::string error;
  if (!writeFile(o.out, reinterpret_cast<const char*>(image.data()), image.size(), error)) return fail(error);
  say("wrote %s: %zu bytes, %zu sections\n", o.out.c_str(), image.size(), sections.size());
  return 0;
}

// The carriage return redraws the bar in place and no newline follows, so the caller ends the
// line. 125 of 500 frames fill 125 * 40 / 500 = 10 of the 40 cells; a total of 0 shows a full bar.
// done must lie within 0 to total, because both cell counts are cast to an unsigned size.
void progressBar(int done, int total) {
  const int width = 40;
  const int filled = total > 0 ? done * width / total : width;
  std::fprintf(stderr, "\r[%s%s] %d/%d frames", std::string(static_cast<std::size_t>(filled), '#').c_str(),
               std::string(static_cast<std::size_t>(width - filled), '.').c_str(), done, total);
}

// The option group in addFirmware() requires exactly one of port and simulate, so port is empty
// when simulate is set.
struct UpdateOptions {
  std::string file, port;
  bool simulate = false;
};

// Connects, checks the image, starts the transfer and drives the device until a status message
// ends it. Once a device is connected, each way out disconnects it first and then goes through
// cleanup, so a simulator outlives the connection to it.
int update(const UpdateOptions& o) {
  const std::string& file = o.file;
  std::string port = o.port;
  const bool simulate = o.simulate;
  const std::string path = absoluteUtf8(file);
  if (CliHost::bind() != 0) return fail("cannot bind the host table");

  void* sim = nullptr;
  if (simulate) {
    // The simulated port is named after the image's target, so the name check passes.
    std::vector<uint8_t> bytes;
    firmware::readFile(juce::File(juce::String::fromUTF8(path.c_str())), bytes);
    // The same string names the simulator and serves as the search text below: a target "AMP"
    // becomes "AMP (simulated)" in both places.
    port = firmware::parseHeader(bytes.data(), bytes.size()).targetName().toStdString() + " (simulated)";
    sim = simulatorCreate(port.c_str());
  }
  // Hands rc back unchanged so that it can wrap a return value. It frees the simulator only;
  // disconnecting the device is left to the caller.
  auto cleanup = [&](int rc) {
    if (sim) simulatorDestroy(sim);
    return rc;
  };
  scanInDevice(port.c_str(), &collectFound);
  // A copy, because the output scan reports into the same vector.
  const auto in = g_found;
  scanOutDevice(port.c_str(), &collectFound);
  if (in.empty() || g_found.empty()) return cleanup(fail("no port pair whose name contains '" + port + "'"));
  RKDevice* device = connectDevice(in[0], g_found[0], port.c_str(), 1, 2, 3);
  registerSendPort(device, 1);
  deviceProcessCallback(device, 4);
  // Asked before the start so that a mismatched image is turned away before any transfer. The
  // result does not say which test failed, so the message names all three.
  if (isRealFirmware(device, path.c_str()) != 0) {
    say("\n");
    disConnectDevice(device);
    return cleanup(fail("'" + file + "' is not a valid image for '" + port + "' (mark, target name or length)"));
  }
  const int started = deviceStartUpdate(device, path.c_str());
  if (started != 0) {
    disConnectDevice(device);
    return cleanup(fail(started == -2 ? "no such file" : "the device refused to start (busy, or a bad section table)"));
  }
  // 1 stands for still running, 0 for success, and any other value for a transfer that was given
  // up.
  int status = 1;
  // Kept outside the lambda so that each call goes on where the last one stopped and handles a
  // message once. This needs a message list that only grows.
  std::size_t seen = 0;
  auto finished = [&] {
    const auto messages = CliHost::messages();
    for (; seen < messages.size(); ++seen) {
      const auto& m = messages[seen];
      // Only messages of seven values that start with 2 carry progress. The size is tested first,
      // which makes the indexing below valid.
      if (m.values.size() != 7 || m.values[0] != 2) continue;
      status = static_cast<int>(m.values[3]);
      progressBar(static_cast<int>(m.values[4]), static_cast<int>(m.values[5]));
    }
    return status != 1;
  };
  // False means the thirty minutes ran out before the status left 1, so ended is looked at before
  // status when the message is chosen.
  const bool ended = driveUntil(device, finished, std::chrono::minutes(30));
  std::fprintf(stderr, "\n");
  int rc = 0;
  if (!ended || status != 0) {
    say("update %s\n", !ended ? "timed out" : "abandoned: the device stopped acknowledging");
    rc = 1;
  } else {
    say("update finished\n");
  }
  disConnectDevice(device);
  // Compared only after a successful transfer, while the simulator still exists; cleanup destroys
  // it afterwards.
  if (sim != nullptr && rc == 0) {
    // Verify what the simulated device received against the image.
    std::vector<uint8_t> bytes;
    firmware::readFile(juce::File(juce::String::fromUTF8(path.c_str())), bytes);
    std::string error;
    const auto sections = firmware::parseSections(firmware::parseHeader(bytes.data(), bytes.size()), bytes, error);
    // An empty section table makes this false, and the loop tests same before it touches sections,
    // so the empty value is never dereferenced. The loop also stops at the first difference.
    bool same = sections && static_cast<int>(sections->size()) == simulatorFirmwareSectionCount(sim);
    for (std::size_t i = 0; same && i < sections->size(); ++i) {
      const auto& s = (*sections)[i];
      // The spare byte leaves room for a section longer than expected to show up as a different
      // count, and keeps the buffer non-empty for a section of length 0.
      std::vector<uint8_t> got(static_cast<std::size_t>(s.entry.dataLength) + 1);
      int32_t id = -1;
      const int n = simulatorFirmwareSection(sim, static_cast<int32_t>(i), &id, got.data(), static_cast<int32_t>(got.size()));
      // The count is compared first, so std::equal runs only when n equals the expected length and
      // stays inside the buffer.
      same = n == s.entry.dataLength && id == s.entry.sectionId &&
             std::equal(got.begin(), got.begin() + n, bytes.begin() + static_cast<long>(s.dataStart));
    }
    say("simulated device received every section %s\n", same ? "byte for byte" : "WITH DIFFERENCES");
    rc = same ? 0 : 1;
  }
  return cleanup(rc);
}

}  // namespace

void addFirmware(CLI::App& app) {
  CLI::App* family = app.add_subcommand("firmware", "check an image, write it to a device, or build a test image");
  family->require_subcommand(1);

  // The command callbacks run after this function has returned, so the options live in shared
  // pointers that the lambdas copy. The parser writes into the same objects through the references
  // given to add_option.
  auto image = std::make_shared<std::string>();
  addCommand(*family, "info", "target name, version, length check and section table of an image", [image] { return info(*image); })
      ->add_option("FILE", *image, "the firmware image")
      ->required();

  auto u = std::make_shared<UpdateOptions>();
  CLI::App* updateCommand = addCommand(*family, "update", "write an image to a device, with a progress bar",
                                       [u] { return update(*u); });
  updateCommand->add_option("FILE", u->file, "the firmware image")->required();
  CLI::Option_group* target = updateCommand->add_option_group("device", "the device to update");
  target->set_help_flag();  // the group inherited one; the command's own serves
  target->add_option("--port", u->port, "the first input/output port pair whose name contains NAME")->option_text("NAME");
  target->add_flag("--simulate", u->simulate,
                   "a simulated device named after the image's target; checks what it received against the image");
  // Exactly one of --port and --simulate: giving neither or both is a usage error.
  target->require_option(1);

  auto p = std::make_shared<PackOptions>();
  CLI::App* packCommand =
      addCommand(*family, "pack", "build an image from files (a testing aid)", [p] { return pack(*p); });
  packCommand->add_option("OUT", p->out, "the image file to write")->required();
  // A check returns an empty string to accept the value; other text becomes the error message.
  packCommand->add_option("--name", p->name, "the target name, at most 16 characters")
      ->check([](const std::string& name) { return name.size() > 16 ? std::string("more than 16 characters") : std::string(); });
  packCommand->add_option("--version", p->version, "the version: V (release) or B (beta) and three numbers")
      ->capture_default_str()
      ->check([](const std::string& text) {
        // Parsed here only to accept or refuse the text; the results are dropped and pack() parses
        // it again.
        char kind;
        int numbers[3];
        return parseVersion(text, kind, numbers) ? std::string() : "not a version like V1.2.3 or B1.2.3: " + text;
      });
  packCommand->add_option("--section", p->sections, "a section: its id and the file of its data (repeatable)")
      ->option_text("ID:FILE")
      ->allow_extra_args(false)  // one ID:FILE per --section
      ->check([](const std::string& entry) {
        // pack() depends on this test, since it splits at the colon without looking whether one
        // was found.
        return entry.find(':') == std::string::npos ? "not ID:FILE: " + entry : std::string();
      });
}

}  // namespace tonelink::cli
