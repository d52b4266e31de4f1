// RKFileLog: the process-wide diagnostic log, "logfile.txt" in the cache
// folder. Each process run starts the file afresh; every entry is on disk when
// Log returns. Callable from any thread; never throws and never reports.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

class RKFileLog {
 public:
  /// The only level in use; its tag in the file is "DBGL_INFO:".
  static constexpr int DBGL_INFO = 0x40;

  /// The one instance, made on first use (exactly once, even when threads race).
  static RKFileLog* instance();

  /// Appends an entry: local date and time, "     Mask:", "DBGL_INFO:", LF,
  /// the message, LF LF (the file logger adds CR LF). Entries never interleave.
  void Log(juce::String message, int level);

  /// Path of the log file ("<cache folder>/logfile.txt").
  static juce::File logFile();

  int32_t mask = 127;                        ///< enabled level bits, all seven set
  std::unique_ptr<juce::FileLogger> logger;  ///< writes the file; null if it cannot be made

  static std::atomic<RKFileLog*> loginst;

 private:
  RKFileLog();
};

/// The cache folder ("<platform base>/RKCache", no trailing separator), made
/// first when missing (a failure to make it is ignored).
juce::String getCacheDicPath();
