// The tonelink command-line tool: a host of the library. Each family of
// subcommands lives in its own file, which declares its arguments with CLI11
// (addXxx) and does the work; main.cpp parses the command line and runs the
// chosen command.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tonelink::cli {

/// A command's work once its arguments have parsed; returns the exit code
/// (0 done, 1 the job failed).
using Job = std::function<int()>;

/// Adds the subcommand name to parent; job runs when the command line chose
/// it and parsed without error.
CLI::App* addCommand(CLI::App& parent, const std::string& name, const std::string& summary, Job job);

void addSelfCheck(CLI::App& app);
void addDevice(CLI::App& app);       // ports, send
void addFirmware(CLI::App& app);     // firmware info|update|pack
void addWav(CLI::App& app);          // wav normalize
void addRender(CLI::App& app);
void addStimulus(CLI::App& app);     // testsignal, demo-model
void addConvert(CLI::App& app);
void addFit(CLI::App& app);
void addReport(CLI::App& app);
void addDrum(CLI::App& app);         // drum render|play
void addCompression(CLI::App& app);  // compress, decompress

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

/// Prints "tonelink: <message>" to stderr and returns exit code 1.
int fail(const std::string& message);

/// path made absolute (against the working folder), as UTF-8 text.
std::string absoluteUtf8(const std::string& path);

bool readFile(const std::string& path, std::vector<char>& out, std::string& error);
bool writeFile(const std::string& path, const char* data, std::size_t size, std::string& error);

}  // namespace tonelink::cli
