// tonelink convert: a model file to the device's clone record, with an
// optional fidelity report; or a whole library of models, several at once,
// with a summary table and CSV.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/CliCommands.h"
#include "cli/ConvertReport.h"
#include "cli/FitFlags.h"
#include "cli/MatchProgress.h"
#include "cli/ReportPage.h"
#include "cli/ScratchFolder.h"
#include "clone/stimulus/RKFidelity.h"
#include "clone/convert/RKNamConvert.h"
#include "clone/stimulus/RKTestSignal.h"
#include "clone/RKThreads.h"
#include "nam/get_dsp.h"

namespace tonelink::cli {
namespace {

namespace fs = std::filesystem;

// Turns models into clone records, singly or in a batch. convertModels prepares the held-out
// material, then sends one file straight to convertOne with progress on the terminal, or several
// files or a folder to runBatch, whose workers reach convertOne through convertInBatch. convertOne
// renders and fits, writes the record, then measures and reports, gathering the results in an
// Outcome. The workers share a Batch, a queue counter and a thread limit; the summaries are made
// after they have joined.
juce::String juceText(const std::string& utf8) { return juce::String::fromUTF8(utf8.c_str()); }

// One line on stderr, redrawn only when the percentage changes.
class RenderProgress {
 public:
  void operator()(int k, int n) {
    if (finished_) return;
    // k counts from 0, so block 4 of 10 gives (4 + 1) * 100 / 10 = 50% and ten of the twenty
    // marks. An n of 0 or less counts as complete, which also avoids a division by zero.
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
    // The end can be reached from the last block, from the fitting callback and from convertModels
    // after the conversion; the first call prints and later ones do nothing.
    if (finished_) return;
    finished_ = true;
    std::fprintf(stderr, "%s%s", shown_ >= 0 ? "\n" : "", fitting ? "fitting...\n" : "");
    std::fflush(stderr);
  }

