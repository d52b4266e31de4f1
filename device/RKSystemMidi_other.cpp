#include "device/RKSystemMidi.h"

// CoreMIDI and the Windows MIDI service print nothing on their own.
void tonelink::ports::quietSystemMidiErrors() {}
