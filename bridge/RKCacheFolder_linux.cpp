/*
 * Picks the per-user cache directory from the environment or the home folder.
 */
#include "bridge/RKCacheFolder.h"

#include <cstdlib>

// The XDG base-directory convention: $XDG_CACHE_HOME, else ~/.cache.
juce::File tonelink::cacheBaseFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // An empty or relative value counts as unset; "/var/c" gives "/var/c/tonelink".
  juce::File base = (xdg != nullptr && xdg[0] == '/')
                        ? juce::File(juce::String::fromUTF8(xdg))
                        : juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".cache");
  return base.getChildFile("tonelink");
}
