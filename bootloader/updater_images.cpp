/*
 * Builds two updater images as compile-time constants and hands out the one that fits a board's
 * code size. The constructor fills part B first, then writes a header into part A that holds the
 * sizes and checksums, so the order of its steps matters. Callers get pointers to static data,
 * which stay valid for the whole run and must not be freed.
 */
#include "bootloader/updater_images.h"

#include "bootloader/block_protocol.h"

// Both updaters are built at compile time.  Part B is placeholder content (see
// UPDATER_FORMAT.md): the real bootloader images are board firmware that this
// program does not have.

namespace {

template <int32_t CodeSize, int32_t SizeB>
struct UpdaterData {
    uint8_t part_a[UPDATER_PART_A_SIZE];
    uint8_t part_b[SizeB];

    constexpr UpdaterData() : part_a(), part_b()
    {
        // The pattern starts at the low byte of CodeSize >> 8: 00 07 0E for 0x20000, F8 FF 06 for
        // 0xF800.
        for (int32_t k = 0; k < SizeB; ++k) part_b[k] = static_cast<uint8_t>((k * 7 + (CodeSize >> 8)) & 0xFF);

        put_bytes(0, 'Z', 'U', 'P', 'D');
        put_le16(4, UPDATER_TARGET_VERSION);
        put_le32(6, static_cast<uint32_t>(CodeSize));
        put_le32(10, static_cast<uint32_t>(SizeB));
        put_le32(14, crc32(part_b, SizeB));
        // Covers bytes 0 to 17, part B's checksum among them, so it must come after every other
        // header field is in place.
        put_le32(18, crc32(part_a, 18));
        // Room for the updater stub, which would run on the board.
        for (int32_t k = 22; k < UPDATER_PART_A_SIZE; ++k) part_a[k] = 0xFF;
    }

    constexpr void put_bytes(int at, char a, char b, char c, char d)
    {
        part_a[at] = static_cast<uint8_t>(a);
        part_a[at + 1] = static_cast<uint8_t>(b);
        part_a[at + 2] = static_cast<uint8_t>(c);
        part_a[at + 3] = static_cast<uint8_t>(d);
    }
    constexpr void put_le16(int at, uint32_t value)
    {
        part_a[at] = static_cast<uint8_t>(value);
        part_a[at + 1] = static_cast<uint8_t>(value >> 8);
    }
    constexpr void put_le32(int at, uint32_t value)
    {
        // Low half first: 0x20000 is stored as 00 00 02 00.
        put_le16(at, value & 0xFFFF);
        put_le16(at + 2, value >> 16);
    }
};

constexpr UpdaterData<0x20000, UPDATER_KILO_PART_B_SIZE> kilo_data;
constexpr UpdaterData<0xF800, UPDATER_MIKE_PART_B_SIZE> mike_data;

constexpr UpdaterImage kilo_updater = {0x20000,          kilo_data.part_a,         UPDATER_PART_A_SIZE,
                                       kilo_data.part_b, UPDATER_KILO_PART_B_SIZE, UPDATER_TARGET_VERSION};
constexpr UpdaterImage mike_updater = {0xF800,           mike_data.part_a,         UPDATER_PART_A_SIZE,
                                       mike_data.part_b, UPDATER_MIKE_PART_B_SIZE, UPDATER_TARGET_VERSION};

}  // namespace

const UpdaterImage* updater_for_code_size(int32_t code_size)
{
    // Any other size, 0x40000 for instance, gets nullptr, which the caller must check for.
    if (code_size == 0x20000) return &kilo_updater;
    if (code_size == 0xF800) return &mike_updater;
    return nullptr;
}
