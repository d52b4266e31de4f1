#include "bridge/RKFileLog.h"

std::atomic<RKFileLog*> RKFileLog::loginst{nullptr};

juce::File RKFileLog::logFile() { return juce::File(getCacheDicPath() + "/logfile.txt"); }

juce::File RKFileLog::oldLogFile() { return juce::File(getCacheDicPath() + "/logfile.old.txt"); }

std::unique_ptr<juce::FileLogger> RKFileLog::makeLogger() {
  return std::make_unique<juce::FileLogger>(logFile(), "ravik log", maxBytes);
}

RKFileLog::RKFileLog() {
  // Every run starts an empty log; the previous part of an earlier run goes too.
  for (const juce::File& file : {logFile(), oldLogFile()})
    if (file.existsAsFile()) file.deleteFile();
  logger = makeLogger();
}

RKFileLog* RKFileLog::instance() {
  static std::once_flag once;
  std::call_once(once, [] { loginst.store(new RKFileLog(), std::memory_order_release); });  // lives until exit
  return loginst.load(std::memory_order_acquire);
}

void RKFileLog::Log(juce::String message, int /*level*/) {
  if ((mask & DBGL_INFO) == 0) return;
  juce::String entry;
  entry << juce::Time::getCurrentTime().toString(true, true, true, false) << "     Mask:" << "DBGL_INFO:"
        << "\n"
        << message << "\n\n";
  std::lock_guard<std::mutex> guard(lock_);
  if (logger == nullptr) return;
  // Rotate before the entry, not after, so the current file always ends with
  // the newest entry. The logger adds CR LF to each entry.
  const juce::File file = logger->getLogFile();
  const int64_t size = file.getSize();
  if (size > 0 && size + static_cast<int64_t>(entry.getNumBytesAsUTF8()) + 2 > maxBytes) {
    logger.reset();
    if (!file.moveFileTo(oldLogFile())) file.deleteFile();
    logger = makeLogger();  // a new header, then the entry
  }
  logger->logMessage(entry);
}
