// tonelink ports / send: the device link from the command line, against the
// system's MIDI ports or a simulated device (--simulate).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "cli/CliCommands.h"
#include "cli/CliHost.h"
#include "cli/CliTicks.h"
#include "device/RKPorts.h"
#include "tonelink.h"

namespace tonelink::cli {
namespace {

// Lists the MIDI ports, and sends one command to a device and prints what comes back. The
// callbacks registered in addDevice run listAllPorts or sendCommand on options that CLI11 has
// already filled and checked. Both scan ports through a C callback that leaves its result in a
// file-level list, which they copy before the next scan. Sending then connects the first matching
// input and output, queues the message and drives the device until a result with that message's id
// turns up among the host messages or time runs out. A simulated device has to be created before
// the scans and outlive their use.
constexpr const char* kSimulatorName = "tonelink simulator";

// File-level because the scan callback takes just a pointer and a count, with no context argument
// to carry a destination.
std::vector<int32_t> g_indices;
extern "C" void collect(const int32_t* indices, int32_t count) { g_indices.assign(indices, indices + count); }

// A name's position in its vector is the port index that the scans report.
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

// DROP,REFUSE,CORRUPT: every Nth answer, 0 = off.
bool parseFaults(const std::string& text, long (&faults)[3]) {
  const juce::StringArray parts = juce::StringArray::fromTokens(juce::String(text), ",", "");
  if (parts.size() != 3) return false;
  for (int k = 0; k < 3; ++k) {
    const std::string part = parts[k].toStdString();
    char* end = nullptr;
    // Base 0 also accepts hex and octal, so "0x10" is 16 and "010" is 8. An overflowing number
    // saturates at LONG_MAX and fails the range test below.
    faults[k] = std::strtol(part.c_str(), &end, 0);
    // The empty test is needed because strtol on "" returns 0 with end at the terminator, which
    // would pass as a valid zero.
    if (part.empty() || *end != '\0' || faults[k] < 0 || faults[k] > 1000000) return false;
  }
  return true;
}

// Separators are dropped before pairing, so "01 02:03" and "0 10203" both give the bytes 01 02 03.
// Empty text succeeds with no bytes. Bytes are appended to out, and a failure midway leaves the
// earlier ones there.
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
  // Room for the longest piece: a space, two digits and the terminator.
  char b[4];
  for (int64_t i = 0; i < count; ++i) {
    std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", bytes[i]);
    s += b;
  }
  return s;
}

int listAllPorts(bool simulate) {
  // Created ahead of the scans so that its ports appear in them, and kept until the names have
  // been read.
  void* sim = simulate ? simulatorCreate(kSimulatorName) : nullptr;
  g_indices.clear();
  scanInDevice("", &collect);
  // A copy, since the output scan's callback overwrites the shared list.
  const auto inputs = g_indices;
  scanOutDevice("", &collect);
  const auto outputs = g_indices;
  const PortLists names = listPorts();
  say("inputs (%zu):\n", inputs.size());
  // An index past the end of the name list prints "?" instead of reading out of bounds. A negative
  // one does too, as the cast turns it into a huge value.
  for (int32_t i : inputs) say("  %d  %s\n", i, static_cast<std::size_t>(i) < names.inputs.size() ? names.inputs[static_cast<std::size_t>(i)].c_str() : "?");
  say("outputs (%zu):\n", outputs.size());
  for (int32_t i : outputs) say("  %d  %s\n", i, static_cast<std::size_t>(i) < names.outputs.size() ? names.outputs[static_cast<std::size_t>(i)].c_str() : "?");
  if (inputs.empty() && outputs.empty()) say("no MIDI ports (try --simulate)\n");
  if (sim != nullptr) simulatorDestroy(sim);
  return 0;
}

// The defaults stand for options left out; "0,0,0" parses as every fault off. Latency and faults
// take effect just with simulate.
struct SendOptions {
  std::string port;
  bool simulate = false;
  long timeoutSeconds = 10, latencyMs = 0;
  std::string faults = "0,0,0";
  long address = 0, command = 0;
  std::string hexBytes;
  bool verify = false;
};

int sendCommand(const SendOptions& o) {
  std::string port = o.port;
  long faults[3] = {0, 0, 0};
  std::vector<uint8_t> payload;
  // The result can be ignored: the default is valid, and the option's check ran this same parser
  // on anything the user typed.
  parseFaults(o.faults, faults);  // checked while parsing
  parseHex(o.hexBytes, payload);
  if (CliHost::bind() != 0) return fail("cannot bind the host table");
  void* sim = nullptr;
  if (o.simulate) {
    sim = simulatorCreate(kSimulatorName);
    // The simulator's own name becomes the search text, so the scans below look for its ports.
    port = kSimulatorName;
    const uint8_t demo[] = {0x01, 0x02, 0x03, 0x04};
    for (int a = 0; a < 256; ++a) simulatorSetRegister(sim, a, demo, 4);  // reads answer 01 02 03 04
    simulatorSetLatency(sim, static_cast<int32_t>(o.latencyMs));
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
  if (o.verify) setDeviceVerifyWrites(device, 1);
  const int32_t id = sendMidiMessage(device, static_cast<int32_t>(o.address), payload.data(),
                                     static_cast<int32_t>(payload.size()), static_cast<int32_t>(o.command));
  // Finds this message's result: six values, the first 3 and the fifth the id that sendMidiMessage
  // returned. Matching the id keeps another message's result from ending the wait.
  auto finished = [&]() -> std::optional<HostMessage> {
    for (auto& m : CliHost::messages())
      if (m.values.size() == 6 && m.values[0] == 3 && m.values[4] == id) return m;
    return std::nullopt;
  };
  // The predicate searches the collected messages again each time it is called; ended is false
  // when the timeout comes first.
  const bool ended = driveUntil(device, [&] { return finished().has_value(); }, std::chrono::seconds(o.timeoutSeconds));
  int rc = 0;
  // Runs before the outcome is examined, so answers that did arrive are printed even after a
  // timeout or a failure.
  for (auto& m : CliHost::messages()) {
    if (m.values.size() == 7 && m.values[0] == 1) {
      // The fifth value carries a heap pointer as an integer and the sixth its byte count. This
      // loop owns the buffer and frees it after printing, so a second pass over the same messages
      // must not touch it.
      auto* bytes = reinterpret_cast<uint8_t*>(static_cast<intptr_t>(m.values[4]));
      say("answer from address 0x%02X, command 0x%02X, %lld bytes: %s\n", static_cast<unsigned>(m.values[3]),
                  static_cast<unsigned>(m.values[6]), static_cast<long long>(m.values[5]), hex(bytes, m.values[5]).c_str());
      std::free(bytes);
    }
  }
  if (!ended) {
    say("no result within %ld s\n", o.timeoutSeconds);
    rc = 1;
  } else {
    // Status 2 is success and any other value a failure. The dereference relies on ended, meaning
    // that finished() has already found the message.
    const bool ok = finished()->values[5] == 2;
    if (!ok)
      fail("message " + std::to_string(id) +
           (o.verify ? " failed (no answer after resends, answers out of step, or the read-back differed)"
                     : " failed (no answer after resends, or answers out of step)"));
    else if (verbose())
      say("message %d: done\n", id);
    rc = ok ? 0 : 1;
  }
  // The device goes first, while the simulated ports it is connected to still exist.
  disConnectDevice(device);
  if (sim) simulatorDestroy(sim);
  return rc;
}

}  // namespace

// CLI11 keeps references to the option variables and fills them during parsing, after this
// function has returned. The shared pointers captured by the callbacks keep those variables alive
// until then.
void addDevice(CLI::App& app) {
  auto simulatePorts = std::make_shared<bool>(false);
  addCommand(app, "ports", "list MIDI input and output ports with their indexes",
             [simulatePorts] { return listAllPorts(*simulatePorts); })
      ->add_flag("--simulate", *simulatePorts, "also list a simulated device's ports");

  auto o = std::make_shared<SendOptions>();
  CLI::App* command = addCommand(app, "send", "send one command to a device and print its answer", [o] { return sendCommand(*o); });
  CLI::Option_group* target = command->add_option_group("device", "the device to talk to");
  target->set_help_flag();  // the group inherited one; the command's own serves
  target->add_option("--port", o->port, "the first input/output port pair whose name contains NAME")->option_text("NAME");
  CLI::Option* simulate = target->add_flag("--simulate", o->simulate, "a simulated device whose every register holds 01 02 03 04");
  // Exactly one of --port and --simulate: giving neither or both is a parse error.
  target->require_option(1);
  command->add_option("--latency", o->latencyMs, "the simulated device answers this many milliseconds late")
      ->option_text("MS")
      ->check(CLI::Range(0L, 60000L))
      ->needs(simulate);
  command->add_option("--faults", o->faults, "the simulated device drops, refuses, corrupts every Nth answer (0: never)")
      ->option_text("DROP,REFUSE,CORRUPT")
      ->check([](const std::string& text) {
        // The parsed values are thrown away here; sendCommand parses the text again. For CLI11 an
        // empty string means accepted, and other text is the error shown.
        long faults[3];
        return parseFaults(text, faults) ? std::string() : "three counts 0..1000000, as 5,0,0: " + text;
      })
      ->needs(simulate);
  command->add_flag("--verify", o->verify,
                    "read a write (command 0x11) back after its last acknowledgement: done only when the device "
                    "holds exactly the bytes sent");
  command->add_option("--timeout", o->timeoutSeconds, "give up after this many seconds without a result (default 10)")
      ->option_text("SECONDS")
      ->check(CLI::PositiveNumber);
  command->add_option("ADDRESS", o->address, "the register address, 0..255 (0x.. for hex)")->required()->check(CLI::Range(0L, 255L));
  command->add_option("COMMAND", o->command, "the command code, 0..255")->required()->check(CLI::Range(0L, 255L));
  command->add_option("HEXBYTES", o->hexBytes, "the payload: pairs of hex digits (spaces, ':' and ',' between them allowed)")
      ->check([](const std::string& text) {
        std::vector<uint8_t> payload;
        if (!parseHex(text, payload)) return "not pairs of hex digits: " + text;
        // The limit counts decoded bytes, not characters: 4843 pairs pass and 4844 are refused.
        return payload.size() > 4843 ? std::string("a command carries at most 4843 payload bytes") : std::string();
      });
}

}  // namespace tonelink::cli
