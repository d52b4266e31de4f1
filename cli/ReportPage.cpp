/*
 * Builds two kinds of HTML page by appending to one string: a page for one conversion, with audio
 * player, figure table and plots, and a sortable index over many conversions. writeReportPage
 * first writes the audio files, collecting a track list that the buttons and audio elements are
 * then made from, and looks for the plot images last, so these must be drawn before it runs. Both
 * pages format their figures through cells(), whose order is tied to figureSentences() and kKeys.
 * The embedded scripts find elements by id, class and data attribute, so markup and scripts have
 * to change together.
 */
#include "cli/ReportPage.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/CliCommands.h"
#include "cli/ConvertReport.h"
#include "clone/stimulus/RKTestSignal.h"

namespace tonelink::cli {
namespace {

namespace fs = std::filesystem;

// Works character by character in one pass, so the ampersands it adds are not escaped again. Both
// kinds of quote are covered because the pages use double-quoted and single-quoted attributes;
// bytes of UTF-8 text pass through unchanged.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A file name for a record's audio: letters, digits and dashes.
std::string slug(const std::string& name) {
  std::string out;
  // The cast matters because isalnum is undefined for negative char values. Each byte gives one
  // character, so "take 2 (b)" becomes "take-2--b-". Different names can give the same slug, and
  // names on one page must still differ afterwards, as files and element ids are built from it.
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  return out;
}

// A relative link: every byte but unreserved ones and '/' percent-encoded.
std::string linkTo(const std::string& path) {
  std::string out;
  char hex[4];
  for (unsigned char c : path) {
    // The slash stays so that folders in the path keep working. A colon does not, so the start of
    // a name cannot be read as a URL scheme.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      // The buffer holds the percent sign, two hex digits and the terminator. A space becomes %20,
      // a percent sign %25, and a two-byte UTF-8 letter two such groups.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

bool writeWhole(const fs::path& path, const std::string& text, std::string& error) {
  const auto u = path.u8string();
  return writeFile(std::string(u.begin(), u.end()), text.data(), text.size(), error);
}

bool writeAudio(const fs::path& path, const std::vector<float>& x, std::string& error) {
  const auto u = path.u8string();
  juce::String reason;
  // The file goes through JUCE, which wants its own string type, so the path is converted to UTF-8
  // and back instead of using writeFile.
  if (clone::writeSignal44100(juce::File(juce::String::fromUTF8(std::string(u.begin(), u.end()).c_str())), x, &reason)) return true;
  error = reason.toStdString();
  return false;
}

// The number as fidelity.json holds it, so a page and its data agree exactly.
std::string jsonNumber(double v) { return std::isfinite(v) ? nlohmann::json(v).dump() : std::string("null"); }

// text is what the reader sees; value is the same figure as a JSON literal, destined for the
// cell's data-value attribute.
struct Cell {
  std::string text, value;
};

// The table's cells of one record, in figureSentences() order.
std::vector<Cell> cells(const clone::RecordFigures& f) {
  // The plus sign is added by hand because fixedText prints a sign for negative values only: 0.5
  // ms shows as "+0.50 ms". value keeps the unrounded number. The polarity value carries its own
  // quotes, since it is a JSON string.
  return {{generalText(f.esr), jsonNumber(f.esr)},
          {generalText(f.alignedEsr), jsonNumber(f.alignedEsr)},
          {(f.latencyMs() >= 0 ? "+" : "") + fixedText(f.latencyMs(), 2) + " ms", jsonNumber(f.latencyMs())},
          {(f.levelDb >= 0 ? "+" : "") + fixedText(f.levelDb, 1) + " dB", jsonNumber(f.levelDb)},
          {f.inverted ? "inverted" : "same", f.inverted ? "\"inverted\"" : "\"same\""},
          {fixedText(f.spectra.meanDifferenceDb, 1) + " dB", jsonNumber(f.spectra.meanDifferenceDb)}};
}

// Entry i names the same figure as entry i of figureSentences() and of cells(). A new figure has
// to go into all three at the same position, because the table loop indexes them with one row
// number.
const char* kKeys[] = {"esr_as_is", "esr_after_gain_and_lag", "latency_ms", "level_db", "polarity", "spectral_db"};

// Embedded in both kinds of page, so neither needs a stylesheet file beside it.
constexpr const char* kStyle = R"(<style>
body { font: 15px/1.45 system-ui, sans-serif; margin: 0 auto; max-width: 1240px; padding: 16px 20px; color: #1d2330; }
h1 { font-size: 22px; margin: 0 0 4px; } h2 { font-size: 17px; margin: 22px 0 8px; }
.facts { color: #4a5263; margin: 0; } .facts span { margin-right: 18px; white-space: nowrap; }
table { border-collapse: collapse; } th, td { padding: 5px 10px; text-align: left; border-bottom: 1px solid #dde1ea; }
th { background: #f1f3f8; } td.num { font-variant-numeric: tabular-nums; } td.means { color: #4a5263; max-width: 560px; }
.player { background: #f6f7fb; border: 1px solid #dde1ea; border-radius: 8px; padding: 12px; }
.tracks button, .abx button, #play { font: inherit; padding: 6px 12px; margin: 0 6px 6px 0; border: 1px solid #aab2c5; border-radius: 6px; background: #fff; cursor: pointer; }
.tracks button.on { background: #2c5bd6; color: #fff; border-color: #2c5bd6; }
#seek { width: 100%; } .hint { color: #4a5263; font-size: 13px; }
.plots { display: grid; grid-template-columns: repeat(auto-fill, minmax(580px, 1fr)); gap: 12px; }
.plots img { width: 100%; border: 1px solid #dde1ea; } .missing { color: #a33; }
th.sortable { cursor: pointer; } th.sortable::after { content: " \2195"; color: #8a93a8; }
</style>)";

// The player: one transport over every track; switching keeps the position.
constexpr const char* kPlayerScript = R"(<script>
(function () {
  const tracks = Array.from(document.querySelectorAll('audio.track'));
  const buttons = Array.from(document.querySelectorAll('.tracks button'));
  const play = document.getElementById('play'), seek = document.getElementById('seek'), time = document.getElementById('time');
  let current = tracks[0];
  const fmt = t => (Math.floor(t / 60)) + ':' + ('0' + (t % 60).toFixed(1)).slice(-4);
  function show() {
    buttons.forEach(b => b.classList.toggle('on', b.dataset.track === current.id));
    play.textContent = current.paused ? 'Play' : 'Pause';
  }
  function switchTo(id) {
    const next = document.getElementById(id);
    if (!next || next === current) return;
    const at = current.currentTime, playing = !current.paused;
    current.pause();
    next.currentTime = at;
    current = next;
    if (playing) next.play();
    show();
  }
  window.reportPlayer = { switchTo: switchTo, current: () => current };
  buttons.forEach(b => b.addEventListener('click', () => switchTo(b.dataset.track)));
  play.addEventListener('click', () => { current.paused ? current.play() : current.pause(); });
  tracks.forEach(t => {
    t.addEventListener('play', show);
    t.addEventListener('pause', show);
    t.addEventListener('timeupdate', () => {
      if (t !== current) return;
      seek.value = t.duration ? 1000 * t.currentTime / t.duration : 0;
      time.textContent = fmt(t.currentTime) + ' / ' + fmt(t.duration || 0);
    });
  });
  seek.addEventListener('input', () => { if (current.duration) current.currentTime = seek.value / 1000 * current.duration; });
  document.addEventListener('keydown', e => {
    if (e.target.tagName === 'INPUT') return;
    if (e.key === ' ') { e.preventDefault(); play.click(); }
    const n = parseInt(e.key, 10);
    if (n >= 1 && n <= buttons.length) buttons[n - 1].click();
  });
  // Blind A/B/X: X is the reference or the delivered record, drawn at load.
  const x = document.getElementById('abx-x');
  if (x) {
    const pick = Math.random() < 0.5 ? x.dataset.a : x.dataset.b;
    x.addEventListener('click', () => switchTo(pick));
    document.getElementById('abx-reveal').addEventListener('click', e => {
      e.target.textContent = 'X was ' + document.querySelector('[data-track="' + pick + '"]').dataset.label;
    });
  }
  show();
})();
</script>)";

// A heading's position among the sortable ones is used as the cell index, so sortable headings
// must come first in the row, without gaps. Cells with a non-empty data-value compare as numbers,
// others by their text. Appending a row that is already in the table moves it, so the last line
// reorders in place.
constexpr const char* kSortScript = R"(<script>
document.querySelectorAll('th.sortable').forEach((th, column) => th.addEventListener('click', () => {
  const body = th.closest('table').tBodies[0], rows = Array.from(body.rows);
  const up = th.dataset.order !== 'up';
  th.dataset.order = up ? 'up' : 'down';
  const key = r => { const c = r.cells[column]; const v = c.dataset.value; return v !== undefined && v !== '' ? parseFloat(v) : c.textContent; };
  rows.sort((a, b) => { const x = key(a), y = key(b); const d = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y)); return up ? d : -d; });
  rows.forEach(r => body.appendChild(r));
}));
</script>)";

// The file names must match those plot_report.py saves. Captions go into the HTML unescaped, in an
// alt attribute too, so they must stay free of markup characters and double quotes.
const char* kPlots[][2] = {{"clones.png", "Both records against the reference: waveform around the loudest attack, and spectra"},
                           {"spectra.png", "Spectra of the reference and the delivered record"},
                           {"level_curve.png", "Level curve of the model and the fitted waveshaper"},
                           {"equalisers.png", "The fitted input and output equalisers"}};

}  // namespace

const std::vector<std::pair<std::string, std::string>>& figureSentences() {
  // Built once, on the first call, and kept for the life of the program, so callers can hold the
  // returned reference. The labels are the ones figureTable prints, which lets a reader match the
  // page with the text summary.
  static const std::vector<std::pair<std::string, std::string>> sentences = {
      {"ESR as is", "How far the clone's waveform is from the reference, sample against sample: what you hear blending or "
                    "switching them. 0 nulls completely, 1 is as far off as silence."},
      {"ESR after gain and lag", "The same once level, polarity and a shift of up to 2 ms are set aside: what is left is "
                                 "tone and distortion character, which no level knob or delay fixes."},
      {"latency", "How much later the clone plays than the reference (negative: earlier). A tenth of a millisecond is "
                  "inaudible alone but keeps the two from nulling."},
      {"level difference", "How much louder the clone plays; turn the preset's level down by this much to match."},
      {"polarity", "Inverted means the clone's waveform is upside down: the same alone, cancelling when blended."},
      {"spectral difference", "How many dB the clone's tone curve sits from the reference's on average over the guitar "
                              "range, whatever the phase."},
  };
  return sentences;
}

bool writeReportPage(const std::string& dir, const ReportPage& page, std::string& error) {
  const fs::path folder = fs::u8path(dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The first usable record also supplies the reference audio, through its model signal; the other
  // records' copies of that signal are not written.
  const clone::RecordFigures* first = nullptr;
  for (const auto& r : page.records)
    if (r.figures != nullptr && r.figures->ok() && first == nullptr) first = r.figures;
  // Everything below relies on at least one usable record: the reference track, the choice of the
  // delivered one and the figure columns.
  if (first == nullptr) {
    error = "no record to put on the report page";
    return false;
  }
  const std::string referenceFile = slug(page.reference) + ".wav";
  if (!writeAudio(folder / "dry.wav", *page.dry, error) || !writeAudio(folder / referenceFile, first->model, error))
    return false;
  struct Track {
    std::string id, label, file;
  };
  // The order here fixes the button numbers and the keys: 1 is the dry input, 2 the reference, and
  // the records follow from 3.
  std::vector<Track> tracks = {{"t-dry", "dry input", "dry.wav"}, {"t-ref", page.reference, referenceFile}};
  std::string delivered;
  for (const auto& r : page.records) {
    if (r.figures == nullptr || !r.figures->ok()) continue;
    // The prefix keeps a record's file apart from dry.wav and from the reference, whatever the
    // record is called.
    const std::string file = "record-" + slug(r.name) + ".wav";
    if (!writeAudio(folder / file, r.figures->clone, error)) return false;
    tracks.push_back({"t-" + slug(r.name), r.name + (r.delivered ? " (delivered)" : ""), file});
    // If several records are marked as delivered, the last of them is used in the blind test.
    if (r.delivered) delivered = tracks.back().id;
  }
  // Without a mark the last record stands in. tracks.back() is a record here, not the reference,
  // because the check above guaranteed a usable one.
  if (delivered.empty()) delivered = tracks.back().id;
  // The dry signal is taken to be at 44100 Hz, the rate its file is written with: 441000 samples
  // are 10 s.
  const double seconds = static_cast<double>(page.dry->size()) / 44100.0;

  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                     escaped(page.title) + " - clone report</title>\n" + kStyle + "\n</head>\n<body>\n";
  html += "<h1>" + escaped(page.title) + "</h1>\n<p class=\"facts\">";
  for (const auto& [label, value] : page.facts) html += "<span>" + escaped(label) + ": <b>" + escaped(value) + "</b></span>";
  html += "</p>\n";

  html += "<h2>Listen</h2>\n<div class=\"player\">\n<p class=\"hint\">Held-out material: " + escaped(page.material) + ", " +
          fixedText(seconds, 1) +
          " s, every track at its own level (nothing normalised). Switching tracks keeps the position; keys 1-" +
          std::to_string(tracks.size()) + " switch, space plays.</p>\n<div class=\"tracks\">";
  // data-track must equal the id of an audio element written below, since the script passes it to
  // getElementById. Ids need no escaping because slug() leaves only letters, digits and dashes;
  // labels do.
  for (std::size_t i = 0; i < tracks.size(); ++i)
    html += "<button data-track=\"" + tracks[i].id + "\" data-label=\"" + escaped(tracks[i].label) + "\">" +
            std::to_string(i + 1) + " " + escaped(tracks[i].label) + "</button>";
  html += "</div>\n<button id=\"play\">Play</button> <span id=\"time\">0:00.0</span>\n"
          "<input id=\"seek\" type=\"range\" min=\"0\" max=\"1000\" value=\"0\" aria-label=\"position\">\n";
  // The script starts with the first audio element on the page, so the dry input is the selected
  // track after loading.
  for (const auto& t : tracks)
    html += "<audio class=\"track\" id=\"" + t.id + "\" preload=\"auto\" src=\"" + escaped(t.file) + "\"></audio>\n";
  // This block has to follow the track buttons: the reveal reads data-label from the first element
  // whose data-track matches, and the buttons here carry no label.
  html += "<div class=\"abx\"><span class=\"hint\">Blind test: </span><button data-track=\"t-ref\">A " + escaped(page.reference) +
          "</button><button data-track=\"" + delivered + "\">B clone</button><button id=\"abx-x\" data-a=\"t-ref\" data-b=\"" +
          delivered + "\">X ?</button><button id=\"abx-reveal\">reveal X</button></div>\n</div>\n";

  // The figures, with the exact values of fidelity.json on every cell.
  html += "<h2>Figures</h2>\n<table id=\"figures\">\n<thead><tr><th>figure</th>";
  // The headings and the cell columns are collected in one loop, so they cannot get out of step.
  // Records without usable figures are skipped, just as they were for the tracks.
  std::vector<std::vector<Cell>> columns;
  for (const auto& r : page.records) {
    if (r.figures == nullptr || !r.figures->ok()) continue;
    html += "<th data-record=\"" + escaped(r.name) + "\">" + escaped(r.name) + (r.delivered ? " (delivered)" : "") + "</th>";
    columns.push_back(cells(*r.figures));
  }
  html += "<th>what it means</th></tr></thead>\n<tbody>\n";
  const auto& sentences = figureSentences();
  // One row number selects the key, the label, the sentence and the cell of every record.
  for (std::size_t row = 0; row < sentences.size(); ++row) {
    html += "<tr data-key=\"" + std::string(kKeys[row]) + "\"><td>" + escaped(sentences[row].first) + "</td>";
    // value is escaped as well, because the polarity literal contains quotes: "same" arrives as
    // &quot;same&quot; and the browser restores it.
    for (const auto& c : columns)
      html += "<td class=\"num\" data-value='" + escaped(c[row].value) + "'>" + escaped(c[row].text) + "</td>";
    html += "<td class=\"means\">" + escaped(sentences[row].second) + "</td></tr>\n";
  }
  html += "</tbody>\n</table>\n<p class=\"hint\">The same values as data: <a href=\"fidelity.json\">fidelity.json</a>; "
          "the plots' data: the .csv files beside this page.</p>\n";

  html += "<h2>Plots</h2>\n<div class=\"plots\">\n";
  for (const auto& [file, caption] : kPlots) {
    // The test is made while the page is written, so a plot drawn later does not appear until the
    // page is written again. Passing ec keeps a failed lookup from throwing; the plot then counts
    // as not drawn.
    if (fs::exists(folder / file, ec))
      html += "<figure><a href=\"" + std::string(file) + "\"><img src=\"" + file + "\" alt=\"" + caption + "\"></a><figcaption>" +
              caption + "</figcaption></figure>\n";
    else
      html += "<p class=\"missing\">" + std::string(caption) + ": not drawn (python3 with matplotlib draws it from the .csv files)</p>\n";
  }
  // The script comes after the elements because it looks them up as soon as it runs.
  html += "</div>\n" + std::string(kPlayerScript) + "\n</body>\n</html>\n";
  return writeWhole(folder / "index.html", html, error);
}

bool writeBatchIndex(const std::string& dir, const std::vector<IndexRow>& rows, std::string& error) {
  const fs::path folder = fs::u8path(dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Clone reports</title>\n" +
                     std::string(kStyle) + "\n</head>\n<body>\n<h1>Clone reports</h1>\n<p class=\"facts\">" +
                     std::to_string(rows.size()) +
                     " models; each figure is the delivered record's on the held-out material. Click a heading to sort.</p>\n"
                     "<table id=\"models\">\n<thead><tr><th class=\"sortable\">model</th><th class=\"sortable\">status</th>"
                     "<th class=\"sortable\">fit</th>";
  const auto& sentences = figureSentences();
  // These columns follow model, status and fit, in the order in which cells() fills them below.
  for (const auto& s : sentences) html += "<th class=\"sortable\">" + escaped(s.first) + "</th>";
  html += "<th>page or reason</th></tr></thead>\n<tbody>\n";
  for (const auto& r : rows) {
    html += "<tr><td>" + escaped(r.model) + "</td><td>" + escaped(r.status) + "</td><td>" + escaped(r.fit) + "</td>";
    if (r.delivered != nullptr && r.delivered->ok()) {
      // Polarity is a word, so its value is left empty and the sort falls back to the visible
      // text; parseFloat would make NaN of it.
      for (const auto& c : cells(*r.delivered))
        html += "<td class=\"num\" data-value='" + escaped(c.value == "\"same\"" || c.value == "\"inverted\"" ? "" : c.value) + "'>" +
                escaped(c.text) + "</td>";
    } else {
      // A model without figures still gets one dash per figure. With fewer cells, its last column
      // would slide left and the sort would read the wrong cell.
      for (std::size_t i = 0; i < sentences.size(); ++i) html += "<td class=\"num\" data-value=''>-</td>";
    }
    // An empty page means there is nothing to link to, and the reason is shown instead. A path is
    // percent-encoded first and then escaped for the attribute; it is resolved relative to this
    // index's folder.
    html += r.page.empty() ? "<td>" + escaped(r.reason) + "</td>"
                           : "<td><a href=\"" + escaped(linkTo(r.page)) + "\">" + escaped(r.model) + "</a></td>";
    html += "</tr>\n";
  }
  html += "</tbody>\n</table>\n" + std::string(kSortScript) + "\n</body>\n</html>\n";
  return writeWhole(folder / "index.html", html, error);
}

}  // namespace tonelink::cli
