// tonelink firmware info / update / pack: image checks and transfers from the
// command line. `pack` builds images for tests and demos.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli/CliCommands.h"
#include "cli/CliHost.h"
#include "cli/CliTicks.h"
#include "firmware/FirmwareImage.h"
#include "tonelink.h"

namespace tonelink::cli {
namespace {

std::vector<int32_t> g_found;
extern "C" void collectFound(const int32_t* indices, int32_t count) { g_found.assign(indices, indices + count); }

int info(const Args& args) {
  if (args.size() != 1) return fail("usage: tonelink firmware info FILE", 2);
  const std::string path = absoluteUtf8(args[0]);
  std::vector<uint8_t> bytes;
  if (!firmware::readFile(juce::File(juce::String::fromUTF8(path.c_str())), bytes)) return fail("cannot read '" + args[0] + "'");
  const FirmwareHeader h = firmware::parseHeader(bytes.data(), bytes.size());
  if (h.mark != FirmwareHeader::kMark) return fail("'" + args[0] + "' is not a firmware image (no RKFW mark)");
  say("target name : %s\n", h.targetName().toRawUTF8());
  say("version     : %s\n", getVersionStringForFilePath(path.c_str()));
  say("length      : %u in header, %zu on disk (%s)\n", h.length, bytes.size(),
              h.length == bytes.size() ? "ok" : "MISMATCH");
  std::string error;
  const auto sections = firmware::parseSections(h, bytes, error);
  if (!sections) return fail("invalid section table: " + error);
  say("sections    : %zu\n", sections->size());
  for (std::size_t i = 0; i < sections->size(); ++i) {
    const auto& s = (*sections)[i];
    say("  %2zu  id 0x%02X  offset %d  length %d  frames %d\n", i, s.entry.sectionId, s.entry.dataOffset,
                s.entry.dataLength, (s.entry.dataLength + 2 + 18) / 19);
  }
  return h.length == bytes.size() ? 0 : 1;
}

int pack(const Args& args) {
  const char* usage = "usage: tonelink firmware pack OUT --name NAME [--version V1.2.3] --section ID:FILE [--section ...]";
  if (args.empty()) return fail(usage, 2);
  std::string name, version = "V1.0.0";
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> sections;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--name" && i + 1 < args.size()) {
      name = args[++i];
    } else if (args[i] == "--version" && i + 1 < args.size()) {
      version = args[++i];
    } else if (args[i] == "--section" && i + 1 < args.size()) {
      const std::string entry = args[++i];
      const auto colon = entry.find(':');
      if (colon == std::string::npos) return fail("--section takes ID:FILE", 2);
      const long id = std::strtol(entry.substr(0, colon).c_str(), nullptr, 0);
      std::vector<char> data;
      std::string error;
      if (!readFile(entry.substr(colon + 1), data, error)) return fail(error);
      sections.emplace_back(static_cast<uint8_t>(id), std::vector<uint8_t>(data.begin(), data.end()));
    } else {
      return fail(usage, 2);
    }
  }
  int a = 0, b = 0, c = 0;
  if (name.size() > 16 || version.empty() || std::sscanf(version.c_str() + 1, "%d.%d.%d", &a, &b, &c) != 3)
    return fail("--name takes at most 16 characters, --version a text like V1.2.3 or B1.2.3", 2);
  const auto image = firmware::buildImage(name, version[0] == 'V' ? 'V' : 'B', a, b, c, sections);
  std::string error;
  if (!writeFile(args[0], reinterpret_cast<const char*>(image.data()), image.size(), error)) return fail(error);
  say("wrote %s: %zu bytes, %zu sections\n", args[0].c_str(), image.size(), sections.size());
  return 0;
}

void progressBar(int done, int total) {
  const int width = 40;
  const int filled = total > 0 ? done * width / total : width;
  std::fprintf(stderr, "\r[%s%s] %d/%d frames", std::string(static_cast<std::size_t>(filled), '#').c_str(),
               std::string(static_cast<std::size_t>(width - filled), '.').c_str(), done, total);
}

int update(const Args& args) {
  const char* usage = "usage: tonelink firmware update FILE (--port NAME | --simulate)";
  std::string file, port;
  bool simulate = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size())
      port = args[++i];
    else if (args[i] == "--simulate")
      simulate = true;
    else if (file.empty())
      file = args[i];
    else
      return fail(usage, 2);
  }
  if (file.empty() || (port.empty() && !simulate)) return fail(usage, 2);
  const std::string path = absoluteUtf8(file);
  if (CliHost::bind() != 0) return fail("cannot bind the host table");

  void* sim = nullptr;
  if (simulate) {
    // The simulated port is named after the image's target, so the name check passes.
    std::vector<uint8_t> bytes;
    firmware::readFile(juce::File(juce::String::fromUTF8(path.c_str())), bytes);
    port = firmware::parseHeader(bytes.data(), bytes.size()).targetName().toStdString() + " (simulated)";
    sim = simulatorCreate(port.c_str());
  }
  auto cleanup = [&](int rc) {
    if (sim) simulatorDestroy(sim);
    return rc;
  };
  scanInDevice(port.c_str(), &collectFound);
  const auto in = g_found;
  scanOutDevice(port.c_str(), &collectFound);
  if (in.empty() || g_found.empty()) return cleanup(fail("no port pair whose name contains '" + port + "'"));
  RKDevice* device = connectDevice(in[0], g_found[0], port.c_str(), 1, 2, 3);
  registerSendPort(device, 1);
  deviceProcessCallback(device, 4);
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
  int status = 1;
  std::size_t seen = 0;
  auto finished = [&] {
    const auto messages = CliHost::messages();
    for (; seen < messages.size(); ++seen) {
      const auto& m = messages[seen];
      if (m.values.size() != 7 || m.values[0] != 2) continue;
      status = static_cast<int>(m.values[3]);
      progressBar(static_cast<int>(m.values[4]), static_cast<int>(m.values[5]));
    }
    return status != 1;
  };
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
  if (sim != nullptr && rc == 0) {
    // Verify what the simulated device received against the image.
    std::vector<uint8_t> bytes;
    firmware::readFile(juce::File(juce::String::fromUTF8(path.c_str())), bytes);
    std::string error;
    const auto sections = firmware::parseSections(firmware::parseHeader(bytes.data(), bytes.size()), bytes, error);
    bool same = sections && static_cast<int>(sections->size()) == simulatorFirmwareSectionCount(sim);
    for (std::size_t i = 0; same && i < sections->size(); ++i) {
      const auto& s = (*sections)[i];
      std::vector<uint8_t> got(static_cast<std::size_t>(s.entry.dataLength) + 1);
      int32_t id = -1;
      const int n = simulatorFirmwareSection(sim, static_cast<int32_t>(i), &id, got.data(), static_cast<int32_t>(got.size()));
      same = n == s.entry.dataLength && id == s.entry.sectionId &&
             std::equal(got.begin(), got.begin() + n, bytes.begin() + static_cast<long>(s.dataStart));
    }
    say("simulated device received every section %s\n", same ? "byte for byte" : "WITH DIFFERENCES");
    rc = same ? 0 : 1;
  }
  return cleanup(rc);
}

}  // namespace

int runFirmware(const Args& args) {
  if (!args.empty()) {
    const Args rest(args.begin() + 1, args.end());
    if (args[0] == "info") return info(rest);
    if (args[0] == "update") return update(rest);
    if (args[0] == "pack") return pack(rest);
  }
  return fail("usage: tonelink firmware (info FILE | update FILE (--port NAME|--simulate) | pack OUT ...)", 2);
}

}  // namespace tonelink::cli
