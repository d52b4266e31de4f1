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
#include "cli/FitFlags.h"
#include "cli/MatchProgress.h"
#include "cli/ReportPage.h"
#include "cli/ScratchFolder.h"
#include "clone/convert/RKCapture.h"
#include "clone/stimulus/RKTestSignal.h"

namespace tonelink::cli {
namespace {

namespace fs = std::filesystem;

// Held-out material for the records: what went in and what the amp gave.
struct HeldOutPair {
  // Tells the reader which material the figures rest on; it appears in the summary and in the
  // report.
  std::string name;
  std::vector<float> stimulus, response;  ///< 44100 Hz, sample against sample
};

// Copies the samples into a one-channel buffer because the converter takes over a buffer of its
// own. At exactly 44100 Hz the conversion is skipped and the samples stay as they are. A negative
// n counts as 0 and gives an empty result.
std::vector<float> to44100(const float* x, int n, double rate) {
  n = std::max(0, n);
  auto buffer = std::make_unique<juce::AudioBuffer<float>>(1, n);
  std::copy_n(x, n, buffer->getWritePointer(0));
  if (rate != 44100.0) buffer = convertSampleRate(std::move(buffer), static_cast<float>(rate), 44100.0f);
  return std::vector<float>(buffer->getReadPointer(0), buffer->getReadPointer(0) + buffer->getNumSamples());
}

// Sums in double, since a float total would lose small samples over a long recording. {1, 2, 3}
// has the mean 2 and becomes {-1, 0, 1}. The divisor is at least 1, so an empty vector does not
// divide by zero.
void removeMean(std::vector<float>& x) {
  double mean = 0.0;
  for (float v : x) mean += v;
  mean /= static_cast<double>(std::max<std::size_t>(1, x.size()));
  for (float& v : x) v = static_cast<float>(v - mean);
}

// The recording's plucked strings that no fit reads (those after the matched
// fit's validation slice), at 44100 Hz as the records play; the response is
// read from the amp's own time (the trim margin taken off) with its mean
// removed, as the fit cleans it.
HeldOutPair unfittedStrings(const RKKPA& kpa) {
  using L = clone::TestSignalLayout;
  const float F = kpa.sampleRate;
  // The layout is in seconds, so both ends are scaled by the recording's own rate and cut down to
  // whole samples.
  const int from = static_cast<int>(L::kValidationEnd * F), n = static_cast<int>((L::kGuitarEnd - L::kValidationEnd) * F);
  // The response window starts later by the offset, so that sample 0 of both spans belongs to the
  // same moment.
  const int fromResponse = from + kpa.responseOffset;
  auto span = [&](const std::vector<float>& x, int at) {
    // Takes what is left when the signal ends before the window does: with 1000 samples left and n
    // at 5000, 1000 are used.
    return to44100(x.data() + at, std::min(n, static_cast<int>(x.size()) - at), F);
  };
  HeldOutPair p{"the recording's plucked strings from " + fixedText(L::kValidationEnd, 0) + " s to " + fixedText(L::kGuitarEnd, 0) + " s",
                span(kpa.inputSignal, from), span(kpa.outputSignal, fromResponse)};
  removeMean(p.response);
  return p;
}

// The player's own pair: a DI recording and the amp's recording of it through
// the same interface, so the lag measured on the stimulus' recording is taken off.
bool readHeldOutPair(const std::string& di, const std::string& amp, double lagSeconds, HeldOutPair& out, std::string& problem) {
  // The DI side is read and judged by readHeldOut(); the tests below cover the amp's side. On
  // failure problem holds the reason, and out may be partly filled.
  clone::HeldOutMaterial input;
  if (!clone::readHeldOut(di, input, problem)) return false;
  double rate = 0.0;
  const std::vector<float> response = clone::readFirstChannel(juce::File(juce::String::fromUTF8(amp.c_str())), rate);
  if (response.empty()) {
    problem = "the held-out response '" + amp + "' cannot be read as audio";
    return false;
  }
  // Written as a negated range so that a rate that is not a number is refused as well. The half
  // hertz at each end tolerates a rate that is not stored as a whole number.
  if (!(rate >= 44099.5 && rate <= 96000.5)) {
    problem = "the held-out response '" + amp + "' is at " + fixedText(rate, 0) + " Hz; 44100 to 96000 Hz are taken";
    return false;
  }
  // The lag is in seconds because this file may have another rate than the stimulus recording:
  // 0.005 s is 240 samples at 48000 Hz. A negative lag skips nothing, and one longer than the file
  // leaves an empty response.
  const int skip = std::clamp(static_cast<int>(std::lround(lagSeconds * rate)), 0, static_cast<int>(response.size()));
  out.name = input.name + " and " + fs::u8path(amp).filename().string();
  out.stimulus = std::move(input.signal);
  out.response = to44100(response.data() + skip, static_cast<int>(response.size()) - skip, rate);
  // Must come before the mean is removed: a single NaN would make the mean NaN, and through it
  // every sample.
  for (float v : out.response)
    if (!std::isfinite(v)) {
      problem = "the held-out response '" + amp + "' holds values that are not finite";
      return false;
    }
  // Cuts the response or pads it with silence to the stimulus' length, so the two can be compared
  // sample against sample. The mean is taken afterwards, over just the samples that are compared,
  // padding included.
  out.response.resize(out.stimulus.size(), 0.0f);
  removeMean(out.response);
  return true;
}

// An empty out means a name made from the response, and an empty report means that none is
// written.
struct FitOptions {
  std::string stimulus, response, out, report;
  std::vector<std::string> heldOut;  // DI.wav and the amp's recording of it
  FitFlags fit;
};

// The summary's first lines: the recording, its check, the fit and the held-out material.
std::vector<std::string> describeFit(const std::string& response, const clone::Capture& capture, clone::FitMode mode,
                                     const HeldOutPair& held) {
  // Needs a capture whose analysis is set; fitRecording() calls this only after the check has
  // passed and a record exists.
  const RKKPA& kpa = *capture.job.analysis;
  const auto& c = capture.check;
  // The lag is shown in both units: 441 samples at 44100 Hz read as 10.00 ms. The sign of the
  // correlation alone decides the polarity text, and clipped is a fraction, so 0.01 reads as 1.00
  // %.
  return {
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
                " (" + std::to_string(kpa.matched.iterations) + " steps; validation slice of the recording, as is: ESR " +
                fixedText(kpa.matched.exactRecordEsr, 4) + " device-exact, " + fixedText(kpa.matched.matchedRecordEsr, 4) + " matched)",
      "held-out material: " + held.name + ", " + fixedText(static_cast<double>(held.stimulus.size()) / 44100.0, 1) + " s",
  };
}

// Each fit's record as the device plays it against the amp's own answer.
struct FitFiguresPair {
  clone::RecordFigures exact;
  // Empty when the fit left no matched record, as with a device-exact fit that never made one.
  std::optional<clone::RecordFigures> matched;
  // Gives the matched figures only if that record was both delivered and measured; otherwise the
  // exact ones. The reference points into this object, and writeFitReport() relies on that to tell
  // which of the two was chosen.
  const clone::RecordFigures& delivered(const RKKPA& kpa) const {
    return kpa.matched.delivered && matched ? *matched : exact;
  }
};

// The report folder: data, fidelity.json, plots and the page.
bool writeFitReport(const std::string& report, const std::string& response, const clone::Capture& capture,
                    clone::FitMode mode, const HeldOutPair& held, const FitFiguresPair& figures,
                    const std::vector<std::string>& lines, std::string& error) {
  const RKKPA& kpa = *capture.job.analysis;
  const auto& c = capture.check;
  const clone::RecordFigures& delivered = figures.delivered(kpa);
  // Holds pointers into figures rather than copies, so figures must outlive the calls below. The
  // same goes for the page and its records.
  std::vector<FitFigures> plotted{{"device-exact", &figures.exact}};
  if (figures.matched) plotted.push_back({"matched", &*figures.matched});
  // The data files come first; if they fail, the page is not written and error holds the reason.
  if (!writeReportFiles(report, {&kpa, &delivered.spectra, lines, plotted}, held.name,
                        static_cast<double>(held.stimulus.size()) / 44100.0, error))
    return false;
  ReportPage page;
  // u8string() gives char8_t characters from C++20 on, which do not convert to std::string, so
  // they are copied through iterators.
  const auto name = fs::u8path(response).filename().u8string();
  page.title = std::string(name.begin(), name.end());
  page.facts = {{"rate", std::to_string(capture.job.rate) + " Hz"},
                {"lag", fixedText(1000.0 * c.lag / c.rate, 2) + " ms"},
                {"fit", mode == clone::FitMode::DeviceExact ? "device-exact" : kpa.matched.delivered ? "matched" : "matched (device-exact delivered)"},
                {"fit time", fixedText(capture.job.fitSeconds, 1) + " s"}};
  if (mode == clone::FitMode::Matched) page.facts.push_back({"matched steps", std::to_string(kpa.matched.iterations)});
  page.material = held.name;
  page.reference = "amp";
  page.dry = &held.stimulus;
  // The last value marks the delivered record. It compares addresses, not contents, so two records
  // with equal figures are still told apart.
  page.records.push_back({"device-exact", &figures.exact, &delivered == &figures.exact});
  if (figures.matched) page.records.push_back({"matched", &*figures.matched, &delivered == &*figures.matched});
  return writeReportPage(report, page, error);
}

// Fits, writes the record, measures it on the held-out material and then writes the report. The
// summary is collected in lines and printed at the very end, so a failure on the way shows only
// its own message.
int fitRecording(const FitOptions& o) {
  const auto started = std::chrono::steady_clock::now();
  const clone::FitMode mode = o.fit.mode();
  const std::string stimulus = absoluteUtf8(o.stimulus), response = absoluteUtf8(o.response);
  std::string out = o.out, report = o.report;
  // The default lands beside the recording: "take.wav" gives "take.clo" in the same folder.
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
  // The lambda refers to matchProgress instead of handing over a copy, so the finish() call below
  // acts on the object that received the steps.
  auto capture = clone::fitCapture(juce::String::fromUTF8(stimulus.c_str()), juce::String::fromUTF8(response.c_str()), scratch,
                                   {}, nullptr, o.fit.conversion(),
                                   [&](int step, int steps, double esr) { matchProgress(step, steps, esr); });
  matchProgress.finish();
  // Looked at before the record, so that a recording which does not fit the stimulus is reported
  // as that and not as a failed fit.
  if (!capture.check.ok()) return fail("not a response to the stimulus: " + capture.check.problem.toStdString());
  if (capture.job.record == nullptr) return fail("fit failed: " + capture.job.failure.toStdString());
  std::string error;
  // Saved before the held-out material is read, so a bad held-out pair or a failing report still
  // leaves the fitted record on disk.
  if (!clone::writeRecord(out, *capture.job.record, error)) return fail(error);

  const RKKPA& kpa = *capture.job.analysis;
  const auto& c = capture.check;
  HeldOutPair held;
  if (o.heldOut.empty()) {
    held = unfittedStrings(kpa);
  } else if (!readHeldOutPair(absoluteUtf8(o.heldOut[0]), absoluteUtf8(o.heldOut[1]), c.lag / c.rate, held, error)) {
    return fail(error);
  }
  std::vector<std::string> lines = describeFit(response, capture, mode, held);
  // Without a separate device-exact record in the job, the delivered record is the one measured as
  // exact.
  const clone::CloneRecord& exactRecord =
      capture.job.exactRecord != nullptr ? *capture.job.exactRecord : *capture.job.record;
  FitFiguresPair figures{clone::measureRecord(exactRecord, held.stimulus, held.response), std::nullopt};
  // Measured even when it was not delivered, so that the table can set both fits side by side.
  if (kpa.matched.record) figures.matched = clone::measureRecord(*kpa.matched.record, held.stimulus, held.response);
  std::vector<FitFigures> fits{{"device-exact", &figures.exact}};
  // A matched fit gets its row in any case: with figures when there is a record, otherwise with a
  // null pointer that figureTable() has to accept. An undelivered one is labelled as not used.
  if (mode == clone::FitMode::Matched)
    fits.push_back({kpa.matched.delivered ? "matched" : "matched (not used)", figures.matched ? &*figures.matched : nullptr});
  for (auto& l : figureTable("the records as the device plays them (44100 Hz) against the recording on the held-out material:", fits))
    lines.push_back(std::move(l));
  // Taken before the report is written, so the figure covers fitting and measuring but not the
  // report.
  lines.push_back("total time: " + fixedText(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1) + " s");
  lines.push_back("record: " + out);
  if (!report.empty()) {
    report = absoluteUtf8(report);
    // The report receives the lines as they stand here, without the line that names the report
    // itself.
    if (!writeFitReport(report, response, capture, mode, held, figures, lines, error)) return fail(error);
    lines.push_back("report: " + report + "/index.html");
  }
  for (const auto& line : lines) say("%s\n", line.c_str());
  return 0;
}

}  // namespace

void addFit(CLI::App& app) {
  // Shared with the callback, which runs after this function has returned.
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
  addFitFlags(command, o->fit);
  command->add_option("--report", o->report, "also write a report into DIR")->option_text("DIR");
  // Takes two files or is left out, so heldOut is either empty or safe to index at 0 and 1 in
  // fitRecording().
  command
      ->add_option("--heldout", o->heldOut,
                   "measure the records on a DI recording and the amp's recording of it (same interface as RESPONSE) "
                   "instead of the recording's last plucked strings")
      ->expected(2)
      ->check(CLI::ExistingFile)
      ->option_text("DI.wav AMP.wav");
}

}  // namespace tonelink::cli
