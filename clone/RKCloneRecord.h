// The clone data record's checksum. The record itself is built by
// RKKPA::buildRecord (clone/RKKPA.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tonelink::clone {

/// CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final XOR
/// ("123456789" gives 0x4B37). The record stores it high byte first.
uint16_t crc16Modbus(const uint8_t* data, std::size_t length);

/// Replaces the output equaliser of a record (record = 8840 bytes) by h2 taps
/// given at 44100 Hz (n <= 2048, zero-filled; stored at the record's 4x gain)
/// and renews the checksum.
void setRecordOutputEq(uint8_t* record, const float* h2, int n);

}  // namespace tonelink::clone