 private:
  // -1 differs from the first percentage even when that is 0, so the first call draws. It also
  // tells finish() that no bar is on screen and no newline is needed.
  int shown_ = -1;
  bool finished_ = false;
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}


std::string utf8Of(const fs::path& p) {
  // u8string() gives a std::string in C++17 but a std::u8string in C++20; copying by iterators
  // compiles with both.
  const auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// What one conversion gave: the figures a summary shows and the report lines.
struct Outcome {
  std::string model, record, failure, architecture, fit, material;
  int rate = 0;
  // NAN marks a figure that was not obtained. figure() turns it into an empty CSV cell, where a 0
  // would read as a perfect match.
  double fitError = NAN, exactValidationEsr = NAN, matchedValidationEsr = NAN;
  std::optional<clone::RecordFigures> exact, matched;  ///< each record on the held-out material
  double renderSeconds = 0.0, fitSeconds = 0.0, totalSeconds = 0.0;
  std::vector<std::string> lines;
  // The failure text is the sole sign of failure, so a failing path must put something in it. The
  // record may already be on disk when this is false, since measuring and reporting come after it
  // is written.
  bool ok() const { return failure.empty(); }
  /// The delivered record's figures.
  const clone::RecordFigures* delivered() const {
    // The comparison is exact on purpose: "matched (device-exact delivered)" does not equal
    // "matched" and so falls through to the exact figures. The result is null before the
    // measurement and points into this Outcome, so it must not outlive or survive a move of it.
    return fit == "matched" && matched ? &*matched : exact ? &*exact : nullptr;
  }
};

// The pointers are borrowed and must outlive the conversion. heldOut has to be set before
// convertOne, which uses it without a check; threads stays null for a single model.
struct Request {
  std::string model, out, signal, report;
  const clone::HeldOutMaterial* heldOut = nullptr;
  clone::FitMode mode = clone::FitMode::Matched;
  int maxSteps = 0;    ///< the matched fit's cap (0: its own limit)
  const std::atomic<int>* threads = nullptr;  ///< the conversion's thread limit (a batch's)
  bool notes = false;  ///< say on stderr when the held-out measurement starts
};

// The file's "architecture" entry, or "?" when it cannot be read.
std::string architectureOf(const std::string& model) {
  // An exception is swallowed because this only labels a model that has already been refused. A
  // missing or non-string entry also ends at "?".
  try {
    std::ifstream in(fs::u8path(model), std::ios::binary);
    const auto j = nam::parseModelJson(in);
    if (j.contains("architecture") && j["architecture"].is_string()) return j["architecture"].get<std::string>();
  } catch (const std::exception&) {
  }
  return "?";
}

// Both records as the device plays them against the model's own render of the
// held-out material, rendered at the model's rate as the conversion does.
void measureHeldOut(const Request& rq, const clone::Conversion& job, Outcome& o) {
  const auto& held = rq.heldOut->signal;
  // One render serves as the reference for both records, so their figures can be compared with
  // each other.
  const auto modelResponse = clone::renderResponseAt44100(*job.model, held, static_cast<float>(job.rate));
  o.material = rq.heldOut->name;
  // Without a separate exactRecord, the delivered record is measured as the device-exact one. The
  // matched record is measured even when it was not delivered, so that the report can show why.
  o.exact = clone::measureRecord(job.exactRecord != nullptr ? *job.exactRecord : *job.record, held, modelResponse);
  if (job.analysis->matched.record) o.matched = clone::measureRecord(*job.analysis->matched.record, held, modelResponse);
}

// The summary's lines: what was fitted, how each record plays, the times.
void describe(const Request& rq, const clone::Conversion& job, double measureSeconds, Outcome& o) {
  // The fit, the total time and both sets of figures are read from o, so convertOne must have
  // filled them before this call.
  const RKKPA& kpa = *job.analysis;
  auto& lines = o.lines;
  lines = {
      "model: " + rq.model,
      "analysis rate: " + std::to_string(job.rate) + " Hz",
      "response delay: " + std::to_string(kpa.responseDelay) + " samples",
      "waveshaper: ceiling +" + generalText(kpa.shaper[0]) + " / -" + generalText(kpa.shaper[1]) + ", rate +" +
          generalText(kpa.shaper[2]) + " / -" + generalText(kpa.shaper[3]),
      "fit error: " + generalText(kpa.fitError),
  };
  if (rq.mode == clone::FitMode::Matched) {
    const auto& m = kpa.matched;
    lines.push_back(std::string("fit: matched, ") +
                    (m.delivered ? "delivered" : "no better than the device-exact fit, whose record is delivered") +
                    " (" + std::to_string(m.iterations) + " steps; validation slice of the stimulus, as is: ESR " +
                    generalText(m.exactRecordEsr) + " device-exact, " + generalText(m.matchedRecordEsr) + " matched)");
  } else {
    lines.push_back("fit: device-exact");
  }
  if (const clone::RecordFigures* d = o.delivered()) {
    lines.push_back("held-out material: " + o.material + ", " + fixedText(rq.heldOut->seconds(), 1) + " s");
    // The factor is 10, as for a ratio of powers: an ESR of 0.01 reads -20.0 dB and 0.001 reads
    // -30.0 dB.
    lines.push_back("held-out ESR of the delivered record: " + generalText(d->esr) + " as is (" +
                    fixedText(10.0 * std::log10(d->esr), 1) + " dB), " + generalText(d->alignedEsr) + " after gain and lag");
    std::vector<FitFigures> fits{{"device-exact", o.exact ? &*o.exact : nullptr}};
    if (rq.mode == clone::FitMode::Matched)
      fits.push_back({kpa.matched.delivered ? "matched" : "matched (not used)", o.matched ? &*o.matched : nullptr});
    for (auto& l : figureTable("the records as the device plays them (44100 Hz) against the model on the held-out material:", fits))
      lines.push_back(std::move(l));
  }
  lines.push_back("render time: " + fixedText(job.renderSeconds, 1) + " s");
  lines.push_back("fit time: " + fixedText(job.fitSeconds, 1) + " s");
  lines.push_back("held-out measurement time: " + fixedText(measureSeconds, 1) + " s");
  lines.push_back("total time: " + fixedText(o.totalSeconds, 1) + " s");
  lines.push_back("record: " + rq.out);
}

// The report folder: data, summary, fidelity.json and plots.
bool writeConvertReport(const Request& rq, const clone::Conversion& job, Outcome& o) {
  const std::string report = absoluteUtf8(rq.report);
  // Used below without a null check: convertOne calls this only when delivered() gives figures.
  // The pointers collected here and on the page lead into o, so o must stay in place until the
  // files are written.
  const clone::RecordFigures* d = o.delivered();
  std::vector<FitFigures> fits{{"device-exact", o.exact ? &*o.exact : nullptr}};
  if (o.matched) fits.push_back({"matched", &*o.matched});
  std::string error;
  if (!writeReportFiles(report, {job.analysis.get(), &d->spectra, o.lines, fits}, o.material, rq.heldOut->seconds(), error)) {
    // The record went in first, whole (written aside and renamed into place).
    o.failure = error + " (the record '" + rq.out + "' is complete)";
    return false;
  }
  const RKKPA& kpa = *job.analysis;
  ReportPage page;
  page.title = utf8Of(fs::u8path(rq.model).filename());
  page.facts = {{"architecture", o.architecture},
                {"rate", std::to_string(job.rate) + " Hz"},
                {"fit", o.fit},
                {"render", fixedText(job.renderSeconds, 1) + " s"},
                {"fit time", fixedText(job.fitSeconds, 1) + " s"},
                {"total", fixedText(o.totalSeconds, 1) + " s"}};
  // The offset 3 puts the steps after architecture, rate and fit, and before render. It must
  // change with the order of the list above.
  if (rq.mode == clone::FitMode::Matched)
    page.facts.insert(page.facts.begin() + 3, {"matched steps", std::to_string(kpa.matched.iterations)});
  page.material = o.material;
  page.dry = &rq.heldOut->signal;
  // delivered() returns the address of one of o's two sets of figures, so comparing addresses
  // marks the delivered record without looking at the fit's name again.
  page.records.push_back({"device-exact", o.exact ? &*o.exact : nullptr, d == &*o.exact});
  if (o.matched) page.records.push_back({"matched", &*o.matched, d == &*o.matched});
  if (!writeReportPage(report, page, error)) {
    o.failure = error;
    return false;
  }
  // Added after writeReportFiles was given the lines, so the console shows where the report is
  // while the lines passed to the report lack this one.
  o.lines.push_back("report: " + utf8Of(fs::u8path(report) / "index.html"));
  return true;
}

// Renders, fits, writes the record, measures both records on the held-out
// material and (with a report folder) writes the report.
Outcome convertOne(const Request& rq, const juce::File& work, const std::function<void(int, int)>& progress,
                   const std::function<void()>& fitting,
                   const std::function<void(int, int, double)>& matchProgress = {},
                   const std::function<void()>& fitted = {}) {
  // The clock starts before the file is parsed, so the total also covers reading the model,
  // writing the record and measuring, not just the render and fit times.
  const auto started = std::chrono::steady_clock::now();
  // The measurement and the report split their work as the conversion does.
  const clone::ConversionThreads threads(rq.threads);
  Outcome o;
  o.model = rq.model;
  // Read once: the conversion and the held-out render build from it.
  std::shared_ptr<const nam::dspData> parsed;
  // Exceptions become a failure text here and below. In a batch this runs on worker threads, where
  // an exception that escaped would end the whole process and every other conversion with it.
  try {
    parsed = std::make_shared<const nam::dspData>(nam::readModelFile(rq.model));
  } catch (const std::exception& e) {
    o.architecture = architectureOf(rq.model);  // a refused file: whatever its JSON names
    o.failure = "cannot convert '" + rq.model + "': " + e.what();
    return o;
  }
  o.architecture = parsed->architecture;
  const juce::String response = work.getChildFile("response.wav").getFullPathName();
  clone::Conversion job;
  bool fitStarted = false;
  try {
    job = clone::convertModel(
        juceText(rq.signal), response, parsed,
        [&](int k, int n) {
          if (progress) progress(k, n);
          // The last block has k + 1 equal to n, such as k = 9 of n = 10. The flag limits
          // fitting() to one call even if that block is reported again, and progress() runs first
          // so that the bar can reach 100%.
          if (k + 1 >= n && !fitStarted && fitting) {
            fitStarted = true;
            fitting();
          }
        },
        nullptr, {rq.mode, rq.maxSteps, rq.threads}, work.getChildFile("signal-at-rate.wav"), matchProgress);
  } catch (const std::exception& e) {
    o.failure = "cannot convert '" + rq.model + "': " + e.what();
    return o;
  }
  // Called before the record is checked, so that the step display is closed before a missing
  // record is reported as a failure.
  if (fitted) fitted();
  o.rate = job.rate;
  o.renderSeconds = job.renderSeconds;
  o.fitSeconds = job.fitSeconds;
  if (job.record == nullptr) {
    o.failure = "conversion failed: " + (job.failure.isNotEmpty() ? job.failure.toStdString() : std::string("no record"));
    return o;
  }
  std::string error;
  // The record is written before the slower measuring and reporting, so a failure there still
  // leaves the user with it. o.record is set only once the write has succeeded, so a summary does
  // not name a file that could not be written.
  if (!clone::writeRecord(rq.out, *job.record, error)) {
    o.failure = error;
    return o;
  }
  o.record = rq.out;
  const RKKPA& kpa = *job.analysis;
  o.fitError = kpa.fitError;
  // Other code depends on these exact texts: delivered() looks for "matched", and printBatchTable
  // shortens them to matched, exact and exact*. Change them together.
  o.fit = rq.mode == clone::FitMode::DeviceExact ? "device-exact"
          : kpa.matched.delivered                 ? "matched"
                                                  : "matched (device-exact delivered)";
  // With the device-exact fit the two validation figures stay NAN and their CSV cells empty.
  if (rq.mode == clone::FitMode::Matched) {
    o.exactValidationEsr = kpa.matched.exactRecordEsr;
    o.matchedValidationEsr = kpa.matched.matchedRecordEsr;
  }

  const auto measureStarted = std::chrono::steady_clock::now();
  if (rq.notes) std::fprintf(stderr, "measuring on held-out material...\n");
  try {
    measureHeldOut(rq, job, o);
  } catch (const std::exception& e) {
    o.failure = "cannot measure '" + rq.model + "' on the held-out material: " + e.what();
    return o;
  }
  const double measureSeconds = secondsSince(measureStarted);
  // Taken before describe(), which prints it, so the time spent on writing a report is not
  // included.
  o.totalSeconds = secondsSince(started);
  describe(rq, job, measureSeconds, o);
  // The returned bool can be ignored because writeConvertReport has already put its error into
  // o.failure, which the callers check.
  if (!rq.report.empty() && o.delivered() != nullptr) writeConvertReport(rq, job, o);
  return o;
}

std::string withExtension(const std::string& path, const char* extension) {
  // Only the last extension is replaced: "amp.v2.nam" becomes "amp.v2.clo".
  const auto s = fs::u8path(path).replace_extension(extension).u8string();
  return std::string(s.begin(), s.end());
}

// The models named: files as they are, folders by the ".nam" files below
// them (sorted, so a batch runs in the same order every time).
bool collectModels(const std::vector<std::string>& inputs, std::vector<std::string>& models, std::string& error) {
  std::error_code ec;
  for (const auto& input : inputs) {
    const std::string path = absoluteUtf8(input);
    const fs::path p = fs::u8path(path);
    if (fs::is_directory(p, ec)) {
      std::vector<std::string> found;
      // The error_code forms keep the walk from throwing. An error while opening or advancing ends
      // the loop and is reported below it, while folders closed to this user are skipped.
      for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string ext = utf8Of(it->path().extension());
        // The cast to unsigned char is required, since tolower is undefined for negative values,
        // which bytes above 127 can be. Lower-casing lets "AMP.NAM" match as well.
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (ext == ".nam" && it->is_regular_file(ec)) found.push_back(utf8Of(it->path()));
      }
      if (ec) {
        error = "cannot list '" + path + "': " + ec.message();
        return false;
      }
      // Directory order is unspecified, hence the sort. It works within one folder; the inputs
      // themselves keep the order of the command line.
      std::sort(found.begin(), found.end());
      models.insert(models.end(), found.begin(), found.end());
    } else {
      models.push_back(path);  // a missing file fails as its own job
    }
  }
  if (models.empty()) {
    error = "no .nam files found";
    return false;
  }
  return true;
}

// name, name-2, name-3...: two models with one name never share a record or report.
std::vector<std::string> uniqueStems(const std::vector<std::string>& models) {
  std::map<std::string, int> used;
  // Stays parallel to models, one stem per entry: the batch looks up both by the same index.
  std::vector<std::string> stems;
  for (const auto& m : models) {
    const std::string stem = utf8Of(fs::u8path(m).stem());
    const int n = ++used[stem];
    stems.push_back(n == 1 ? stem : stem + "-" + std::to_string(n));
  }
  return stems;
}

std::string csvField(const std::string& text) {
  // Plain text passes unchanged. Text with a comma, quote or line break is wrapped in quotes and
  // its own quotes are doubled, so 5" cab, loud becomes "5"" cab, loud".
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string figure(double v) { return std::isfinite(v) ? generalText(v) : std::string(); }

// The held-out figures of one record as CSV cells (empty where there are none).
std::vector<std::string> figureCells(const std::optional<clone::RecordFigures>& f) {
  // Six empty cells, as many as are returned below and as the header names per record. A different
  // count would shift every later column of the row.
  if (!f || !f->ok()) return std::vector<std::string>(6);
  return {figure(f->esr), figure(f->alignedEsr), fixedText(f->latencyMs(), 3), fixedText(f->levelDb, 2),
          f->inverted ? "inverted" : "same", fixedText(f->spectra.meanDifferenceDb, 2)};
}

bool writeSummaryCsv(const std::string& path, const std::vector<Outcome>& rows, std::string& error) {
  // The header has 9 columns, then 6 for each of the 2 records, then 5 more: 26 in all. The cells
  // below are pushed in this same order, and nothing but that order ties them to their names.
  std::string text = "model,status,rate,architecture,fit,fit_error,validation_esr_device_exact,validation_esr_matched,material";
  for (const char* record : {"device_exact", "matched"})
    for (const char* figureName : {"esr_as_is", "esr_after_gain_and_lag", "latency_ms", "level_db", "polarity", "spectral_db"})
      text += std::string(",") + record + "_" + figureName;
  text += ",render_s,fit_s,total_s,record,reason\n";
  for (const auto& r : rows) {
    std::vector<std::string> cells = {r.model, r.ok() ? "done" : "failed", r.rate > 0 ? std::to_string(r.rate) : "",
                                      r.architecture, r.fit, figure(r.fitError), figure(r.exactValidationEsr),
                                      figure(r.matchedValidationEsr), r.material};
    for (const auto* f : {&r.exact, &r.matched})
      for (auto& cell : figureCells(*f)) cells.push_back(std::move(cell));
    for (auto cell : {fixedText(r.renderSeconds, 1), fixedText(r.fitSeconds, 1), fixedText(r.totalSeconds, 1), r.record, r.failure})
      cells.push_back(std::move(cell));
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) text += ',';
      text += csvField(cells[i]);
    }
    text += "\n";
  }
  return writeFile(path, text.data(), text.size(), error);
}

// What every conversion of a batch shares, and its progress lines on stderr.
struct Batch {
  // The models and the held-out material are references to the caller's objects, which is sound
  // because runBatch joins its workers before it returns. It also fills this struct by position,
  // so the order of the members matters.
  const std::vector<std::string>& models;
  std::vector<std::string> stems;
  std::string outDir, reportDir, signal;
  clone::ConversionOptions conversion;
  const clone::HeldOutMaterial& heldOut;
  std::mutex printLock;

