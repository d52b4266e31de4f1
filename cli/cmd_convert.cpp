// tonelink convert: a model file to the device's clone record, with an
// optional fidelity report.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "cli/CliCommands.h"
#include "cli/ConvertReport.h"
#include "clone/RKFidelity.h"
#include "clone/RKNamConvert.h"
#include "clone/RKTestSignal.h"

namespace tonelink::cli {
namespace {

namespace fs = std::filesystem;

juce::String juceText(const std::string& utf8) { return juce::String::fromUTF8(utf8.c_str()); }

// The stimulus and the response live only as long as the command.
struct ScratchFolder {
  juce::File dir = juce::File::getSpecialLocation(juce::File::tempDirectory)
                       .getNonexistentChildFile("tonelink-convert", "", false);
  ScratchFolder() { dir.createDirectory(); }
  ~ScratchFolder() { dir.deleteRecursively(); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};

// One line on stderr, redrawn only when the percentage changes.
class RenderProgress {
 public:
  void operator()(int k, int n) {
    if (finished_) return;
    const int percent = n > 0 ? std::min(100, (k + 1) * 100 / n) : 100;
    if (percent != shown_) {
      shown_ = percent;
      const std::size_t filled = static_cast<std::size_t>(percent / 5);
      std::fprintf(stderr, "\rrendering [%s%s] %3d%%", std::string(filled, '#').c_str(),
                   std::string(20 - filled, '.').c_str(), percent);
      std::fflush(stderr);
    }
    if (percent == 100) finish(true);
  }
  // The fit follows the last block at once.
  void finish(bool fitting) {
    if (finished_) return;
    finished_ = true;
    std::fprintf(stderr, "%s%s", shown_ >= 0 ? "\n" : "", fitting ? "fitting...\n" : "");
    std::fflush(stderr);
  }

