// tonelink ports / send: the device link from the command line, against the
// system's MIDI ports or a simulated device (--simulate).
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "cli/CliCommands.h"
#include "cli/CliHost.h"
#include "cli/CliTicks.h"
#include "device/RKPorts.h"
#include "tonelink.h"

namespace tonelink::cli {
namespace {

constexpr const char* kSimulatorName = "tonelink simulator";

std::vector<int32_t> g_indices;
extern "C" void collect(const int32_t* indices, int32_t count) { g_indices.assign(indices, indices + count); }

struct PortLists {
  std::vector<std::string> inputs, outputs;
};

// The C API's scans give indexes only; names come from the internal port lists.
PortLists listPorts() {
  PortLists l;
  for (auto& p : ports::availableInputs()) l.inputs.push_back(p.name.toStdString());
  for (auto& p : ports::availableOutputs()) l.outputs.push_back(p.name.toStdString());
  return l;
}

bool parseNumber(const std::string& text, long& value) {
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 0);
  return !text.empty() && end != nullptr && *end == '\0';
}

bool parseHex(const std::string& text, std::vector<uint8_t>& out) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ':' && c != ',') digits += c;
  if (digits.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = digits.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

std::string hex(const uint8_t* bytes, int64_t count) {
  std::string s;
  char b[4];
  for (int64_t i = 0; i < count; ++i) {
    std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", bytes[i]);
    s += b;
  }
  return s;
}

}  // namespace

int runPorts(const Args& args) {
  bool simulate = false;
  for (const auto& a : args) {
    if (a == "--simulate")
      simulate = true;
    else
      return fail("usage: tonelink ports [--simulate]", 2);
  }
  void* sim = simulate ? simulatorCreate(kSimulatorName) : nullptr;
  g_indices.clear();
  scanInDevice("", &collect);
  const auto inputs = g_indices;
  scanOutDevice("", &collect);
  const auto outputs = g_indices;
  const PortLists names = listPorts();
  say("inputs (%zu):\n", inputs.size());
  for (int32_t i : inputs) say("  %d  %s\n", i, static_cast<std::size_t>(i) < names.inputs.size() ? names.inputs[static_cast<std::size_t>(i)].c_str() : "?");
  say("outputs (%zu):\n", outputs.size());
  for (int32_t i : outputs) say("  %d  %s\n", i, static_cast<std::size_t>(i) < names.outputs.size() ? names.outputs[static_cast<std::size_t>(i)].c_str() : "?");
  if (inputs.empty() && outputs.empty()) say("no MIDI ports (try --simulate)\n");
  if (sim != nullptr) simulatorDestroy(sim);
  return 0;
}

