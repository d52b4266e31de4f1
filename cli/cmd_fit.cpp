// tonelink fit: a clone record from a recording of the stimulus through a real
// amp or pedal (or another program's render), with an optional report.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "cli/CliCommands.h"
#include "cli/ConvertReport.h"
#include "clone/RKCapture.h"
#include "clone/RKTestSignal.h"

namespace tonelink::cli {
namespace {

namespace fs = std::filesystem;

std::string fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// The plucked strings of the recording against the fitted chain on the same
// stimulus: the figure a player hears, on material the recording holds.
clone::Fidelity onTheRecording(RKKPA& kpa) {
  using L = clone::TestSignalLayout;
  const float F = kpa.sampleRate;
  const int from = static_cast<int>(L::kGuitarStart * F), n = static_cast<int>((L::kGuitarEnd - L::kGuitarStart) * F);
  clone::Fidelity f;
  f.rate = static_cast<int>(std::lround(F));
  f.clone.assign(kpa.inputSignal.begin() + from, kpa.inputSignal.begin() + from + n);
  kpa.runModel(f.clone.data(), n, true, true);
  const int d = std::max(0, kpa.responseDelay);
  f.model.assign(kpa.outputSignal.begin() + from + d, kpa.outputSignal.begin() + from + d + n);
  double mean = 0.0;
  for (float v : f.model) mean += v;
  mean /= n;
  for (float& v : f.model) v = static_cast<float>(v - mean);
  const int skip = static_cast<int>(clone::kFidelityLeadIn * F);
  double e = 0.0, m = 0.0;
  for (int i = skip; i < n; ++i) {
    const double diff = static_cast<double>(f.model[static_cast<std::size_t>(i)]) - f.clone[static_cast<std::size_t>(i)];
    e += diff * diff;
    m += static_cast<double>(f.model[static_cast<std::size_t>(i)]) * f.model[static_cast<std::size_t>(i)];
  }
  f.esr = m > 0.0 ? e / m : 0.0;
  return f;
}

}  // namespace

int runFit(const Args& args) {
  const char* usage = "usage: tonelink fit STIMULUS.wav RESPONSE.wav [-o OUT.clo] [--fit matched|exact] [--report DIR]";
  const auto started = std::chrono::steady_clock::now();
  std::string stimulus, response, out, report;
  clone::FitMode mode = clone::FitMode::Matched;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if ((a == "-o" || a == "--output") && hasValue) out = args[++i];
    else if (a == "--report" && hasValue) report = args[++i];
    else if (a == "--fit" && hasValue && (args[i + 1] == "matched" || args[i + 1] == "exact"))
      mode = args[++i] == "matched" ? clone::FitMode::Matched : clone::FitMode::DeviceExact;
    else if (!a.empty() && a[0] != '-' && stimulus.empty()) stimulus = a;
    else if (!a.empty() && a[0] != '-' && response.empty()) response = a;
    else return fail(usage, 2);
  }
  if (response.empty()) return fail(usage, 2);
  stimulus = absoluteUtf8(stimulus);
  response = absoluteUtf8(response);
  std::error_code ec;
  for (const auto& f : {stimulus, response})
    if (!fs::is_regular_file(fs::u8path(f), ec)) return fail("'" + f + "' is not a file");
  if (out.empty()) {
    const auto s = fs::u8path(response).replace_extension(".clo").u8string();
    out = std::string(s.begin(), s.end());
  }
  out = absoluteUtf8(out);

  const juce::File scratch =
      juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("tonelink-fit", "", false);
  std::fprintf(stderr, "checking the recording and fitting...\n");
  auto capture = clone::fitCapture(juce::String::fromUTF8(stimulus.c_str()), juce::String::fromUTF8(response.c_str()), scratch,
                                   {}, nullptr, mode);
  struct Cleanup {
    juce::File dir;
    ~Cleanup() { dir.deleteRecursively(); }
  } cleanup{scratch};
  if (!capture.check.ok()) return fail("not a response to the stimulus: " + capture.check.problem.toStdString());
  if (capture.job.record == nullptr) return fail("fit failed: " + capture.job.failure.toStdString());
  std::string error;
  if (!writeFile(out, reinterpret_cast<const char*>(capture.job.record->data()), capture.job.record->size(), error))
    return fail(error);

  RKKPA& kpa = *capture.job.analysis;
  const auto& c = capture.check;
  const clone::Fidelity fidelity = onTheRecording(kpa);
  std::vector<std::string> lines = {
      "recording: " + response,
      "rate: " + std::to_string(capture.job.rate) + " Hz",
      "lag: " + fixed(1000.0 * c.lag / c.rate, 2) + " ms (" + std::to_string(c.lag) + " samples), trimmed",
      "polarity: " + std::string(c.correlation < 0 ? "inverted" : "kept") + " (onset correlation " + fixed(c.correlation, 2) + ")",
      "clipped samples: " + fixed(100.0 * c.clipped, 2) + " %",
      "response delay: " + std::to_string(kpa.responseDelay) + " samples",
      "waveshaper: ceiling +" + fixed(kpa.shaper[0], 4) + " / -" + fixed(kpa.shaper[1], 4) + ", rate +" + fixed(kpa.shaper[2], 1) +
          " / -" + fixed(kpa.shaper[3], 1),
      "fit error: " + fixed(kpa.fitError, 5),
      mode == clone::FitMode::DeviceExact
          ? std::string("fit: device-exact")
          : std::string("fit: matched, ") +
                (kpa.matched.delivered ? "delivered" : "no better than the device-exact fit, whose record is delivered") +
                " (held-out strings ESR " + fixed(kpa.matched.exactRecordEsr, 4) + " device-exact, " +
                fixed(kpa.matched.matchedRecordEsr, 4) + " matched)",
      "ESR on the recording's plucked strings: " + fixed(fidelity.esr, 3) + " (" + fixed(10.0 * std::log10(fidelity.esr + 1e-30), 1) +
          " dB; the device-exact fit at the recording's rate)",
      "total time: " + fixed(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1) + " s",
      "record: " + out,
  };
  if (!report.empty()) {
    report = absoluteUtf8(report);
    const SpectraComparison spectra = compareSpectra(fidelity);
    if (!writeReportData(report, {&kpa, &spectra, lines}, error)) return fail(error);
    std::string message, drawn;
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
