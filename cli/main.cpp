// tonelink: command-line host of the tonelink library.
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "bridge/RKAtomicFile.h"
#include "cli/CliCommands.h"
#include "cli/CliTicks.h"
#include "nam/kernels.h"

namespace tonelink::cli {
namespace {

std::FILE* toolOut = nullptr;
bool verboseRun = false;
Job chosenJob;

// Keeps the library's standard-output trace out of the tool's output: the
// process' descriptor 1 goes to the null device, and the tool writes to a
// copy of the descriptor it was started with.
void quietLibrary() {
  std::fflush(stdout);
#ifdef _WIN32
  const int saved = _dup(1);
  const int null = _open("NUL", _O_WRONLY);
  std::FILE* file = saved >= 0 ? _fdopen(saved, "w") : nullptr;
  if (file == nullptr || null < 0 || _dup2(null, 1) != 0) return;
  _close(null);
#else
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::FILE* file = saved >= 0 ? fdopen(saved, "w") : nullptr;
  if (file == nullptr || null < 0 || dup2(null, 1) < 0) return;
  close(null);
#endif
  toolOut = file;
}

}  // namespace

std::FILE* out() { return toolOut != nullptr ? toolOut : stdout; }

int say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vfprintf(out(), format, args);
  va_end(args);
  return n;
}

bool verbose() { return verboseRun; }

int fail(const std::string& message) {
  std::cerr << "tonelink: " << message << "\n";
  return 1;
}

std::string absoluteUtf8(const std::string& path) {
  std::error_code ec;
  const auto p = std::filesystem::absolute(std::filesystem::u8path(path), ec);
  const auto s = ec ? std::filesystem::u8path(path).u8string() : p.u8string();
  return std::string(s.begin(), s.end());
}

bool readFile(const std::string& path, std::vector<char>& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open '" + path + "' for reading";
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "cannot read '" + path + "'";
    return false;
  }
  return true;
}

bool writeFile(const std::string& path, const char* data, std::size_t size, std::string& error) {
  juce::String reason;
  const juce::String absolute = juce::String::fromUTF8(absoluteUtf8(path).c_str());
  if (tonelink::bridge::writeWholeFile(juce::File(absolute), data, size, &reason)) return true;
  error = reason.toStdString();
  return false;
}

CLI::App* addCommand(CLI::App& parent, const std::string& name, const std::string& summary, Job job) {
  CLI::App* command = parent.add_subcommand(name, summary);
  // Runs only once the whole line has parsed; main runs the job after that.
  command->callback([job = std::move(job)] { chosenJob = job; });
  return command;
}

namespace {

// The usage line comes first, as it always has: scripts match
// "usage: tonelink COMMAND".
class HelpFormat : public CLI::Formatter {
 public:
  HelpFormat() { label("Usage", "usage"); }
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    return make_usage(app, name) + "\n" + make_description(app) + make_positionals(app) + make_groups(app, mode) +
           make_subcommands(app, mode) + "\n" + make_footer(app);
  }
};

// A line that does not parse: what is wrong, then the usage of the command it
// was meant for (the command list when no command was chosen).
int usageError(const CLI::App& app, const HelpFormat& format, const CLI::ParseError& error) {
  const CLI::App* at = &app;
  std::string name = app.get_name();
  while (!at->get_subcommands().empty()) {
    at = at->get_subcommands().front();
    name += " " + at->get_name();
  }
  std::string message = error.what();
  // CLI11 would only say that a command is missing; name the word that stood there.
  const std::vector<std::string> rest = app.remaining(true);
  if (at->get_require_subcommand_min() > 0 && !rest.empty() && !rest.front().empty())
    message = (rest.front()[0] == '-' ? "unknown option '" : "unknown command '") + rest.front() + "'";
  std::cerr << "tonelink: " << message << "\n";
  if (at == &app)
    std::cerr << format.make_help(at, name, CLI::AppFormatMode::Normal);
  else
    std::cerr << format.make_usage(at, name) << "'" << name << " --help' describes the arguments\n";
  return 2;
}

}  // namespace
}  // namespace tonelink::cli

int main(int argc, char** argv) {
  using namespace tonelink::cli;
  CLI::App app("command-line host of the tonelink library", "tonelink");
  const auto format = std::make_shared<HelpFormat>();
  app.formatter(format);
  app.set_help_flag("-h,--help", "this help; after a command, the command's usage and arguments");
  app.set_version_flag(
      "--version",
      [] {
        return std::string("tonelink ") + TONELINK_CLI_VERSION + " (model kit: " +
               nam::kernels::name(nam::kernels::level()) + " kernels)";
      },
      "the library version and the model kit's CPU level");
  app.add_flag("--verbose", verboseRun, "also show the library's trace lines (hidden otherwise)");
  // Subcommands inherit these: --verbose may stand anywhere on the line, and a
  // path such as /tmp/x is never taken for a Windows-style option.
  app.fallthrough();
  app.allow_windows_style_options(false);
  app.require_subcommand(1);

  addSelfCheck(app);
  addDevice(app);
  addFirmware(app);
  addWav(app);
  addRender(app);
  addStimulus(app);
  addConvert(app);
  addFit(app);
  addReport(app);
  addDrum(app);
  addCompression(app);
  addCommand(app, "help", "", [&app, format] {
    say("%s", format->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal).c_str());
    return 0;
  })->group("");  // "tonelink help" as ever, left out of the command list
  app.footer("'tonelink COMMAND --help' describes a command's arguments.");  // after the commands: they would inherit it

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    say("%s", app.help().c_str());
    return 0;
  } catch (const CLI::CallForVersion& e) {
    say("%s\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    return usageError(app, *format, e);
  }

#ifdef SIGXFSZ
  // Past a file-size limit a write then fails and is reported like a full
  // disk, instead of the signal ending the tool with a file half written.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  if (!verboseRun) quietLibrary();
  const struct Flush {
    ~Flush() { std::fflush(out()); }
  } flushAtExit;
  int rc = 1;
  try {
    rc = chosenJob();
  } catch (const std::exception& e) {
    rc = fail(e.what());
  }
  shutdownLibrary();
  return rc;
}