int runSend(const Args& args) {
  const char* usage =
      "usage: tonelink send (--port NAME | --simulate [--latency MS] [--faults DROP,REFUSE,CORRUPT]) ADDRESS COMMAND "
      "[HEXBYTES] [--timeout SECONDS]";
  std::string port;
  bool simulate = false;
  long timeoutSeconds = 10, latencyMs = 0;
  long faults[3] = {0, 0, 0};
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--simulate") {
      simulate = true;
    } else if (args[i] == "--port" && i + 1 < args.size()) {
      port = args[++i];
    } else if (args[i] == "--latency" && i + 1 < args.size()) {
      if (!parseNumber(args[++i], latencyMs) || latencyMs < 0 || latencyMs > 60000)
        return fail("--latency takes milliseconds, 0..60000", 2);
    } else if (args[i] == "--faults" && i + 1 < args.size()) {
      const juce::StringArray parts = juce::StringArray::fromTokens(juce::String(args[++i]), ",", "");
      if (parts.size() != 3) return fail("--faults takes DROP,REFUSE,CORRUPT (every Nth answer; 0 = off)", 2);
      for (int k = 0; k < 3; ++k)
        if (!parseNumber(parts[k].toStdString(), faults[k]) || faults[k] < 0 || faults[k] > 1000000)
          return fail("--faults takes DROP,REFUSE,CORRUPT (every Nth answer; 0 = off)", 2);
    } else if (args[i] == "--timeout" && i + 1 < args.size()) {
      if (!parseNumber(args[++i], timeoutSeconds) || timeoutSeconds <= 0) return fail("--timeout takes a positive number", 2);
    } else {
      positional.push_back(args[i]);
    }
  }
  long address = 0, command = 0;
  std::vector<uint8_t> payload;
  if (positional.size() < 2 || positional.size() > 3 || (port.empty() && !simulate)) return fail(usage, 2);
  if (!parseNumber(positional[0], address) || address < 0 || address > 255) return fail("ADDRESS must be 0..255", 2);
  if (!parseNumber(positional[1], command) || command < 0 || command > 255) return fail("COMMAND must be 0..255", 2);
  if (positional.size() == 3 && !parseHex(positional[2], payload)) return fail("HEXBYTES must be pairs of hex digits", 2);
  if (payload.size() > 4843) return fail("a command carries at most 4843 payload bytes", 2);

  if (CliHost::bind() != 0) return fail("cannot bind the host table");
  void* sim = nullptr;
  if (simulate) {
    sim = simulatorCreate(kSimulatorName);
    port = kSimulatorName;
    const uint8_t demo[] = {0x01, 0x02, 0x03, 0x04};
    for (int a = 0; a < 256; ++a) simulatorSetRegister(sim, a, demo, 4);  // reads answer 01 02 03 04
    simulatorSetLatency(sim, static_cast<int32_t>(latencyMs));
    simulatorSetFaults(sim, static_cast<int32_t>(faults[0]), static_cast<int32_t>(faults[1]), static_cast<int32_t>(faults[2]));
  }
  g_indices.clear();
  scanInDevice(port.c_str(), &collect);
  const auto in = g_indices;
  scanOutDevice(port.c_str(), &collect);
  const auto out = g_indices;
  if (in.empty() || out.empty()) {
    if (sim) simulatorDestroy(sim);
    return fail("no input/output port pair whose name contains '" + port + "' (see 'tonelink ports')");
  }
  RKDevice* device = connectDevice(in[0], out[0], port.c_str(), 1, 2, 3);
  registerSendPort(device, 1);
  const int32_t id = sendMidiMessage(device, static_cast<int32_t>(address), payload.data(),
                                     static_cast<int32_t>(payload.size()), static_cast<int32_t>(command));
  auto finished = [&]() -> std::optional<HostMessage> {
    for (auto& m : CliHost::messages())
      if (m.values.size() == 6 && m.values[0] == 3 && m.values[4] == id) return m;
    return std::nullopt;
  };
  const bool ended = driveUntil(device, [&] { return finished().has_value(); }, std::chrono::seconds(timeoutSeconds));
  int rc = 0;
  for (auto& m : CliHost::messages()) {
    if (m.values.size() == 7 && m.values[0] == 1) {
      auto* bytes = reinterpret_cast<uint8_t*>(static_cast<intptr_t>(m.values[4]));
      say("answer from address 0x%02X, command 0x%02X, %lld bytes: %s\n", static_cast<unsigned>(m.values[3]),
                  static_cast<unsigned>(m.values[6]), static_cast<long long>(m.values[5]), hex(bytes, m.values[5]).c_str());
      std::free(bytes);
    }
  }
  if (!ended) {
    say("no result within %ld s\n", timeoutSeconds);
    rc = 1;
  } else {
    const bool ok = finished()->values[5] == 2;
    if (!ok)
      fail("message " + std::to_string(id) + " failed (no answer after resends)");
    else if (verbose())
      say("message %d: done\n", id);
    rc = ok ? 0 : 1;
  }
  disConnectDevice(device);
  if (sim) simulatorDestroy(sim);
  return rc;
}

}  // namespace tonelink::cli