  int size() const { return static_cast<int>(models.size()); }
  void line(int i, const std::string& text) {
    // Held across the print and the flush, so that lines from several workers come out whole and
    // one after the other.
    std::lock_guard<std::mutex> guard(printLock);
    std::fprintf(stderr, "[%d/%d] %s: %s\n", i + 1, size(), stems[static_cast<std::size_t>(i)].c_str(), text.c_str());
    std::fflush(stderr);
  }
};

// Model i of the batch in its own work folder below scratch.
Outcome convertInBatch(Batch& b, int i, const juce::File& scratch) {
  const auto k = static_cast<std::size_t>(i);
  Request rq;
  rq.model = b.models[k];
  rq.signal = b.signal;
  rq.heldOut = &b.heldOut;
  rq.mode = b.conversion.mode;
  rq.maxSteps = b.conversion.maxSteps;
  rq.threads = b.conversion.threads;
  // With an output folder, ".clo" is appended to the stem instead of going through withExtension,
  // which would take ".v2" in a stem such as "amp.v2" for the extension and give "amp.clo".
  rq.out = b.outDir.empty() ? withExtension(b.models[k], ".clo") : utf8Of(fs::u8path(b.outDir) / fs::u8path(b.stems[k] + ".clo"));
  if (!b.reportDir.empty()) rq.report = utf8Of(fs::u8path(b.reportDir) / fs::u8path(b.stems[k]));
  b.line(i, "rendering");
  int quarter = 0, lastStep = -1;
  // Each model gets its own folder because convertOne uses fixed file names such as response.wav.
  // It is deleted on return, so the disk holds the work of running conversions, not of the whole
  // batch.
  ScratchFolder work("model", scratch);
  const auto jobStarted = std::chrono::steady_clock::now();
  Outcome o;
  std::error_code ec;
  if (!fs::is_regular_file(fs::u8path(rq.model), ec)) {
    o.model = rq.model;
    o.failure = "not a file";
  } else {
    o = convertOne(
        rq, work.dir,
        [&](int block, int total) {
          // With 10 blocks, block 4 gives (4 + 1) * 4 / 10 = 2, printed as "rendered 50%". Quarter
          // 4 is left out because the fitting line follows, and the max keeps a late, lower block
          // from repeating a line.
          const int q = total > 0 ? (block + 1) * 4 / total : 4;
          if (q > quarter && q < 4) b.line(i, "rendered " + std::to_string(q * 25) + "%");
          quarter = std::max(quarter, q);
        },
        [&] { b.line(i, "fitting"); },
        [&](int step, int steps, double validationEsr) {
          // Every fifth step: enough to see a long fit move without flooding the log.
          if (step > 0 && step % 5 == 0 && step != lastStep) {
            lastStep = step;
            b.line(i, "fitting: step " + std::to_string(step) + "/" + std::to_string(steps) + ", validation ESR " +
                          generalText(validationEsr));
          }
        });
  }
  // Replaces the total from convertOne, which stops before the report and is still 0 after an
  // early failure.
  o.totalSeconds = secondsSince(jobStarted);
  b.line(i, o.ok() ? "done in " + fixedText(o.totalSeconds, 1) + " s" : "failed: " + o.failure);
  return o;
}

// The summary table on stdout; returns how many conversions failed.
int printBatchTable(const Batch& b, const std::vector<Outcome>& rows) {
  int failed = 0;
  say("%-24s %-8s %6s %-9s %-12s %9s %9s  %s\n", "model", "status", "rate", "arch", "fit", "esr", "time s", "record / reason");
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Outcome& r = rows[k];
    failed += !r.ok();
    // A model that failed while its report was written has already been measured, so it can show
    // an ESR beside its reason.
    const double esr = r.delivered() != nullptr ? r.delivered()->esr : NAN;
    // "exact*" marks a matched fit that was asked for but did no better, so that the device-exact
    // record was delivered.
    say("%-24s %-8s %6s %-9s %-12s %9s %9s  %s\n", b.stems[k].c_str(), r.ok() ? "done" : "failed",
        r.rate > 0 ? std::to_string(r.rate).c_str() : "-", r.architecture.c_str(),
        r.ok() ? (r.fit == "matched" ? "matched" : r.fit == "device-exact" ? "exact" : "exact*") : "-",
        std::isfinite(esr) ? generalText(esr).c_str() : "-", fixedText(r.totalSeconds, 1).c_str(),
        r.ok() ? r.record.c_str() : r.failure.c_str());
  }
  return failed;
}

