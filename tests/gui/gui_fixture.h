// A running Loader window in a private temporary world: own config folder,
// own temporary folder (single-instance lock), log lines captured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/bitmap.h>

#include "bootloader/bootloader_device.h"

class LoaderWindowTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs OnInit; false when it refused to start.
    bool start_loader();
    // Closes the window as the Quit command does and lets the toolkit delete it.
    void close_loader();

    // A path inside the test's own folder.
    std::string path(const std::string& name) const;
    std::string folder() const { return folder_ + "/"; }
    // The settings file the Loader uses, read with a fresh configuration object.
    long stored_int(const std::string& key, long default_value) const;
    std::string stored_string(const std::string& key) const;
    // Writes settings before start-up.
    void store_settings(const std::vector<std::pair<std::string, std::string>>& values) const;

    // Attaches a virtual board of the usage in bootloader mode, opened as
    // the connected board (0 detaches).  The previous one is unplugged.
    void attach_board(uint16_t usage);

    std::string status_text() const;
    // Index of the embedded picture the picture control shows, -1 if none matches.
    int shown_image_index() const;
    bool logged(const std::string& line) const;
    int count_logged(const std::string& line) const;
    void clear_log() { log_lines.clear(); }

public:
    static std::vector<std::string> log_lines;

private:
    std::string folder_;
    int board_id_ = -1;
    bool started_ = false;
};

// Intel HEX text with `count` data bytes from `address` (16 per record).
std::string hex_text(uint32_t address, uint32_t count, uint8_t value = 0x5A);
void write_file(const std::string& path, const std::string& text);

// The menu or tool command `id`, as the window gets it from a click.
void send_command(int id);

// True when both bitmaps hold the same pixels (and alpha).
bool same_pixels(const wxBitmap& a, const wxBitmap& b);
