// tonelink testsignal / demo-model: the conversion's stimulus and a small
// demonstration model, written to files.
#include <cstdio>
#include <filesystem>

#include "cli/CliCommands.h"
#include "clone/RKDemoModel.h"
#include "clone/RKTestSignal.h"

namespace tonelink::cli {
namespace {
juce::File fileArg(const std::string& path) { return juce::File(juce::String::fromUTF8(absoluteUtf8(path).c_str())); }
}  // namespace

int runTestSignal(const Args& args) {
  if (args.size() != 1) return fail("usage: tonelink testsignal OUT.wav", 2);
  if (!clone::writeTestSignal(fileArg(args[0]))) return fail("cannot write '" + args[0] + "'");
  say("wrote %s: 71 s mono test signal at 44100 Hz\n", args[0].c_str());
  return 0;
}

int runDemoModel(const Args& args) {
  if (args.size() != 1) return fail("usage: tonelink demo-model OUT.nam", 2);
  if (!clone::writeDemoModel(fileArg(args[0]))) return fail("cannot write '" + args[0] + "'");
  say("wrote %s: a small demonstration WaveNet model (not a real amplifier)\n", args[0].c_str());
  return 0;
}

}  // namespace tonelink::cli
