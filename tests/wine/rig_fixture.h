// The fixture of the tests on virtual boards under Wine: boards added
// through it are removed at the end of the test, and the test waits until
// Windows no longer lists them, so that the next test starts on an empty rig.
#pragma once

#include "tests/wine/rig_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class OnTheRig : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds a board; fails the test when the rig refuses the description.
    int add(const std::string& description);
    // Adds a board and waits until Windows lists its interface of
    // `product_id`; returns the device path ("" and a failure on time-out).
    std::string add_listed(const std::string& description, int* id, uint16_t product_id = 0x0478);

private:
    std::vector<int> boards_;
};

// The standard CRC-32 (the rig's "flash" summary gives one per block).
uint32_t crc32_of(const uint8_t* data, size_t length);

// The line of the rig's "flash" summary for the block at `address`, or "".
std::string flash_line(int id, uint32_t address);

// 3000 bytes from address 0 that a simulated AVR board sleeps in once it
// runs them (so that it comes back running after its reboot).
std::vector<uint8_t> test_image();
// The image as an Intel HEX file's text.
std::string hex_file_text(const std::vector<uint8_t>& image);
// The system's temporary folder, with a final separator.
std::string temp_directory();
// "" when every block of the image is on board `id` with the image's bytes
// (0xFF beyond its end), each written `writes` times so far, else what
// differs.
std::string compare_flash(int id, const std::vector<uint8_t>& image, int block_size, int writes = 1);
