/*
 * Brings the virtual-board rig up before a test and down after it. A test adds its boards, starts
 * the gateway and then opens clients, whose descriptors are kept so that the teardown can close
 * them.
 */
#include "gateway_fixture.h"

#include <unistd.h>

namespace gw {

void GatewayTest::SetUp()
{
    std::string error;
    ASSERT_TRUE(vboard::rig_start(&error)) << error;
}

void GatewayTest::TearDown()
{
    for (int fd : fds) close(fd);
    fds.clear();
    // The gateway is using the rig's boards, so it ends first.
    gateway.stop();
    vboard::rig_stop();
}

int GatewayTest::add_board(const std::string& description)
{
    std::string error;
    int id = vboard::board_add(description, &error);
    EXPECT_GT(id, 0) << description << ": " << error;
    return id;
}

void GatewayTest::start_gateway(const GatewayOptions& options)
{
    ASSERT_TRUE(gateway.start(options));
    ASSERT_NE(gateway.wait_listening(), 0) << gateway.error_output();
}

int GatewayTest::client()
{
    int fd = connect_client(gateway.port);
    EXPECT_GE(fd, 0) << "no greeting from the gateway on port " << gateway.port;
    if (fd >= 0) fds.push_back(fd);
    return fd;
}

}  // namespace gw
