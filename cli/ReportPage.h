// The report as a page to listen to: DIR/index.html with A/B players on the
// held-out material, the figure table, the plots and what was fitted; and a
// batch's index of every model's page. Self-contained: styles and scripts
// inline, audio and plots beside the page, nothing fetched.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "clone/stimulus/RKFidelity.h"

namespace tonelink::cli {

/// One record on the page: its column name and figures (its output is
/// figures->clone, the reference figures->model).
struct PageRecord {
  std::string name;  ///< "device-exact", "matched"
  const clone::RecordFigures* figures = nullptr;
  bool delivered = false;
};

struct ReportPage {
  std::string title;                                        ///< the model's (or recording's) file name
  std::vector<std::pair<std::string, std::string>> facts;   ///< what was fitted: label, value
  std::string material;                                     ///< the held-out material's name
  std::string reference = "model";                          ///< what the records are compared with
  const std::vector<float>* dry = nullptr;                  ///< the held-out input, 44100 Hz
  std::vector<PageRecord> records;                          ///< at least one with figures
};

/// Writes dir/index.html and the audio beside it (dry.wav, REFERENCE.wav and
/// one NAME.wav per record, mono 24-bit at 44100 Hz, at their own levels).
/// The plots are linked where dir holds them. False with error set when a
/// file cannot be written.
bool writeReportPage(const std::string& dir, const ReportPage& page, std::string& error);

/// One model of a batch on its index page.
struct IndexRow {
  std::string model;      ///< the model's name
  std::string status;     ///< "done" or "failed"
  std::string fit;        ///< the fit delivered
  std::string page;       ///< its page, relative to the index ("" when none)
  std::string reason;     ///< why it failed
  const clone::RecordFigures* delivered = nullptr;  ///< the delivered record's figures
};

/// Writes dir/index.html: every model with its status, the delivered record's
/// figures, a link to its page or the reason it failed; sortable by column.
bool writeBatchIndex(const std::string& dir, const std::vector<IndexRow>& rows, std::string& error);

/// What each figure means to a player, one sentence each, in table order.
const std::vector<std::pair<std::string, std::string>>& figureSentences();

}  // namespace tonelink::cli
