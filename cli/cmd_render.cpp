// tonelink render: plays a WAV file through a model file at the model's rate.
#include <cstdio>
#include <filesystem>

#include "cli/CliCommands.h"
#include "clone/RKNamRender.h"

namespace tonelink::cli {

int runRender(const Args& args) {
  if (args.size() != 3) return fail("usage: tonelink render MODEL.nam IN.wav OUT.wav", 2);
  const std::string model = absoluteUtf8(args[0]), in = absoluteUtf8(args[1]), out = absoluteUtf8(args[2]);
  int shown = -1;
  const int rate = getNamOutput(
      model, juce::String::fromUTF8(in.c_str()), juce::String::fromUTF8(out.c_str()),
      [&](int k, int n) {
        const int percent = n > 0 ? (k + 1) * 100 / n : 100;
        if (percent == shown) return;
        shown = percent;
        std::fprintf(stderr, "\r[%-40s] %3d%%", std::string(static_cast<std::size_t>(percent * 40 / 100), '#').c_str(), percent);
      },
      nullptr);
  std::fprintf(stderr, "\n");
  if (!std::filesystem::exists(std::filesystem::u8path(out))) return fail("could not write '" + args[2] + "'");
  say("rendered at %d Hz into %s\n", rate, args[2].c_str());
  return 0;
}

}  // namespace tonelink::cli
