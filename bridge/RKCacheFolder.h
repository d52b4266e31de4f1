// The platform's base folder for the cache; getCacheDicPath appends "/RKCache".
// One implementation per platform: _linux, _mac, _windows.
#pragma once

#include <juce_core/juce_core.h>

namespace tonelink {
juce::File cacheBaseFolder();
}
