// The conversion report of `tonelink convert --report DIR`: CSV data, a
// summary text and a plotting script in DIR, drawn to PNG files by python3
// with matplotlib when both are there.
#pragma once

#include <string>
#include <vector>

#include "clone/stimulus/RKFidelity.h"
#include "clone/chain/RKKPA.h"

namespace tonelink::cli {

using clone::SpectraComparison;

/// One fit's record measured against the model (clone::measureRecord).
struct FitFigures {
  std::string name;  ///< column heading: "device-exact", "matched"
  const clone::RecordFigures* figures = nullptr;
};

/// The fits' figures side by side, one summary line per figure under a
/// heading line: ESR as is and after gain and lag, the latency, level,
/// polarity and spectral difference. Fits without figures show "-".
std::vector<std::string> figureTable(const std::string& heading, const std::vector<FitFigures>& fits);

struct ReportInput {
  const RKKPA* fitted = nullptr;
  const SpectraComparison* spectra = nullptr;
  std::vector<std::string> summary;  ///< "key: value" lines for summary.txt
  std::vector<FitFigures> fits;      ///< records through the device chain, for clones.png (may be empty)
};

/// Writes level_curve.csv, waveshaper.csv, equalisers.csv, spectra.csv,
/// summary.txt and plot_report.py into dir (created), and with fits
/// clones_waveforms.csv (a short window of the model and every clone on the
/// model's time axis) and clones_spectra.csv. False (with error set) when a
/// file cannot be written.
bool writeReportData(const std::string& dir, const ReportInput& input, std::string& error);

/// Writes dir/fidelity.json: {"material", "seconds", "records": {name: {esr_as_is,
/// esr_after_gain_and_lag, latency_ms, level_db, polarity, spectral_db}}} for
/// the fits that have figures (a figure that is not finite is null).
bool writeFidelityJson(const std::string& dir, const std::string& material, double seconds, const std::vector<FitFigures>& fits,
                       std::string& error);

/// Runs python3 on dir's plot_report.py. False (with a message for the user)
/// when python3 or matplotlib is missing or the script fails.
bool drawReport(const std::string& dir, std::string& message);

/// The report folder of convert and fit, but for its page: the data and
/// summary (writeReportData), fidelity.json for input's fits on the held-out
/// material, and the plots, whose absence is only noted on stderr.
bool writeReportFiles(const std::string& dir, const ReportInput& input, const std::string& material, double seconds,
                      std::string& error);

/// Numbers as the reports print them: "%.*f" and "%.4g".
std::string fixedText(double v, int decimals);
std::string generalText(double v);

}  // namespace tonelink::cli
