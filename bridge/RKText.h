// Text arguments of the C interface.
#pragma once

#include <juce_core/juce_core.h>

namespace tonelink {

/// Reads a NUL-terminated text byte by byte as ISO 8859-1 (null: empty).
inline juce::String latin1(const char* text) {
  juce::String s;
  if (text == nullptr) return s;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
    s += juce::String::charToString(static_cast<juce::juce_wchar>(*p));
  return s;
}

}  // namespace tonelink
