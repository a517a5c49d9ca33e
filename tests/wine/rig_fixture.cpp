#include "tests/wine/rig_fixture.h"

#include "tests/unit/firmware_image/hex_text.h"

#include <windows.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>

void OnTheRig::SetUp()
{
    if (!rig::available())
        GTEST_SKIP() << "not inside a rig of virtual boards: run through tests/wine/wine-on-rig (scripts/test-windows)";
}

void OnTheRig::TearDown()
{
    for (int id : boards_) {
        rig::remove(id);
        // Wine's plug and play can take long to follow a removal on a loaded
        // machine: the limit only bounds a failure.
        EXPECT_TRUE(rig::wait_until_unlisted(id, 60000)) << "board " << id << " still listed after its removal";
    }
    boards_.clear();
}

int OnTheRig::add(const std::string& description)
{
    std::string error;
    int id = rig::add(description, &error);
    EXPECT_GT(id, 0) << description << ": " << error;
    if (id > 0) boards_.push_back(id);
    return id;
}

std::string OnTheRig::add_listed(const std::string& description, int* id, uint16_t product_id)
{
    *id = add(description);
    if (*id <= 0) return "";
    std::string path = rig::wait_for_interface(*id, product_id);
    EXPECT_FALSE(path.empty()) << description << ": not listed by Windows";
    return path;
}

uint32_t crc32_of(const uint8_t* data, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

std::string flash_line(int id, uint32_t address)
{
    char key[32];
    std::snprintf(key, sizeof key, " addr 0x%05X ", address);
    for (const std::string& line : rig::flash(id)) {
        if (line.find(key) != std::string::npos) return line;
    }
    return "";
}

// 3000 bytes from address 0, within every model's flash.  The first two
// AVR instructions, cli and sleep, keep a simulated AVR board asleep in its
// program after the reboot, so that it comes back running instead of
// straight back in its bootloader (which Wine's HID bus can miss, and which
// the Loader's safety rule would answer with a box).
std::vector<uint8_t> test_image()
{
    std::vector<uint8_t> image(3000);
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint8_t sleep_forever[4] = {0xF8, 0x94, 0x88, 0x95};
    std::copy(sleep_forever, sleep_forever + 4, image.begin());
    return image;
}

std::string hex_file_text(const std::vector<uint8_t>& image)
{
    std::string text;
    for (size_t at = 0; at < image.size(); at += 16) {
        size_t n = std::min<size_t>(16, image.size() - at);
        text +=
            hex_record(0, static_cast<unsigned>(at), std::vector<uint8_t>(image.begin() + at, image.begin() + at + n));
    }
    return text + ":00000001FF\n";
}

std::string temp_directory()
{
    char path[MAX_PATH];
    DWORD length = GetTempPathA(sizeof path, path);
    std::string dir(path, length < sizeof path ? length : 0);
    if (dir.empty() || dir.back() != '\\') dir += '\\';
    return dir;
}

// Each block of the image is on the board once, with the image's bytes
// (0xFF beyond its end); "" when so, else what differs.
std::string compare_flash(int id, const std::vector<uint8_t>& image, int block_size, int writes)
{
    const std::string written = " writes " + std::to_string(writes) + " ";
    std::string differences;
    for (size_t start = 0; start < image.size(); start += static_cast<size_t>(block_size)) {
        std::vector<uint8_t> block(static_cast<size_t>(block_size), 0xFF);
        for (size_t i = 0; i < block.size() && start + i < image.size(); i++) block[i] = image[start + i];
        char crc[32];
        std::snprintf(crc, sizeof crc, "crc32 0x%08X", crc32_of(block.data(), block.size()));
        std::string line = flash_line(id, static_cast<uint32_t>(start));
        if (line.find(crc) == std::string::npos || line.find(written) == std::string::npos)
            differences += "block at " + std::to_string(start) + ": " + (line.empty() ? "not written" : line) + "\n";
    }
    return differences;
}
