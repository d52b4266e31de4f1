// The tonelink command-line tool: a host of the library. Each family of
// subcommands lives in its own file and registers in kCommands (main.cpp).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tonelink::cli {

using Args = std::vector<std::string>;

struct Command {
  const char* name;
  const char* usage;    // arguments, shown in the help text
  const char* summary;  // one line
  int (*run)(const Args& args);  // args after the subcommand name; returns the exit code
};

int runCompress(const Args& args);
int runDecompress(const Args& args);
int runSelfCheck(const Args& args);
int runPorts(const Args& args);
int runSend(const Args& args);
int runFirmware(const Args& args);
int runWav(const Args& args);
int runRender(const Args& args);
int runTestSignal(const Args& args);
int runDemoModel(const Args& args);
int runConvert(const Args& args);
int runFit(const Args& args);
int runDrum(const Args& args);

/// The tool's own standard output. Unless --verbose is given, the process'
/// standard output (where the library prints its trace lines) goes to the null
/// device and the tool writes here, to the standard output it was started with.
std::FILE* out();

/// printf to out().
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
int say(const char* format, ...);

/// True when --verbose was given: the library's trace lines and the tool's
/// progress notes are shown.
bool verbose();

/// Prints "tonelink: <message>" to stderr and returns exit code 1 (2 for usage errors).
int fail(const std::string& message, int code = 1);

/// path made absolute (against the working folder), as UTF-8 text.
std::string absoluteUtf8(const std::string& path);

bool readFile(const std::string& path, std::vector<char>& out, std::string& error);
bool writeFile(const std::string& path, const char* data, std::size_t size, std::string& error);

}  // namespace tonelink::cli
