/*
 * Turns a fitted model and its measurements into a report folder: CSV columns, a summary text, a
 * JSON file of figures and a Python script that draws the plots. writeReportFiles runs the stages
 * in the order they depend on each other: the data, which also creates the folder, then the JSON,
 * then the drawing, which reads the CSV files back. File errors stop the work and travel up in the
 * error string, while a failure to draw is only noted on stderr. CSV headers and summary keys are
 * a contract with the embedded script, which looks values up by name.
 */
#include "cli/ConvertReport.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "cli/CliCommands.h"
#include "clone/analysis/RKFftw.h"

namespace tonelink::cli {
namespace {

namespace fs = std::filesystem;

// Plotting is left to matplotlib: the tool only writes numbers, and anyone can
// rerun or edit the script on the same data.
constexpr const char* kPlotScript = R"PY("""Draws the tonelink conversion report from the CSV files in a folder.

usage: python3 plot_report.py [FOLDER]   (default: the folder of this script)
"""
import os
import sys

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
except ImportError as error:
    print(f"plot_report: {error}", file=sys.stderr)
    sys.exit(3)

folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))


def load(name):
    return np.genfromtxt(os.path.join(folder, name), delimiter=",", names=True)


info = {}
with open(os.path.join(folder, "summary.txt"), encoding="utf-8") as f:
    for line in f:
        key, sep, value = line.partition(":")
        if sep:
            info[key.strip()] = value.strip()
nyquist = float(info.get("analysis rate", "48000").split()[0]) / 2


def save(fig, name):
    fig.tight_layout()
    fig.savefig(os.path.join(folder, name), dpi=110)
    plt.close(fig)


def span(values, floor_db):
    top = float(np.max(values))
    return max(float(np.min(values)), top - floor_db) - 3, top + 3


# The model's level curve (window peaks of the level sweep) and the shaper fitted to it:
# on linear axes, and against the input level in dB, where the sweep's steps are even.
curve, shaper = load("level_curve.csv"), load("waveshaper.csv")
fig, axes = plt.subplots(1, 2, figsize=(12, 5.2))
ax = axes[0]
ax.plot(shaper["input"], shaper["output"], color="C1", lw=2, label="fitted waveshaper")
ax.plot(curve["input_peak"], curve["output_peak"], "o", ms=4, color="C0", label="model: output peak per input peak")
ax.axhline(0, color="0.5", lw=0.8)
ax.axvline(0, color="0.5", lw=0.8)
ax.set_xlabel("input peak (negative: negative half-wave)")
ax.set_ylabel("output peak")
ax.legend(loc="upper left")
ax = axes[1]
for sign, color, name in ((1, "C0", "positive"), (-1, "C2", "negative")):
    pick = curve["input_peak"] * sign > 0
    level = 20 * np.log10(curve["input_peak"][pick] * sign)
    ax.plot(level, curve["output_peak"][pick] * sign, "o", ms=4, color=color, label=f"model, {name} peaks")
    pick = shaper["input"] * sign > 0
    ax.plot(20 * np.log10(shaper["input"][pick] * sign), shaper["output"][pick] * sign, color=color, lw=1.5,
            alpha=0.7, label=f"waveshaper, {name} half")
ax.set_xlim(-50, 1)
ax.set_xlabel("input peak (dBFS)")
ax.set_ylabel("|output peak|")
ax.legend(loc="best")
for ax in axes:
    ax.grid(alpha=0.3)
fig.suptitle("Level curve: waveshaper " + info.get("waveshaper", ""))
save(fig, "level_curve.png")

eq = load("equalisers.csv")
fig, axes = plt.subplots(2, 1, figsize=(8, 6.5), sharex=True)
for ax, key, title in ((axes[0], "h1_db", "input equaliser h1 (before the waveshaper)"),
                       (axes[1], "h2_db", "output equaliser h2 (after the waveshaper, includes the output level)")):
    ax.semilogx(eq["hz"], eq[key], color="C2")
    ax.set_ylim(*span(eq[key][eq["hz"] >= 20], 60))
    ax.set_title(title)
    ax.set_ylabel("magnitude (dB)")
    ax.grid(True, which="both", alpha=0.3)
axes[1].set_xlabel("frequency (Hz)")
axes[1].set_xlim(20, nyquist)
save(fig, "equalisers.png")

sp = load("spectra.csv")
fig, axes = plt.subplots(2, 1, figsize=(8, 7), sharex=True, gridspec_kw={"height_ratios": [2, 1]})
for key, color, name in (("model", "C0", "model"), ("clone", "C3", "clone (device chain)")):
    axes[0].semilogx(sp["hz"], sp[key + "_db"], color=color, lw=0.6, alpha=0.3)
    axes[0].semilogx(sp["hz"], sp[key + "_smooth_db"], color=color, lw=1.8, label=name + ", 1/6 octave")
axes[0].set_ylim(*span(np.concatenate([sp["model_smooth_db"], sp["clone_smooth_db"]]), 80))
axes[0].set_ylabel("level (dB re full-scale sine)")
axes[0].set_title("Held-out guitar material: model vs clone\nESR " + info.get("held-out ESR", "?") +
                  ", spectral difference " + info.get("held-out spectral difference", "?").split(" (")[0])
axes[0].legend()
difference = sp["clone_smooth_db"] - sp["model_smooth_db"]
axes[1].semilogx(sp["hz"], difference, color="C4")
axes[1].axhline(0, color="0.5", lw=0.8)
axes[1].axvspan(80, 10000, color="0.9", zorder=0)
axes[1].set_ylim(max(-20, float(np.min(difference)) - 2), min(20, float(np.max(difference)) + 2))
axes[1].set_ylabel("clone - model (dB)")
axes[1].set_xlabel("frequency (Hz)")
axes[1].set_xlim(20, nyquist)
for ax in axes:
    ax.grid(True, which="both", alpha=0.3)
save(fig, "spectra.png")

# Every fit's record as the device plays it, against the model (or the recording) on the same material.
if os.path.exists(os.path.join(folder, "clones_waveforms.csv")):
    wave, spectra = load("clones_waveforms.csv"), load("clones_spectra.csv")
    fits = [name for name in wave.dtype.names if name not in ("time_ms", "model")]
    reference = "recording" if "recording" in info else "model"
    fig, axes = plt.subplots(2, 1, figsize=(9, 8.5), gridspec_kw={"height_ratios": [1, 1.2]})
    axes[0].plot(wave["time_ms"], wave["model"], color="k", lw=1.8, label=reference)
    for k, name in enumerate(fits):
        axes[0].plot(wave["time_ms"], wave[name], color=f"C{k + 1}", lw=1.0, label=name.replace("_", "-") + " record")
    axes[0].axhline(0, color="0.5", lw=0.8)
    axes[0].set_xlabel("time (ms)")
    axes[0].set_ylabel("output")
    axes[0].set_title("Through the records at 44100 Hz: " + reference + " and clones, around the loudest attack")
    axes[0].legend(loc="upper right")
    axes[1].semilogx(spectra["hz"], spectra["model_smooth_db"], color="k", lw=2.0, label=reference)
    for k, name in enumerate(fits):
        axes[1].semilogx(spectra["hz"], spectra[name + "_smooth_db"], color=f"C{k + 1}", lw=1.4,
                         label=name.replace("_", "-") + " record")
    smooth = [spectra["model_smooth_db"]] + [spectra[name + "_smooth_db"] for name in fits]
    axes[1].set_ylim(*span(np.concatenate(smooth), 80))
    axes[1].axvspan(80, 10000, color="0.93", zorder=0)
    axes[1].set_xlim(20, 22050)
    axes[1].set_xlabel("frequency (Hz)")
    axes[1].set_ylabel("level, 1/6 octave (dB re full-scale sine)")
    axes[1].legend(loc="lower left")
    for ax in axes:
        ax.grid(True, which="both", alpha=0.3)
    save(fig, "clones.png")
)PY";

// u8string() yields std::string or std::u8string depending on the C++ standard in use; copying
// through iterators accepts both.
std::string utf8(const fs::path& p) {
  const auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Seven significant digits, about what a float holds: 0.123456789 becomes "0.1234568".
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", v);
  return text;
}

// Columns of equal length under a header line.
bool writeCsv(const fs::path& path, const std::vector<std::string>& header, const std::vector<std::vector<double>>& columns,
              std::string& error) {
  std::string text;
  // Header and data rows share this lambda, so their separators and line ends cannot drift apart;
  // the callback supplies the text of column c.
  auto row = [&text](std::size_t count, const std::function<std::string(std::size_t)>& cell) {
    for (std::size_t c = 0; c < count; ++c) {
      if (c > 0) text += ',';
      text += cell(c);
    }
    text += '\n';
  };
  row(header.size(), [&](std::size_t c) { return header[c]; });
  // The first column sets the row count and the others are indexed without a check, so they must
  // be at least as long. Without columns, or with empty ones, the file holds just the header line.
  const std::size_t rows = columns.empty() ? 0 : columns[0].size();
  for (std::size_t r = 0; r < rows; ++r) row(columns.size(), [&](std::size_t c) { return number(columns[c][r]); });
  return writeFile(utf8(path), text.data(), text.size(), error);
}

bool writeText(const fs::path& path, const std::string& text, std::string& error) {
  return writeFile(utf8(path), text.data(), text.size(), error);
}

// The floor of 1e-20 turns zero power into -200 dB instead of minus infinity, which would spoil
// the plots' axis limits.
double db(double power) { return 10.0 * std::log10(std::max(power, 1e-20)); }

// |H| in dB of an FIR at fftSize / 2 bins above DC.
std::vector<double> responseDb(const std::vector<float>& taps, int fftSize) {
  // A real transform of fftSize samples yields fftSize / 2 + 1 complex bins, stored as pairs of
  // floats: 8192 samples need 4097 bins, so 8194 floats.
  auto in = clone::fftwFloats(fftSize), out = clone::fftwFloats(fftSize + 2);
  // The copy is capped at the buffer's size, so taps beyond fftSize do not enter the response.
  std::copy_n(taps.begin(), std::min<std::size_t>(taps.size(), static_cast<std::size_t>(fftSize)), in.get());
  fftwf_execute_dft_r2c(clone::realForwardPlan(fftSize), in.get(), clone::asComplex(out.get()));
  std::vector<double> result;
  // Bin k has its real part at 2k and its imaginary part at 2k + 1. Counting from 1 leaves out DC,
  // which a logarithmic frequency axis cannot show; binHz must run over the same k, or the two
  // columns no longer pair up.
  for (int k = 1; k <= fftSize / 2; ++k)
    result.push_back(db(static_cast<double>(out[2 * k]) * out[2 * k] + static_cast<double>(out[2 * k + 1]) * out[2 * k + 1]));
  return result;
}

std::vector<double> binHz(int fftSize, double rate) {
  std::vector<double> hz;
  // For fftSize 8192 at 48000 Hz this gives 4096 values, from 5.859375 Hz at k = 1 to 24000 Hz at
  // k = 4096.
  for (int k = 1; k <= fftSize / 2; ++k) hz.push_back(k * rate / fftSize);
  return hz;
}

std::string signedText(double v, int decimals) {
  char text[64];
  // The + flag writes a sign on positive values as well: 1.25 with two decimals becomes "+1.25".
  std::snprintf(text, sizeof text, "%+.*f", decimals, v);
  return text;
}


std::string padded(std::string text, std::size_t width) {
  // Text already at or beyond the width comes back whole; nothing is cut.
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string columnName(std::string name) {
  // numpy's genfromtxt drops dashes from column names, so "device-exact" would be read as
  // "deviceexact". The script turns the underscores back into dashes for its legends.
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// A short window of the model and every clone, on the first clone's model
// axis: clone k's output at i is compared with response[i + lag_k].
bool writeClones(const fs::path& folder, const std::vector<FitFigures>& fits, std::string& error) {
  // figures and both header lists grow together in the loop below, so record k always belongs to
  // column k + 2, behind the two fixed columns. A fit without usable figures is left out of all
  // three.
  std::vector<const clone::RecordFigures*> figures;
  std::vector<std::string> header{"time_ms", "model"}, spectraHeader{"hz", "model_smooth_db"};
  for (const auto& fit : fits)
    if (fit.figures != nullptr && fit.figures->ok()) {
      figures.push_back(fit.figures);
      header.push_back(columnName(fit.name));
      spectraHeader.push_back(columnName(fit.name) + "_smooth_db");
    }
  // Having nothing to compare counts as success: the script draws clones.png only if it finds
  // clones_waveforms.csv.
  if (figures.empty()) return true;
  const clone::RecordFigures& ref = *figures.front();
  constexpr double kRate = 44100.0;
  const std::size_t n = ref.model.size();
  const std::size_t leadIn = static_cast<std::size_t>(clone::kFidelityLeadIn * kRate);
  // The search for the loudest model sample starts behind the lead-in; the cap at n keeps a model
  // shorter than that from being indexed. The strict comparison keeps the earliest of equal peaks.
  std::size_t peak = std::min(leadIn, n);
  for (std::size_t i = peak; i < n; ++i)
    if (std::abs(ref.model[i]) > std::abs(ref.model[peak])) peak = i;
  // At 44100 Hz, 220 samples are 5 ms and 1102 are 25 ms. A peak at leadIn + 1000 gives the window
  // leadIn + 780 up to leadIn + 1882. A peak within 220 samples of the lead-in starts the window
  // at leadIn, so lead-in samples are not shown; the end is cut at n.
  const std::size_t from = peak > leadIn + 220 ? peak - 220 : std::min(leadIn, n), to = std::min(n, from + 1102);  // 5 ms before, 25 ms
  std::vector<std::vector<double>> columns(header.size());
  for (std::size_t i = from; i < to; ++i) {
    // Time counts from the model's first sample, lead-in included: sample 4410 is at 100 ms.
    columns[0].push_back(1000.0 * static_cast<double>(i) / kRate);
    columns[1].push_back(ref.model[i]);
    for (std::size_t k = 0; k < figures.size(); ++k) {
      const auto& c = figures[k]->clone;
      // A clone shorter than the model is filled up with zeros, because writeCsv needs all columns
      // to reach the same row count.
      columns[k + 2].push_back(i < c.size() ? c[i] : 0.0);
    }
  }
  // The frequency axis and the model's curve come from the first record, so the other records'
  // spectra must have been taken over the same bins.
  std::vector<std::vector<double>> spectra{ref.spectra.hz, ref.spectra.modelSmooth};
  for (const auto* f : figures) spectra.push_back(f->spectra.cloneSmooth);
  return writeCsv(folder / "clones_waveforms.csv", header, columns, error) &&
         writeCsv(folder / "clones_spectra.csv", spectraHeader, spectra, error);
}

}  // namespace

std::vector<std::string> figureTable(const std::string& heading, const std::vector<FitFigures>& fits) {
  constexpr std::size_t kLabel = 26, kColumn = 20;
  std::string head = "  " + padded("figure", kLabel);
  for (const auto& fit : fits) head += padded(fit.name, kColumn);
  while (!head.empty() && head.back() == ' ') head.pop_back();
  std::vector<std::string> lines{heading, head};
  using Cell = std::string (*)(const clone::RecordFigures&);
  // Lambdas without captures convert to plain function pointers, so one figure is one label and
  // one formatter here. A formatter is called only for figures that are present and ok(), which is
  // why none of them checks.
  const std::pair<const char*, Cell> rows[] = {
      {"ESR as is", [](const clone::RecordFigures& f) {
         // ESR is a ratio of energies, hence the factor 10: 0.01 prints as "0.01 (-20.0 dB)".
         return generalText(f.esr) + " (" + fixedText(10.0 * std::log10(f.esr), 1) + " dB)";
       }},
      {"ESR after gain and lag", [](const clone::RecordFigures& f) {
         // The floor limits the dB text to -120.0 for a match that leaves no error at all; the
         // plain number before it is printed unfloored.
         return generalText(f.alignedEsr) + " (" + fixedText(10.0 * std::log10(std::max(f.alignedEsr, 1e-12)), 1) + " dB)";
       }},
      {"latency", [](const clone::RecordFigures& f) { return signedText(f.latencyMs(), 2) + " ms"; }},
      {"level difference", [](const clone::RecordFigures& f) { return signedText(f.levelDb, 1) + " dB"; }},
      {"polarity", [](const clone::RecordFigures& f) { return std::string(f.inverted ? "inverted" : "same"); }},
      {"spectral difference", [](const clone::RecordFigures& f) { return fixedText(f.spectra.meanDifferenceDb, 1) + " dB"; }},
  };
  for (const auto& [label, cell] : rows) {
    std::string line = "  " + padded(label, kLabel);
    // The dash is padded like a real value, so the columns to its right stay under their headings.
    for (const auto& fit : fits) line += padded(fit.figures != nullptr && fit.figures->ok() ? cell(*fit.figures) : "-", kColumn);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool writeFidelityJson(const std::string& dir, const std::string& material, double seconds, const std::vector<FitFigures>& fits,
                       std::string& error) {
  // JSON has no NaN or infinity, so such figures become null. Inside this function the lambda
  // hides the CSV helper of the same name, and the doubles keep their full precision instead of
  // seven digits.
  auto number = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); };
  // Starting from an explicit object makes the file say {} rather than null when no fit has
  // figures.
  nlohmann::json records = nlohmann::json::object();
  for (const auto& fit : fits) {
    if (fit.figures == nullptr || !fit.figures->ok()) continue;
    const clone::RecordFigures& f = *fit.figures;
    // ReportPage.cpp repeats these key names in kKeys to label its table rows, so a rename has to
    // be made in both places.
    records[fit.name] = {{"esr_as_is", number(f.esr)},
                         {"esr_after_gain_and_lag", number(f.alignedEsr)},
                         {"latency_ms", number(f.latencyMs())},
                         {"level_db", number(f.levelDb)},
                         {"polarity", f.inverted ? "inverted" : "same"},
                         {"spectral_db", number(f.spectra.meanDifferenceDb)}};
  }
  const nlohmann::json doc = {{"material", material}, {"seconds", seconds}, {"records", records}};
  // No folder is created here; dir must exist by now, which writeReportFiles ensures by calling
  // writeReportData first.
  return writeText(fs::u8path(dir) / "fidelity.json", doc.dump(2) + "\n", error);
}

bool writeReportData(const std::string& dir, const ReportInput& input, std::string& error) {
  const fs::path folder = fs::u8path(dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The outcome is judged by whether the folder is there, not by ec, so a folder that existed
  // before and one just created are treated alike.
  if (!fs::is_directory(folder)) {
    error = "cannot create the report folder '" + dir + "'";
    return false;
  }
  // fitted and spectra are dereferenced without a check, so the caller must set both, even when
  // fits is empty.
  const RKKPA& kpa = *input.fitted;
  const SpectraComparison& spectra = *input.spectra;
  const double rate = kpa.sampleRate;

  const auto& cx = kpa.shaperFit.curveX;
  // Entry i of the two lists is one point of the level curve, so curveX and curveY must have equal
  // length.
  std::vector<double> inPeak(cx.begin(), cx.end()), outPeak(kpa.shaperFit.curveY.begin(), kpa.shaperFit.curveY.end());
  std::vector<double> shaperIn, shaperOut;
  if (!cx.empty()) {
    const auto [lo, hi] = std::minmax_element(cx.begin(), cx.end());
    // The shaper is sampled at 401 evenly spaced inputs over the measured range, both ends
    // included. From -1 to 1 the step is 0.005, with i = 200 at 0. An empty level curve skips
    // this, and both CSV files then hold a header only.
    for (int i = 0; i <= 400; ++i) {
      const float v = *lo + (*hi - *lo) * static_cast<float>(i) / 400.0f;
      shaperIn.push_back(v);
      shaperOut.push_back(RKKPA::shaperCurve(kpa.shaper, v));
    }
  }

  // Both equalisers and the frequency column use this one size, which gives them 4096 rows each.
  constexpr int kEqFft = 8192;

  std::string summary;
  // The script splits each line at its first colon and looks keys up by name. From "analysis rate:
  // 48000 Hz", for example, it takes the first word, 48000, and halves it for the right edge of
  // the plots.
  for (const auto& line : input.summary) summary += line + "\n";

  // The chain stops at the first file that fails, so error describes that one and the files
  // written before it stay in the folder.
  return writeCsv(folder / "level_curve.csv", {"input_peak", "output_peak"}, {inPeak, outPeak}, error) &&
         writeCsv(folder / "waveshaper.csv", {"input", "output"}, {shaperIn, shaperOut}, error) &&
         writeCsv(folder / "equalisers.csv", {"hz", "h1_db", "h2_db"},
                  {binHz(kEqFft, rate), responseDb(kpa.h1, kEqFft), responseDb(kpa.h2, kEqFft)}, error) &&
         writeCsv(folder / "spectra.csv", {"hz", "model_db", "clone_db", "model_smooth_db", "clone_smooth_db"},
                  {spectra.hz, spectra.model, spectra.clone, spectra.modelSmooth, spectra.cloneSmooth}, error) &&
         writeClones(folder, input.fits, error) && writeText(folder / "summary.txt", summary, error) &&
         writeText(folder / "plot_report.py", kPlotScript, error);
}

namespace {

// Exit code of one interpreter run on the script (255 with no output when it
// could not be executed), and what it printed.
uint32_t runPython(const juce::String& python, const std::string& script, const std::string& dir, juce::String& output) {
  juce::ChildProcess child;
  // An argument array: no shell, so no quoting of the paths.
  if (!child.start(juce::StringArray{python, juce::String::fromUTF8(script.c_str()), juce::String::fromUTF8(dir.c_str())}))
    return 255;
  // The output is drained before waiting: a child that fills the pipe while nobody reads would
  // block and never exit. The two-minute limit below therefore starts only after the reading has
  // ended.
  output = child.readAllProcessOutput();
  child.waitForProcessToFinish(120000);
  return child.getExitCode();
}

}  // namespace

bool drawReport(const std::string& dir, std::string& message) {
  const std::string script = utf8(fs::u8path(dir) / "plot_report.py");
  // The first python3 on PATH may be a private one without matplotlib while
  // the system's (where the distribution package installs it) has it.
  juce::StringArray pythons{"python3"};
#if !defined(_WIN32)
  // The second candidate is added only when it exists, so on a machine without it the verdict
  // stays that of the first python3.
  if (juce::File("/usr/bin/python3").existsAsFile()) pythons.add("/usr/bin/python3");
#endif
  juce::String output;
  uint32_t code = 255;
  for (const auto& python : pythons) {
    output.clear();
    code = runPython(python, script, dir, output);
    if (code == 0) return true;
    // Another interpreter is tried only after exit 3, the script's own code for a failed import,
    // or when this one could not be run. For example, 3 from the first and 0 from the second
    // counts as success, whereas 1 from the first ends the loop.
    if (code != 3 && !(code == 255 && output.isEmpty())) break;  // the script itself failed: retrying will not help
  }
  const std::string where = "; the report's data and plot_report.py are in " + dir;
  // code and output are those of the last interpreter tried, so the message describes that run.
  if (code == 3)
    message = "matplotlib is not installed for python3 (" + output.trim().toStdString() + ")" + where;
  else if (code == 255 && output.isEmpty())
    message = "python3 was not found" + where;
  else
    message = "plot_report.py failed (exit " + std::to_string(code) + "): " + output.trim().toStdString();
  return false;
}

std::string fixedText(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

std::string generalText(double v) {
  char text[64];
  // Four significant digits, with an exponent for very small values: 0.0123456 becomes "0.01235"
  // and 0.00001234 becomes "1.234e-05".
  std::snprintf(text, sizeof text, "%.4g", v);
  return text;
}

bool writeReportFiles(const std::string& dir, const ReportInput& input, const std::string& material, double seconds,
                      std::string& error) {
  if (!writeReportData(dir, input, error) || !writeFidelityJson(dir, material, seconds, input.fits, error)) return false;
  std::string message;
  // Missing plots do not fail the report: the numbers are complete without them, and the script
  // lies in the folder to be run later.
  if (!drawReport(dir, message)) std::fprintf(stderr, "tonelink: no plots drawn: %s\n", message.c_str());
  return true;
}

}  // namespace tonelink::cli
