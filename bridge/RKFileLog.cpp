#include "bridge/RKFileLog.h"

#include <mutex>

std::atomic<RKFileLog*> RKFileLog::loginst{nullptr};

juce::File RKFileLog::logFile() { return juce::File(getCacheDicPath() + "/logfile.txt"); }

RKFileLog::RKFileLog() {
  const juce::File file = logFile();
  if (file.existsAsFile()) file.deleteFile();  // every run starts an empty log
  logger = std::make_unique<juce::FileLogger>(file, "ravik log", 128 * 1024);
}

RKFileLog* RKFileLog::instance() {
  static std::once_flag once;
  std::call_once(once, [] { loginst.store(new RKFileLog(), std::memory_order_release); });  // lives until exit
  return loginst.load(std::memory_order_acquire);
}

void RKFileLog::Log(juce::String message, int /*level*/) {
  if ((mask & DBGL_INFO) == 0 || logger == nullptr) return;
  juce::String entry;
  entry << juce::Time::getCurrentTime().toString(true, true, true, false) << "     Mask:" << "DBGL_INFO:"
        << "\n"
        << message << "\n\n";
  logger->logMessage(entry);
}
