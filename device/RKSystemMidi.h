// Platform detail of the system's MIDI service.
#pragma once

namespace tonelink::ports {
/// Silences the MIDI service's own error printing (ALSA prints a line to
/// stderr for every listing when no sequencer exists). Idempotent.
void quietSystemMidiErrors();
}  // namespace tonelink::ports
