#include "bridge/RKCacheFolder.h"
#include "bridge/RKFileLog.h"

juce::String getCacheDicPath() {
  const juce::File folder = tonelink::cacheBaseFolder().getChildFile("RKCache");
  if (!folder.isDirectory()) (void)folder.createDirectory();  // failure: entries and files are lost silently
  return folder.getFullPathName();
}
