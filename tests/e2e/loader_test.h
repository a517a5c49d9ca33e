// The GoogleTest side of the end-to-end rig: one X server and one board rig
// per test process (started on first use), and a fresh Loader per test with
// a connection to its remote-control port.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "tests/vboard/vboard.h"

namespace e2e {

// The display of the process-wide X server; starts it and the rig on first
// use.  Empty (with `error` set) when either cannot start.
std::string session_display(std::string* error);

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs in a board; fails the test when the board description is refused.
    int add_board(const std::string& description);
    // Writes an image as NAME in the work folder and makes it current.
    void use_image(const std::string& name, const Image& image);
    Status status();
    // Waits for the status to satisfy pred; the test fails with the last
    // block read when it does not within timeout_ms.
    Status expect_status(const std::function<bool(const Status&)>& pred, int timeout_ms, const char* what);
    // Waits until an operation that started has ended with the board gone
    // from bootloader mode (the Loader rebooted it).
    void expect_programmed_and_rebooted(int board, int timeout_ms = 20000);
    // Waits for a message box, checks its caption, presses `key` and waits
    // until it has gone; returns the text the box was given.
    std::string answer_box(const std::string& caption, const std::string& key, int timeout_ms = 10000);

    std::string display;
    Loader loader;
    Client client;
    std::vector<int> boards;
};

}  // namespace e2e
