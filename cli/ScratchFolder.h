// A private work folder for one command or one model of a batch.
#pragma once

#include <juce_core/juce_core.h>

namespace tonelink::cli {

/// Creates a new folder named PREFIX-<random> below `parent` (the system's
/// temporary folder by default) and deletes it, with everything in it, when it
/// goes. The name is taken by creating the folder, which fails when it exists,
/// so two threads or two processes never share one; it is readable only by
/// its owner. When no folder could be made, `dir` names the last one tried, so
/// that the first write into it fails and says where.
struct ScratchFolder {
  explicit ScratchFolder(const char* prefix,
                         const juce::File& parent = juce::File::getSpecialLocation(juce::File::tempDirectory));
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  juce::File dir;
  bool made = false;
};

/// From now on SIGINT and SIGTERM end the tool (exit 128 + signal) only after
/// removing every ScratchFolder still alive. Call once, early.
void removeScratchFoldersOnInterrupt();

/// Removes folders PREFIX-<16 hex digits> below parent that were left by
/// runs that ended without cleaning up (a crash, a kill): only those not
/// changed for maxAgeHours and, on POSIX, owned by this user. Returns how
/// many went.
int removeStaleScratchFolders(const char* prefix, const juce::File& parent, double maxAgeHours);

}  // namespace tonelink::cli
