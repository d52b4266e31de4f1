// The clone data record's checksum. The record itself is built by
// RKKPA::buildRecord (clone/RKKPA.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tonelink::clone {

/// CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final XOR
/// ("123456789" gives 0x4B37). The record stores it high byte first.
uint16_t crc16Modbus(const uint8_t* data, std::size_t length);

}  // namespace tonelink::clone