 private:
  int shown_ = -1;
  bool finished_ = false;
};

std::string fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

std::string general(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4g", v);
  return text;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int runConvert(const Args& args) {
  const char* usage = "usage: tonelink convert MODEL.nam [-o OUT.clo] [--signal TEST.wav] [--fit matched|exact] [--report DIR]";
  const auto started = std::chrono::steady_clock::now();
  std::string model, out, signal, report;
  clone::FitMode mode = clone::FitMode::Matched;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if ((a == "-o" || a == "--output") && hasValue) out = args[++i];
    else if (a == "--signal" && hasValue) signal = args[++i];
    else if (a == "--report" && hasValue) report = args[++i];
    else if (a == "--fit" && hasValue && (args[i + 1] == "matched" || args[i + 1] == "exact"))
      mode = args[++i] == "matched" ? clone::FitMode::Matched : clone::FitMode::DeviceExact;
    else if (!a.empty() && a[0] != '-' && model.empty()) model = a;
    else return fail(usage, 2);
  }
  if (model.empty()) return fail(usage, 2);
  model = absoluteUtf8(model);
  std::error_code ec;
  if (!fs::is_regular_file(fs::u8path(model), ec)) return fail("'" + model + "' is not a file");
  if (out.empty()) {
    const auto s = fs::u8path(model).replace_extension(".clo").u8string();
    out = std::string(s.begin(), s.end());
  }
  out = absoluteUtf8(out);

  ScratchFolder scratch;
  if (signal.empty()) {
    const juce::File generated = scratch.dir.getChildFile("testsignal.wav");
    if (!clone::writeTestSignal(generated)) return fail("cannot write the test signal into " + scratch.dir.getFullPathName().toStdString());
    signal = generated.getFullPathName().toStdString();
  } else {
    signal = absoluteUtf8(signal);
    if (!fs::is_regular_file(fs::u8path(signal), ec)) return fail("'" + signal + "' is not a file");
  }
  const juce::String response = scratch.dir.getChildFile("response.wav").getFullPathName();

  RenderProgress progress;
  clone::Conversion job;
  try {
    job = clone::convertModel(juceText(signal), response, model, [&](int k, int n) { progress(k, n); }, nullptr, mode);
  } catch (const std::exception& e) {
    progress.finish(false);
    return fail("cannot convert '" + model + "': " + e.what());
  }
  progress.finish(true);
  if (job.record == nullptr)
    return fail("conversion failed: " + (job.failure.isNotEmpty() ? job.failure.toStdString() : std::string("no record")));
  std::string error;
  if (!writeFile(out, reinterpret_cast<const char*>(job.record->data()), job.record->size(), error)) return fail(error);

  const RKKPA& kpa = *job.analysis;
  const bool matched = mode == clone::FitMode::Matched && kpa.matched.delivered;
  std::optional<clone::Fidelity> fidelity;
  SpectraComparison spectra;
  double fidelitySeconds = 0.0, recordEsr = 0.0;
  if (!report.empty()) {
    const auto measureStarted = std::chrono::steady_clock::now();
    std::fprintf(stderr, "measuring on held-out material...\n");
    const auto held = clone::makeHeldOutSignal();
    fidelity = clone::measureFidelity(*job.analysis, model, held);
    spectra = compareSpectra(*fidelity);
    // The delivered record itself, as the device plays it.
    const int lag = matched ? kpa.matched.matchedLag44
                            : static_cast<int>(std::lround(kpa.responseDelay * 44100.0 / job.rate));
    recordEsr = clone::recordEsr(*job.record, held, clone::renderResponseAt44100(model, held, static_cast<float>(job.rate)), lag);
    fidelitySeconds = secondsSince(measureStarted);
  }

  std::vector<std::string> lines = {
      "model: " + model,
      "analysis rate: " + std::to_string(job.rate) + " Hz",
      "response delay: " + std::to_string(kpa.responseDelay) + " samples",
      "waveshaper: ceiling +" + general(kpa.shaper[0]) + " / -" + general(kpa.shaper[1]) + ", rate +" +
          general(kpa.shaper[2]) + " / -" + general(kpa.shaper[3]),
      "fit error: " + general(kpa.fitError),
  };
  if (mode == clone::FitMode::Matched) {
    const auto& m = kpa.matched;
    lines.push_back(std::string("fit: matched, ") +
                    (matched ? "delivered" : "no better than the device-exact fit, whose record is delivered") +
                    " (held-out strings ESR " + general(m.exactRecordEsr) + " device-exact, " + general(m.matchedRecordEsr) +
                    " matched; " + std::to_string(m.iterations) + " steps)");
  } else {
    lines.push_back("fit: device-exact");
  }
  if (fidelity) {
    lines.push_back("held-out ESR: " + general(fidelity->esr) + " (" + fixed(10.0 * std::log10(fidelity->esr), 1) +
                    " dB; the device-exact fit at the analysis rate)");
    lines.push_back("held-out ESR through the record: " + general(recordEsr) + " (" + fixed(10.0 * std::log10(recordEsr), 1) +
                    " dB; the delivered record at 44100 Hz)");
    lines.push_back("held-out spectral difference: " + fixed(spectra.meanDifferenceDb, 1) +
                    " dB (mean |clone - model|, 1/6 octave, 80 Hz - 10 kHz)");
  }
  lines.push_back("render time: " + fixed(job.renderSeconds, 1) + " s");
  lines.push_back("fit time: " + fixed(job.fitSeconds, 1) + " s");
  if (fidelity) lines.push_back("fidelity time: " + fixed(fidelitySeconds, 1) + " s");
  lines.push_back("total time: " + fixed(secondsSince(started), 1) + " s");
  lines.push_back("record: " + out);

  std::string drawn;
  if (fidelity) {
    report = absoluteUtf8(report);
    if (!writeReportData(report, {&kpa, &spectra, lines}, error)) return fail(error);
    std::string message;
    if (drawReport(report, message))
      drawn = " (level_curve.png, equalisers.png, spectra.png)";
    else
      std::fprintf(stderr, "tonelink: no plots drawn: %s\n", message.c_str());
    lines.push_back("report: " + report + drawn);
  }
  for (const auto& line : lines) say("%s\n", line.c_str());
  return 0;
}

}  // namespace tonelink::cli
