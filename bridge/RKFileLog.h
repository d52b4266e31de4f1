// RKFileLog: the process-wide diagnostic log, "logfile.txt" in the cache
// folder. Each process run starts the file afresh; every entry is on disk when
// Log returns. The file is kept to maxBytes while the process runs: an entry
// that would take it past that first moves it to "logfile.old.txt" (replacing
// the one before) and starts a new file, so at most two files of about
// maxBytes each exist. Callable from any thread; never throws and never reports.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class RKFileLog {
 public:
  /// The only level in use; its tag in the file is "DBGL_INFO:".
  static constexpr int DBGL_INFO = 0x40;
  /// Size past which the file is rotated (an entry larger than this still goes in whole).
  static constexpr int64_t maxBytes = 128 * 1024;

  /// The one instance, made on first use (exactly once, even when threads race).
  static RKFileLog* instance();

  /// Appends an entry: local date and time, "     Mask:", "DBGL_INFO:", LF,
  /// the message, LF LF (the file logger adds CR LF). Entries never interleave.
  void Log(juce::String message, int level);

  /// Path of the log file ("<cache folder>/logfile.txt").
  static juce::File logFile();
  /// Path of the previous part of this run's log ("<cache folder>/logfile.old.txt").
  static juce::File oldLogFile();

  int32_t mask = 127;                        ///< enabled level bits, all seven set
  std::unique_ptr<juce::FileLogger> logger;  ///< writes the file; null if it cannot be made

  static std::atomic<RKFileLog*> loginst;

 private:
  RKFileLog();
  static std::unique_ptr<juce::FileLogger> makeLogger();

  std::mutex lock_;  // one entry (and any rotation before it) at a time
};

/// The cache folder ("<platform base>/RKCache", no trailing separator), made
/// first when missing (a failure to make it is ignored).
juce::String getCacheDicPath();
