// tonelink fit: a clone record from a recording of the stimulus through a real
// amp or pedal (or another program's render), with an optional report.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "audiofile/RKSampleRate.h"
#include "cli/CliCommands.h"
#include "cli/ConvertReport.h"
#include "cli/MatchProgress.h"
#include "cli/ScratchFolder.h"
#include "clone/RKCapture.h"
#include "clone/RKTestSignal.h"

namespace tonelink::cli {
namespace {

namespace fs = std::filesystem;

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

// The stimulus and the recording over the plucked strings no fit is made on
// (the matched fit fits the first 8 s of them and only picks its stopping
// step on the rest), at 44100 Hz as the records play: the response runs on
// past the stimulus by the fit's delay and has its mean removed, as the fit
// cleans it.
struct Strings44 {
  std::vector<float> stimulus, response;
  static constexpr double kFrom = clone::TestSignalLayout::kGuitarStart + 8.0, kTo = clone::TestSignalLayout::kGuitarEnd;
};

Strings44 unfittedStrings(const RKKPA& kpa) {
  const float F = kpa.sampleRate;
  const int from = static_cast<int>(Strings44::kFrom * F), n = static_cast<int>((Strings44::kTo - Strings44::kFrom) * F);
  auto at44100 = [&](const std::vector<float>& x, int length) {
    length = std::max(0, std::min(length, static_cast<int>(x.size()) - from));
    auto buffer = std::make_unique<juce::AudioBuffer<float>>(1, length);
    std::copy_n(x.begin() + from, length, buffer->getWritePointer(0));
    const auto out = convertSampleRate(std::move(buffer), F, 44100.0f);
    return std::vector<float>(out->getReadPointer(0), out->getReadPointer(0) + out->getNumSamples());
  };
  Strings44 s{at44100(kpa.inputSignal, n), at44100(kpa.outputSignal, n + std::max(0, kpa.responseDelay) + static_cast<int>(0.01 * F))};
  double mean = 0.0;
  for (float v : s.response) mean += v;
  mean /= std::max<std::size_t>(1, s.response.size());
  for (float& v : s.response) v = static_cast<float>(v - mean);
  return s;
}

struct FitOptions {
  std::string stimulus, response, out, report, fit = "matched";
  int maxSteps = 0;  // 0: the matched fit's own limit
};

int fitRecording(const FitOptions& o) {
  const auto started = std::chrono::steady_clock::now();
  const clone::FitMode mode = o.fit == "exact" ? clone::FitMode::DeviceExact : clone::FitMode::Matched;
  if (o.maxSteps > 0) clone::setMatchedStepLimit(o.maxSteps);
  const std::string stimulus = absoluteUtf8(o.stimulus), response = absoluteUtf8(o.response);
  std::string out = o.out, report = o.report;
  if (out.empty()) {
    const auto s = fs::u8path(response).replace_extension(".clo").u8string();
    out = std::string(s.begin(), s.end());
  }
  out = absoluteUtf8(out);

  // The stimulus and the recording at the fit's rate live only as long as the command.
  const ScratchFolder work("tonelink-fit");
  const juce::File& scratch = work.dir;
  std::fprintf(stderr, "checking the recording and fitting...\n");
  MatchProgress matchProgress;
  auto capture = clone::fitCapture(juce::String::fromUTF8(stimulus.c_str()), juce::String::fromUTF8(response.c_str()), scratch,
                                   {}, nullptr, mode, [&](int step, int steps, double esr) { matchProgress(step, steps, esr); });
  matchProgress.finish();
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
      "lag: " + fixedText(1000.0 * c.lag / c.rate, 2) + " ms (" + std::to_string(c.lag) + " samples), trimmed",
      "polarity: " + std::string(c.correlation < 0 ? "inverted" : "kept") + " (onset correlation " + fixedText(c.correlation, 2) + ")",
      "clipped samples: " + fixedText(100.0 * c.clipped, 2) + " %",
      "response delay: " + std::to_string(kpa.responseDelay) + " samples",
      "waveshaper: ceiling +" + fixedText(kpa.shaper[0], 4) + " / -" + fixedText(kpa.shaper[1], 4) + ", rate +" + fixedText(kpa.shaper[2], 1) +
          " / -" + fixedText(kpa.shaper[3], 1),
      "fit error: " + fixedText(kpa.fitError, 5),
      mode == clone::FitMode::DeviceExact
          ? std::string("fit: device-exact")
          : std::string("fit: matched, ") +
                (kpa.matched.delivered ? "delivered" : "no better than the device-exact fit, whose record is delivered") +
                " (held-out strings ESR " + fixedText(kpa.matched.exactRecordEsr, 4) + " device-exact, " +
                fixedText(kpa.matched.matchedRecordEsr, 4) + " matched)",
      "ESR on the recording's plucked strings: " + fixedText(fidelity.esr, 3) + " (" + fixedText(10.0 * std::log10(fidelity.esr + 1e-30), 1) +
          " dB; the device-exact fit at the recording's rate)",
  };
  // Each fit's record as the device plays it against the recording.
  const Strings44 strings = unfittedStrings(kpa);
  const clone::CloneRecord& exactRecord =
      capture.job.exactRecord != nullptr ? *capture.job.exactRecord : *capture.job.record;
  const clone::RecordFigures exactFigures = clone::measureRecord(
      exactRecord, strings.stimulus, strings.response, static_cast<int>(std::lround(kpa.responseDelay * 44100.0 / kpa.sampleRate)));
  std::optional<clone::RecordFigures> matchedFigures;
  if (kpa.matched.record)
    matchedFigures = clone::measureRecord(*kpa.matched.record, strings.stimulus, strings.response, kpa.matched.matchedLag44);
  std::vector<FitFigures> fits{{"device-exact", &exactFigures}};
  if (mode == clone::FitMode::Matched)
    fits.push_back({kpa.matched.delivered ? "matched" : "matched (not used)", matchedFigures ? &*matchedFigures : nullptr});
  for (auto& l : figureTable("the recording's plucked strings from " + fixedText(Strings44::kFrom, 0) + " s to " + fixedText(Strings44::kTo, 0) +
                                 " s (not fitted) through the records at 44100 Hz:",
                             fits))
    lines.push_back(std::move(l));
  lines.push_back("total time: " + fixedText(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1) + " s");
  lines.push_back("record: " + out);
  if (!report.empty()) {
    report = absoluteUtf8(report);
    const SpectraComparison spectra = compareSpectra(fidelity);
    std::vector<FitFigures> plotted{{"device-exact", &exactFigures}};
    if (matchedFigures) plotted.push_back({"matched", &*matchedFigures});
    if (!writeReportData(report, {&kpa, &spectra, lines, plotted}, error)) return fail(error);
    std::string message, drawn;
    if (drawReport(report, message))
      drawn = " (level_curve.png, equalisers.png, spectra.png, clones.png)";
    else
      std::fprintf(stderr, "tonelink: no plots drawn: %s\n", message.c_str());
    lines.push_back("report: " + report + drawn);
  }
  for (const auto& line : lines) say("%s\n", line.c_str());
  return 0;
}

}  // namespace

void addFit(CLI::App& app) {
  auto o = std::make_shared<FitOptions>();
  CLI::App* command = addCommand(
      app, "fit",
      "fit the device's amp chain to a recording of the stimulus (a re-amped amp or pedal, or another program's render)",
      [o] { return fitRecording(*o); });
  command->add_option("STIMULUS.wav", o->stimulus, "the stimulus as played ('tonelink testsignal')")
      ->required()
      ->check(CLI::ExistingFile);
  command->add_option("RESPONSE.wav", o->response, "the recording of the stimulus through the amp or pedal")
      ->required()
      ->check(CLI::ExistingFile);
  command->add_option("-o,--output", o->out, "the record (default: RESPONSE with .clo)")->option_text("OUT.clo");
  command->add_option("--fit", o->fit, "the device's own fit, or the matched one that starts from it")
      ->capture_default_str()
      ->check(CLI::IsMember({"matched", "exact"}));
  command->add_option("--report", o->report, "also write a report into DIR")->option_text("DIR");
  command->add_option("--max-steps", o->maxSteps, "cap the matched fit's steps")->option_text("N")->check(CLI::Range(1, 999));
}

}  // namespace tonelink::cli
