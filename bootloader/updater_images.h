// The two bootloader updaters carried by the Loader and the checksum that
// seals them.  The container layout is described in UPDATER_FORMAT.md.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t UPDATER_PART_A_SIZE = 1040;
constexpr int32_t UPDATER_KILO_PART_B_SIZE = 16896;  // 0x4200
constexpr int32_t UPDATER_MIKE_PART_B_SIZE = 31232;  // 0x7A00
constexpr int UPDATER_TARGET_VERSION = 102;

// The reflected CRC-32 of zlib and Ethernet (polynomial 0xEDB88320, initial
// value and final xor 0xFFFFFFFF).
constexpr uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, size_t length)
{
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

constexpr uint32_t crc32(const uint8_t* bytes, size_t length)
{
    return crc32_update(0, bytes, length);
}
