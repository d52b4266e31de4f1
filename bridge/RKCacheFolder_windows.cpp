#include "bridge/RKCacheFolder.h"

// The machine-wide application data folder (CSIDL_COMMON_APPDATA).
juce::File tonelink::cacheBaseFolder() {
  return juce::File::getSpecialLocation(juce::File::commonApplicationDataDirectory);
}
