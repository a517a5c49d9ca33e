#include "tests/wine/rig_fixture.h"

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
        EXPECT_TRUE(rig::wait_until_unlisted(id)) << "board " << id << " still listed after its removal";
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
