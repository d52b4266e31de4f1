// Exports of the audio-file subsystem. Returned texts are library-owned and
// valid until the next call of the same function.
#include <juce_core/juce_core.h>

#include <mutex>
#include <string>

#include "audiofile/RKNormalWav.h"
#include "bridge/RKFileLog.h"
#include "tonelink.h"

namespace {

std::mutex g_appLock, g_normalLock;
std::string g_appText, g_normalText;  // returned to the host

}  // namespace

extern "C" {

TL_API const char* getAppNormalWav(const char* path) {
  std::lock_guard<std::mutex> guard(g_appLock);
  try {
    g_appText = getConvertNormalWav(path, 44100.0).toStdString();
  } catch (...) {
    g_appText.clear();
  }
  return g_appText.c_str();
}

TL_API const char* getNormalWav(const char* path) {
  std::lock_guard<std::mutex> guard(g_normalLock);
  try {
    if (path == nullptr || path[0] == '\0') return nullptr;
    const juce::String text = juce::String::fromUTF8(path);
    if (!juce::File::isAbsolutePath(text)) return nullptr;
    const juce::File source(text);
    if (!source.existsAsFile()) return nullptr;
    // A source that cannot be opened for writing (read-only, locked by another
    // program) is refused; nothing is ever written through this stream.
    juce::FileOutputStream probe(source, 32768);
    if (!probe.openedOk()) return nullptr;
    const juce::File result(getCacheDicPath() + "/Temporary.wav");
    if (!tonelink::audiofile::writeNormalWav(source, result, 44100.0)) return nullptr;
    g_normalText = result.getFullPathName().toStdString();
    return g_normalText.c_str();
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
