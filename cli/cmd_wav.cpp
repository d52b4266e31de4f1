// tonelink wav normalize: a WAV file to mono 24-bit at a rate, in the cache folder.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "audiofile/RKNormalWav.h"
#include "cli/CliCommands.h"

namespace tonelink::cli {
namespace {

struct NormalizeOptions {
  std::string in;
  double rate = 44100.0;
};

int normalize(const NormalizeOptions& o) {
  const std::string path = absoluteUtf8(o.in);
  // What getAppNormalWav does at 44100 Hz, with the reason for a refusal.
  juce::String reason;
  const std::string result = getConvertNormalWav(path.c_str(), o.rate, &reason).toStdString();
  if (result.empty()) return fail(reason.toStdString());
  say("%s\n", result.c_str());
  return 0;
}

}  // namespace

void addWav(CLI::App& app) {
  CLI::App* wav = app.add_subcommand("wav", "convert a WAV file to mono 24-bit (44100 Hz) in the cache folder");
  wav->require_subcommand(1);
  auto o = std::make_shared<NormalizeOptions>();
  CLI::App* normalizeCommand = addCommand(*wav, "normalize",
                                          "convert IN to mono 24-bit at HZ in the cache folder and print the result's path",
                                          [o] { return normalize(*o); });
  normalizeCommand->add_option("IN", o->in, "the WAV file to convert")->required()->check(CLI::ExistingFile);
  normalizeCommand->add_option("--rate", o->rate, "the sample rate in Hz")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 1e6))
      ->check([](const std::string& text) {  // CLI::Range lets "nan" through
        return std::isnan(std::strtod(text.c_str(), nullptr)) ? "not a rate: " + text : std::string();
      });
}

}  // namespace tonelink::cli
