// Values the boards' firmware and this program must agree on.  They are kept
// here, and only here, so that a change reaches every program at once.
#pragma once

#include <cstdint>

// Address field of the reboot command (bytes 1-4 of a long report, bytes 1-2
// of a short one after the 0x1FC00 model's shift by 8).
constexpr uint32_t REBOOT_ADDRESS = 0xFFFFFF;

// Address field of the bootloader update trigger, sent only in a long-header
// report after a complete updater image.  Far above every flash address and
// unlike the reboot address in every byte, so that no corrupted block write
// can be taken for it.
constexpr uint32_t UPDATE_TRIGGER_ADDRESS = 0x5A7B3C91;

// Guard value of the feature report that asks a running HID board to restart
// into its bootloader: report ID 0, then these four bytes.
constexpr uint8_t REBOOT_GUARD[4] = {0xA9, 0x45, 0xC2, 0x6B};

// USB identities.
constexpr uint16_t ZINTRA_VENDOR_ID = 0x16C0;
constexpr uint16_t BOOTLOADER_PRODUCT_ID = 0x0478;
constexpr uint16_t BOOTLOADER_USAGE_PAGE = 0xFF9C;
constexpr uint16_t RUNNING_HID_USAGE_PAGE = 0xFFC9;

// Running boards.  Products with a USB serial port of their own take the
// 134-baud request; products whose program has a HID interface on
// RUNNING_HID_USAGE_PAGE take the feature report and carry the serial
// emulation that the gateway relays.  One of those also presents a USB disk,
// which is released before its board is asked to restart.
constexpr uint16_t RUNNING_SERIAL_PRODUCT_IDS[] = {0x0483, 0x0487};
constexpr uint16_t RUNNING_HID_PRODUCT_IDS[] = {0x0482, 0x0484, 0x0485, 0x0486, 0x0488};
constexpr uint16_t RUNNING_DISK_PRODUCT_ID = 0x0484;

constexpr bool is_running_hid_product(uint16_t vendor_id, uint16_t product_id)
{
    if (vendor_id != ZINTRA_VENDOR_ID) return false;
    for (uint16_t id : RUNNING_HID_PRODUCT_IDS)
        if (id == product_id) return true;
    return false;
}

constexpr bool is_running_serial_product(uint16_t vendor_id, uint16_t product_id)
{
    if (vendor_id != ZINTRA_VENDOR_ID) return false;
    for (uint16_t id : RUNNING_SERIAL_PRODUCT_IDS)
        if (id == product_id) return true;
    return false;
}

// The bootloader and every running product of the family.
constexpr bool is_family_product(uint16_t product_id)
{
    return product_id == BOOTLOADER_PRODUCT_ID || is_running_hid_product(ZINTRA_VENDOR_ID, product_id) ||
           is_running_serial_product(ZINTRA_VENDOR_ID, product_id);
}
