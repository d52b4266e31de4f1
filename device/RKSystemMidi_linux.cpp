/*
 * Swaps ALSA's process-wide error printer for an empty handler.
 */
#include <alsa/asoundlib.h>

#include <mutex>

#include "device/RKSystemMidi.h"

namespace {
extern "C" void silentAlsaError(const char*, int, const char*, int, const char*, ...) {}
}  // namespace

void tonelink::ports::quietSystemMidiErrors() {
  static std::once_flag once;
  // Concurrent first callers wait here until the handler is installed.
  std::call_once(once, [] { snd_lib_error_set_handler(&silentAlsaError); });
}
