// A rig and a gateway per test.
#pragma once

#include <gtest/gtest.h>

#include "gateway_process.h"

namespace gw {

// A running board that emulates a serial port over HID.
constexpr const char* SERIAL_BOARD = "lima,start=running,run=hid,run_pid=0x0486";

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    int add_board(const std::string& description);
    // Starts the gateway and waits until it listens.
    void start_gateway(const GatewayOptions& options = GatewayOptions());
    // A client that got the greeting; fails the test otherwise.
    int client();
    Gateway gateway;
    std::vector<int> fds;
};

}  // namespace gw
