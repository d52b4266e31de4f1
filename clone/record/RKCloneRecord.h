// The 8840-byte clone data record and its checksum. The record itself is
// built by RKKPA::buildRecord and read back by RKKPA::loadRecord
// (clone/chain/RKKPA.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tonelink::clone {

constexpr int kCloneRecordSize = 8840;
using CloneRecord = std::array<uint8_t, kCloneRecordSize>;

/// CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final XOR
/// ("123456789" gives 0x4B37). The record stores it high byte first.
uint16_t crc16Modbus(const uint8_t* data, std::size_t length);

/// Replaces the waveshaper and both equalisers of a record (8840 bytes) by
/// values given at 44100 Hz (h1 128 taps, h2 2048 taps, stored at the
/// record's 4x gain) and renews the checksum; the biquads stay as stored.
void setRecordChain(uint8_t* record, const float shaper[4], const float* h1, const float* h2);

}  // namespace tonelink::clone
