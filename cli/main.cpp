// tonelink: command-line host of the tonelink library.
#include <cstdarg>
#include <cstdio>
#include <cstring>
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

#include "cli/CliCommands.h"
#include "cli/CliTicks.h"
#include "nam/kernels.h"

namespace tonelink::cli {
namespace {

std::FILE* toolOut = nullptr;
bool verboseRun = false;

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

int fail(const std::string& message, int code) {
  std::cerr << "tonelink: " << message << "\n";
  return code;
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
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out || !out.write(data, static_cast<std::streamsize>(size)) || !out.flush()) {
    error = "cannot write '" + path + "'";
    return false;
  }
  return true;
}

namespace {

const Command kCommands[] = {
    {"selfcheck", "", "exercise the library end to end and report what was checked", runSelfCheck},
    {"ports", "[--simulate]", "list MIDI input and output ports with their indexes", runPorts},
    {"send", "(--port NAME | --simulate [--latency MS] [--faults D,R,C]) ADDR CMD [HEX]", "send one command to a device and print its answer", runSend},
    {"firmware", "info|update|pack ...", "check an image, write it to a device, or build a test image", runFirmware},
    {"wav", "normalize IN [--rate HZ]", "convert a WAV file to mono 24-bit (44100 Hz) in the cache folder", runWav},
    {"render", "(MODEL.nam | AMP.clo) IN.wav OUT.wav",
     "play a WAV file through a neural amp model (at the model's rate) or a clone record's chain (at 44100 Hz)",
     runRender},
    {"testsignal", "OUT.wav", "write the 71 s conversion stimulus (mono, 44100 Hz)", runTestSignal},
    {"demo-model", "OUT.nam", "write a small demonstration model file", runDemoModel},
    {"convert",
     "MODEL.nam [-o OUT.clo] [--signal TEST.wav] [--fit matched|exact] [--max-steps N] [--report DIR]\n"
     "       tonelink convert (MODEL.nam... | DIR) [-o OUTDIR] [-j N] [--fit matched|exact] [--report DIR] [--csv FILE]",
     "fit the device's amp chain to a model (matched by default) and write its clone record; several models or a "
     "folder of them convert N at a time (default: one per core) with a summary table and CSV",
     runConvert},
    {"fit", "STIMULUS.wav RESPONSE.wav [-o OUT.clo] [--fit matched|exact] [--report DIR]",
     "fit the device's amp chain to a recording of the stimulus (a re-amped amp or pedal, or another program's render)",
     runFit},
    {"drum", "render|play PATTERN.mid --kit DIR ...",
     "render a drum pattern to a WAV file (render), or play it on the default audio output (play)", runDrum},
    {"compress", "FILE OUT", "LZO1X-1 compress FILE (at most 46996 bytes) into OUT", runCompress},
    {"decompress", "FILE OUT", "decompress an LZO1X block FILE into OUT", runDecompress},
};

void printHelp() {
  say("usage: tonelink [--verbose] <command> [arguments]\n\n"
      "--verbose  also show the library's trace lines (hidden otherwise)\n"
      "--version  the library version and the model kit's CPU level\n"
      "tonelink <command> --help  the command's usage\n\ncommands:\n");
  for (const Command& c : kCommands) {
    std::string head = std::string(c.name) + " " + c.usage;
    say("  %-46s %s\n", head.c_str(), c.summary);
  }
}

}  // namespace
}  // namespace tonelink::cli

int main(int argc, char** argv) {
  using namespace tonelink::cli;
  // --verbose may stand anywhere; it is taken out before the command sees its arguments.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--verbose") == 0)
      verboseRun = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  if (!verboseRun) quietLibrary();
  const struct Flush {
    ~Flush() { std::fflush(out()); }
  } flushAtExit;
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    printHelp();
    return argc < 2 ? 2 : 0;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    say("tonelink %s (model kit: %s kernels)\n", TONELINK_CLI_VERSION, nam::kernels::name(nam::kernels::level()));
    return 0;
  }
  for (const Command& c : kCommands) {
    if (std::strcmp(argv[1], c.name) == 0) {
      for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
          say("usage: tonelink %s %s\n\n%s\n", c.name, c.usage, c.summary);
          return 0;
        }
      }
      int rc = 1;
      try {
        rc = c.run(Args(argv + 2, argv + argc));
      } catch (const std::exception& e) {
        rc = fail(e.what());
      }
      shutdownLibrary();
      return rc;
    }
  }
  printHelp();
  return fail(std::string("unknown command '") + argv[1] + "'", 2);
}
