#include "bridge/RKCacheFolder.h"

// "~/Library/Caches/<library name>": named after the library rather than the
// host application that loaded it.
juce::File tonelink::cacheBaseFolder() {
  return juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("Library/Caches/tonelink");
}
