// The nine drum exports. Paths are read byte for byte as ISO 8859-1. Before
// an init function has made the drum device, transport calls do nothing:
// the bool ones return false, getVelocity the starting scale, 100.
#include "bridge/RKFileLog.h"
#include "bridge/RKText.h"
#include "drum/RKDrumTools.h"
#include "tonelink.h"

RKDrumDevice* drumdevice = nullptr;

namespace {

constexpr int kStartingVelocity = 100;

void logFailure(const char* where) { RKFileLog::instance()->Log(juce::String(where) + " failed-----", RKFileLog::DBGL_INFO); }

// Makes the device once, then loads its kit; later calls keep the first kit.
template <class Loader>
void initOnce(const char* where, const char* folder, Loader&& load) {
  try {
    if (drumdevice != nullptr) return;
    RKFileLog::instance()->Log(juce::String(where) + "-----", RKFileLog::DBGL_INFO);
    drumdevice = new RKDrumDevice();
    load(drumdevice->drumSource, tonelink::latin1(folder));
  } catch (...) {
    logFailure(where);
  }
}

}  // namespace

extern "C" {

TL_API void initWithWaveDicPath(const char* folder) {
  initOnce("initWithWaveDicPath", folder, [](RKDrumSource& s, const juce::String& f) { s.setUsingSampledSound(f); });
}

TL_API void initWithWaveDicPathJson(const char* folder) {
  initOnce("initWithWaveDicPathJson", folder, [](RKDrumSource& s, const juce::String& f) { s.setUsingSoundsJson(f); });
}

TL_API bool openMidiFilePath(const char* path) {
  try {
    if (drumdevice == nullptr) return false;
    drumdevice->openMidiFilePath(tonelink::latin1(path));
    return true;
  } catch (...) {
    logFailure("openMidiFilePath");
    return false;
  }
}

TL_API bool playDrum(int loop) {
  try {
    if (drumdevice == nullptr) return false;
    drumdevice->play(loop);
    return true;
  } catch (...) {
    logFailure("playDrum");
    return false;
  }
}

TL_API bool pauseDrum(void) {
  try {
    if (drumdevice == nullptr) return false;
    drumdevice->stop();
    return true;
  } catch (...) {
    logFailure("pauseDrum");
    return false;
  }
}

TL_API bool stopDrum(void) {
  try {
    if (drumdevice == nullptr) return false;
    drumdevice->stop();
    return true;
  } catch (...) {
    logFailure("stopDrum");
    return false;
  }
}

TL_API void setBpm(int bpm) {
  try {
    if (drumdevice != nullptr) drumdevice->setBpm(bpm);
  } catch (...) {
    logFailure("setBpm");
  }
}

TL_API void setVelocity(int velocity) {
  try {
    if (drumdevice != nullptr) drumdevice->setVelocity(velocity);
  } catch (...) {
    logFailure("setVelocity");
  }
}

TL_API int getVelocity(void) {
  try {
    return drumdevice != nullptr ? drumdevice->getVelocity() : kStartingVelocity;
  } catch (...) {
    return kStartingVelocity;
  }
}

}  // extern "C"
