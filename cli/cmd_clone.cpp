// tonelink testsignal / demo-model: the conversion's stimulus and a small
// demonstration model, written to files.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "cli/CliCommands.h"
#include "clone/convert/RKDemoModel.h"
#include "clone/stimulus/RKFidelity.h"
#include "clone/stimulus/RKTestSignal.h"

namespace tonelink::cli {
namespace {

// Registers two commands that write a stimulus WAV or a demonstration model to a path from the
// command line. Parsing fills options held by a shared_ptr, and the command's callback then passes
// them to writeStimulus or writeDemo. Both turn a writer's false result into fail() with the
// reason it left, and return 0 otherwise.
juce::File fileArg(const std::string& path) { return juce::File(juce::String::fromUTF8(absoluteUtf8(path).c_str())); }

struct StimulusOptions {
  std::string path;
  bool heldOut = false;
};

int writeStimulus(const StimulusOptions& o) {
  juce::String reason;
  // This branch returns on its own, so one run writes either the phrase or the test signal to the
  // path.
  if (o.heldOut) {
    if (!clone::writeSignal44100(fileArg(o.path), clone::makeHeldOutSignal(), &reason)) return fail(reason.toStdString());
    say("wrote %s: the built-in held-out phrase, %.0f s mono at 44100 Hz\n", o.path.c_str(), clone::kHeldOutSeconds);
    return 0;
  }
  if (!clone::writeTestSignal(fileArg(o.path), &reason)) return fail(reason.toStdString());
  say("wrote %s: 71 s mono test signal at 44100 Hz\n", o.path.c_str());
  return 0;
}

int writeDemo(const std::string& path) {
  juce::String reason;
  if (!clone::writeDemoModel(fileArg(path), &reason)) return fail(reason.toStdString());
  say("wrote %s: a small demonstration WaveNet model (not a real amplifier)\n", path.c_str());
  return 0;
}

}  // namespace

void addStimulus(CLI::App& app) {
  // The options are bound by reference and filled after this function has returned, so they live
  // on the heap; the callback's copy of the pointer keeps them alive.
  auto signal = std::make_shared<StimulusOptions>();
  CLI::App* command = addCommand(app, "testsignal", "write the 71 s conversion stimulus (mono, 44100 Hz)",
                                 [signal] { return writeStimulus(*signal); });
  command->add_option("OUT.wav", signal->path, "the WAV file to write")->required();
  command->add_flag("--heldout", signal->heldOut,
                    "write the built-in held-out phrase instead (what the records are measured on)");
  auto model = std::make_shared<std::string>();
  addCommand(app, "demo-model", "write a small demonstration model file", [model] { return writeDemo(*model); })
      ->add_option("OUT.nam", *model, "the model file to write")
      ->required();
}

}  // namespace tonelink::cli