// The report folder's index of the batch's pages.
bool writeBatchReportIndex(const Batch& b, const std::vector<Outcome>& rows, std::string& error) {
  std::error_code ec;
  std::vector<IndexRow> index;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Outcome& r = rows[k];
    // Success is required as well as the file, so a page left in the folder by an earlier run is
    // not linked from a model that failed this time.
    const bool paged = r.ok() && fs::exists(fs::u8path(b.reportDir) / fs::u8path(b.stems[k]) / "index.html", ec);
    // The link is relative and uses "/" on every platform, as a URL does, so the folder can be
    // moved whole. The figures pointer leads into rows, which must stay unchanged until the index
    // is written.
    index.push_back({b.stems[k], r.ok() ? "done" : "failed", r.fit, paged ? b.stems[k] + "/index.html" : std::string(),
                     r.failure, r.delivered()});
  }
  return writeBatchIndex(b.reportDir, index, error);
}

// The batch: jobs conversions at once, each in its own work folder; one
// model's failure never stops the others.
int runBatch(const std::vector<std::string>& models, const std::string& outDir,
             const std::string& reportDir, const std::string& signalGiven, const clone::ConversionOptions& conversion, int jobs,
             const std::string& csvGiven, const clone::HeldOutMaterial& heldOut) {
  const auto started = std::chrono::steady_clock::now();
  const int n = static_cast<int>(models.size());
  // clamp needs its upper bound to be at least 1, which holds because collectModels refuses an
  // empty list. More workers than models would find nothing to do.
  jobs = std::clamp(jobs, 1, n);
  // hardware_concurrency() may return 0 when the count is unknown.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // A conversion per core already keeps every core busy; splitting each one
  // as well would only add hand-overs. Once the queue is empty and workers
  // retire, the conversions still running may split again (the records are
  // the same bytes either way), so the batch's tail does not leave cores idle.
  std::atomic<int> working{jobs};
  // On 8 cores, 5 jobs are limited to one thread each (10 > 8), while 4 jobs may split their work
  // (8 is not above 8).
  const bool limited = static_cast<unsigned>(jobs) * 2 > cores;
  std::atomic<int> threadLimit{limited ? 1 : 0};

  std::error_code ec;
  // create_directories also returns false when the folder already exists, so false counts as a
  // failure only together with an error code.
  for (const auto& dir : {outDir, reportDir})
    if (!dir.empty() && !fs::create_directories(fs::u8path(dir), ec) && ec)
      return fail("cannot create '" + dir + "': " + ec.message());

  ScratchFolder scratch("tonelink-convert");
  std::string signal = signalGiven;
  // Generated once and read by every conversion; it lies in the batch's own scratch folder, which
  // outlives the workers.
  if (signal.empty()) {
    const juce::File generated = scratch.dir.getChildFile("testsignal.wav");
    if (!clone::writeTestSignal(generated))
      return fail("cannot write the test signal into " + scratch.dir.getFullPathName().toStdString());
    signal = generated.getFullPathName().toStdString();
  }

  clone::ConversionOptions shared = conversion;
  // The conversions get a pointer to this local atomic rather than a copy of its value, so a
  // worker can lift the limit for those still running. It stays valid because the workers are
  // joined below.
  shared.threads = &threadLimit;
  Batch batch{models, uniqueStems(models), outDir, reportDir, signal, shared, heldOut, {}};
  // Sized before the threads start and never resized: each worker writes only the elements whose
  // index it drew, so no lock is needed and the rows keep the order of the models, whichever
  // finishes first.
  std::vector<Outcome> rows(models.size());
  std::atomic<int> next{0};
  auto worker = [&] {
    // The atomic increment hands each index to one worker. A worker that draws n or more leaves
    // the loop, so next ends above n.
    for (int i; (i = next++) < n;) rows[static_cast<std::size_t>(i)] = convertInBatch(batch, i, scratch.dir);
    // With 8 cores and 8 jobs the limit goes when the fourth worker retires, since the 4 left
    // satisfy 4 * 2 <= 8.
    if (limited && static_cast<unsigned>(--working) * 2 <= cores) threadLimit = 0;
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread works too; with one job no thread is created.
  for (int t = 1; t < jobs; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();

  // Printed before the files are written, so the results are still on screen when the CSV or the
  // index fails.
  const int failed = printBatchTable(batch, rows);
  std::string csv = csvGiven;
  if (csv.empty()) {
    const std::string folder = !reportDir.empty() ? reportDir
                               : !outDir.empty()  ? outDir
                                                  : utf8Of(fs::u8path(models.front()).parent_path());
    csv = utf8Of(fs::u8path(folder) / "convert-summary.csv");
  }
  std::string error;
  if (!writeSummaryCsv(csv, rows, error)) return fail(error);
  if (!reportDir.empty()) {
    if (!writeBatchReportIndex(batch, rows, error)) return fail(error);
    say("reports: %s\n", utf8Of(fs::u8path(reportDir) / "index.html").c_str());
  }
  say("%d of %d converted in %s s; summary: %s\n", n - failed, n, fixedText(secondsSince(started), 1).c_str(), csv.c_str());
  // One failed model is enough for exit code 1, even if all the others were converted.
  return failed > 0 ? 1 : 0;
}

struct ConvertOptions {
  std::vector<std::string> inputs;
  std::string out, signal, report, csv, heldOut;
  FitFlags fit;
  // Used as it is when -j is not given; runBatch then lowers it to the number of models.
  int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
};

int convertModels(const ConvertOptions& options) {
  const std::vector<std::string>& inputs = options.inputs;
  const std::string& out = options.out;
  const std::string& report = options.report;
  const std::string& csv = options.csv;
  const clone::ConversionOptions conversion = options.fit.conversion();
  const int jobs = options.jobs;
  // Work folders go with the run, also when it is interrupted; those of runs
  // that crashed go a day later.
  removeScratchFoldersOnInterrupt();
  // The age limit spares folders that another run has made recently and may still be using.
  removeStaleScratchFolders("tonelink-convert", juce::File::getSpecialLocation(juce::File::tempDirectory), 24.0);
  // An empty path means "not given" further on, so only a given one is made absolute; the other
  // optional paths are treated the same way below.
  std::string signal = options.signal.empty() ? options.signal : absoluteUtf8(options.signal);
  clone::HeldOutMaterial heldOut;
  // Loaded before any rendering, so an unusable recording fails at once instead of after a long
  // fit. The request or batch only points to this object, which lives until the run is over.
  if (options.heldOut.empty()) {
    heldOut = clone::builtInHeldOut();
  } else {
    std::string problem;
    if (!clone::readHeldOut(absoluteUtf8(options.heldOut), heldOut, problem)) return fail(problem);
  }

  std::error_code ec;
  // A folder makes a batch even if it holds a single model, so -o then names a folder rather than
  // a record. front() is valid because MODEL is a required option.
  const bool batch = inputs.size() > 1 || fs::is_directory(fs::u8path(absoluteUtf8(inputs.front())), ec);
  if (batch) {
    std::vector<std::string> models;
    std::string error;
    if (!collectModels(inputs, models, error)) return fail(error);
    return runBatch(models, out.empty() ? out : absoluteUtf8(out), report.empty() ? report : absoluteUtf8(report),
                    signal, conversion, jobs, csv.empty() ? csv : absoluteUtf8(csv), heldOut);
  }

  Request rq;
  rq.model = absoluteUtf8(inputs.front());
  rq.mode = conversion.mode;
  rq.maxSteps = conversion.maxSteps;
  // Can stay as typed here, because writeConvertReport makes it absolute.
  rq.report = report;
  rq.heldOut = &heldOut;
  rq.notes = true;
  if (!fs::is_regular_file(fs::u8path(rq.model), ec)) return fail("'" + rq.model + "' is not a file");
  rq.out = absoluteUtf8(out.empty() ? withExtension(rq.model, ".clo") : out);

  ScratchFolder scratch("tonelink-convert");
  if (signal.empty()) {
    const juce::File generated = scratch.dir.getChildFile("testsignal.wav");
    if (!clone::writeTestSignal(generated)) return fail("cannot write the test signal into " + scratch.dir.getFullPathName().toStdString());
    signal = generated.getFullPathName().toStdString();
  }
  rq.signal = signal;

  RenderProgress progress;
  MatchProgress matchProgress;
  const Outcome o = convertOne(
      rq, scratch.dir, [&](int k, int n) { progress(k, n); }, [&] { progress.finish(true); },
      [&](int step, int steps, double validationEsr) { matchProgress(step, steps, validationEsr); },
      [&] { matchProgress.finish(); });
  // Ends a half-drawn bar when the conversion stopped during rendering, so that the error starts
  // on its own line; after a completed render it does nothing.
  progress.finish(false);
  if (!o.ok()) return fail(o.failure);
  for (const auto& l : o.lines) say("%s\n", l.c_str());
  return 0;
}

}  // namespace

void addConvert(CLI::App& app) {
  auto o = std::make_shared<ConvertOptions>();
  CLI::App* command = addCommand(
      app, "convert",
      "fit the device's amp chain to a model (matched by default) and write its clone record; several models or a "
      "folder of them convert N at a time (default: one per core) with a summary table and CSV",
      [o] { return convertModels(*o); });
  command->add_option("MODEL", o->inputs, "model files (.nam), or folders converted with every .nam file below them")
      ->required();
  command->add_option("-o,--output", o->out,
                      "the record (default: the model's name with .clo); in a batch, the folder of records "
                      "(default: beside each model)")
      ->option_text("OUT");
  // Checked while the command line is parsed, unlike --heldout, which convertModels opens and
  // reports on itself.
  command->add_option("--signal", o->signal, "the stimulus WAV file (default: generated)")->check(CLI::ExistingFile);
  addFitFlags(command, o->fit);
  command->add_option("--report", o->report, "also write a report into DIR (in a batch, DIR/NAME)")->option_text("DIR");
  command->add_option("--heldout", o->heldOut,
                      "measure the records on this DI recording (44.1-96 kHz, first channel, up to 10 minutes) "
                      "instead of the built-in phrase")
      ->option_text("DI.wav");
  command->add_option("-j,--jobs", o->jobs, "conversions at once in a batch (default: one per core)")
      ->option_text("N")
      ->check(CLI::Range(1, 999));
  command->add_option("--csv", o->csv,
                      "the batch summary (default: convert-summary.csv in the report folder, the output folder or the "
                      "first model's folder)")
      ->option_text("FILE");
}

}  // namespace tonelink::cli
