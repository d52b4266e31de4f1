// Device frames: a four-byte header (CRC-8, total, index, length) and a
// payload, carried in one SysEx message. Senders use the nibble form (each
// byte as high then low nibble, so every byte between F0 and F7 is < 0x80).
// Pure functions; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>

namespace tonelink::frame {

/// Header size of a decoded frame: CRC, total, index, length.
constexpr int kHeaderSize = 4;

/// CRC-8, polynomial 0x07, initial 0, not reflected, no final XOR (CRC-8/SMBUS).
uint8_t crc8(const uint8_t* data, std::size_t size);

/// The 256-entry lookup table behind crc8 (entries 0x00, 0x07, 0x0E, 0x09, ...).
const uint8_t* crc8Table();

/// The complete SysEx bytes (F0 ... F7) of a frame. total, index and length
/// are cut to 8 bits; data supplies length payload bytes (none when length <= 0).
std::vector<uint8_t> buildFrame(int total, int index, const uint8_t* data, int length, bool split);

/// Decodes a received nibble-form SysEx message (F0 included) into CRC,
/// total, index, length and payload. Yields nothing for a message that does
/// not start with F0, has fewer than 4 bytes between the markers, has an odd
/// number of them (it cannot be a frame), or fails the CRC test.
std::optional<std::vector<uint8_t>> decodeFrame(const uint8_t* message, std::size_t size);

}  // namespace tonelink::frame

/// The frame as a JUCE SysEx message with time stamp 0 (see buildFrame).
juce::MidiMessage getMidiMessage(int total, int index, uint8_t* data, int length, bool split);
