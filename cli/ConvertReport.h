// The conversion report of `tonelink convert --report DIR`: CSV data, a
// summary text and a plotting script in DIR, drawn to PNG files by python3
// with matplotlib when both are there.
#pragma once

#include <string>
#include <vector>

#include "clone/RKFidelity.h"
#include "clone/RKKPA.h"

namespace tonelink::cli {

using clone::SpectraComparison;
/// The spectra of a fidelity measurement's two responses (clone::compareSpectra).
SpectraComparison compareSpectra(const clone::Fidelity& fidelity);

struct ReportInput {
  const RKKPA* fitted = nullptr;
  const SpectraComparison* spectra = nullptr;
  std::vector<std::string> summary;  ///< "key: value" lines for summary.txt
};

/// Writes level_curve.csv, waveshaper.csv, equalisers.csv, spectra.csv,
/// summary.txt and plot_report.py into dir (created). False (with error set)
/// when a file cannot be written.
bool writeReportData(const std::string& dir, const ReportInput& input, std::string& error);

/// Runs python3 on dir's plot_report.py. False (with a message for the user)
/// when python3 or matplotlib is missing or the script fails.
bool drawReport(const std::string& dir, std::string& message);

}  // namespace tonelink::cli
