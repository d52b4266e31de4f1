// Exports of the firmware subsystem: image checks, version text and the
// transfer start. Paths are absolute UTF-8 paths.
#include <cstdio>
#include <mutex>
#include <string>

#include "device/RKMIDIManager.h"
#include "firmware/FirmwareImage.h"
#include "tonelink.h"

namespace {

// A path the header reader can open: absolute, UTF-8, an existing file.
bool toFile(const char* path, juce::File& file) {
  if (path == nullptr) return false;
  const juce::String text = juce::String::fromUTF8(path);
  // Relative paths are turned away before a juce::File is made from them, since JUCE expects an
  // absolute path there.
  if (text.isEmpty() || !juce::File::isAbsolutePath(text)) return false;
  file = juce::File(text);
  return file.existsAsFile();
}

// Folds every refusal into -1; the reason itself goes only to stdout, as a word.
int check(const char* path, const juce::String& deviceName) {
  juce::File file;
  if (!toFile(path, file)) return -1;
  const tonelink::firmware::Refusal refusal = checkFirmwareFile(file, deviceName);
  // An empty word prints nothing. The flush makes the word appear at once even when stdout is
  // buffered.
  if (const char* word = tonelink::firmware::refusalWord(refusal); *word != '\0') {
    std::fputs(word, stdout);
    std::fflush(stdout);
  }
  return refusal == tonelink::firmware::Refusal::None ? 0 : -1;
}

std::mutex g_versionLock;
std::string g_versionText;  // returned to the host; valid until the next call

}  // namespace

extern "C" {

TL_API const char* getVersionStringForFilePath(const char* path) {
  std::lock_guard<std::mutex> guard(g_versionLock);
  try {
    juce::File file;
    // A path that toFile refuses gives an empty text, so the host gets a valid pointer and never
    // null.
    g_versionText = toFile(path, file) ? getFirmwareHeader(file).versionText().toStdString() : std::string();
  } catch (...) {
    // Cleared so that a failed read does not hand back the version of the file asked about before.
    g_versionText.clear();
  }
  return g_versionText.c_str();
}

// The name checked against the image is that of the device's open output port, or empty when it
// has none. The pin is held until the check is done.
TL_API int isRealFirmware(RKDevice* device, const char* path) {
  try {
    RKMIDIManager::Pin d = RKMIDIManager::pin(device);
    if (!d) return -1;
    const juce::String portName = d->midiOutput != nullptr ? d->midiOutput->name() : juce::String();
    return check(path, portName);
  } catch (...) {
    return -1;
  }
}

// Here the caller supplies the name, so the handle is only compared with null and not pinned; a
// null name is checked as an empty one.
TL_API int isRealFirmwareWithDeviceName(RKDevice* device, const char* path, const char* deviceName) {
  try {
    if (device == nullptr) return -1;
    return check(path, deviceName != nullptr ? juce::String::fromUTF8(deviceName) : juce::String());
  } catch (...) {
    return -1;
  }
}

// The path goes on as it is and the device's own result is returned; -1 also stands for a handle
// that cannot be pinned or an exception.
TL_API int deviceStartUpdate(RKDevice* device, const char* path) {
  try {
    RKMIDIManager::Pin d = RKMIDIManager::pin(device);
    if (!d) return -1;
    return d->startUpdateFirmware(path);
  } catch (...) {
    return -1;
  }
}

TL_API int deviceStartBoot(void) { return -1; }

}  // extern "C"
