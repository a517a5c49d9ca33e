#include "platform/tcp_client.h"
#include "platform/tcp_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// A listener on an ephemeral loopback port (no other test's port) that
// never accepts, with the shortest queue the system keeps.
struct SilentListener {
    SOCKET socket = INVALID_SOCKET;
    uint16_t port = 0;
    explicit SilentListener(int backlog)
    {
        socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        if (socket == INVALID_SOCKET || bind(socket, (sockaddr*)&address, sizeof(address)) != 0 ||
            listen(socket, backlog) != 0 || getsockname(socket, (sockaddr*)&address, &length) != 0)
            return;
        port = ntohs(address.sin_port);
    }
    ~SilentListener()
    {
        if (socket != INVALID_SOCKET) closesocket(socket);
    }
};

}  // namespace

TEST(WindowsTcpClient, ConnectReachesAListenerAndIsRefusedWhereNoneListens)
{
    ASSERT_EQ(plat_tcp_start(), PLAT_OK);
    uint16_t closed_port = 0;
    {
        SilentListener listener(SOMAXCONN);
        ASSERT_NE(listener.port, 0);
        plat_tcp* client = plat_tcp_socket();
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(plat_tcp_connect(client, listener.port), PLAT_OK);
        plat_tcp_close(client);
        closed_port = listener.port;
    }
    plat_tcp* client = plat_tcp_socket();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(plat_tcp_connect(client, closed_port), PLAT_ERROR);
    plat_tcp_close(client);
}

// A connection that the system does not make at once is given up instead
// of waited for: a listener whose queue is full lets the handshake hang
// (its SYNs are dropped and sent again for minutes), as Windows does with a
// port where nothing listens for 2 s.  The reboot utility connects this way
// to each of its six ports.
TEST(WindowsTcpClient, ConnectGivesUpAHandshakeThatHangs)
{
    ASSERT_EQ(plat_tcp_start(), PLAT_OK);
    SilentListener listener(0);
    ASSERT_NE(listener.port, 0);
    // Fill the queue: connections are made until one is not.
    std::vector<plat_tcp*> queued;
    bool full = false;
    for (int i = 0; i < 16 && !full; i++) {
        plat_tcp* s = plat_tcp_socket();
        ASSERT_NE(s, nullptr);
        queued.push_back(s);
        full = plat_tcp_connect_within(s, listener.port, 300) == PLAT_TIMEOUT;
    }
    ASSERT_TRUE(full) << "the listener's queue never filled";

    plat_tcp* client = plat_tcp_socket();
    ASSERT_NE(client, nullptr);
    // The system itself gives such a handshake up after minutes (Linux,
    // which answers for Wine: about 2 min); the bound is far below that and
    // far above the limit of the call, so that a loaded machine passes.
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(plat_tcp_connect(client, listener.port), PLAT_ERROR);
    EXPECT_LT(GetTickCount64() - start, 30000u) << "the connect waited for the system to give up";
    plat_tcp_close(client);
    for (plat_tcp* s : queued) plat_tcp_close(s);
}

// Two listeners with the same port list: the second takes the next port.
// (Wine binds with the rules of Linux, where the first one's option makes no
// difference: on Windows SO_REUSEADDR, which this seam does not set there,
// would let both bind the first port.)
TEST(WindowsTcpServer, ASecondListenerTakesTheNextPortOfTheList)
{
    ASSERT_EQ(plat_tcp_start(), PLAT_OK);
    SilentListener probe(1);  // an ephemeral port that is surely free once closed
    ASSERT_NE(probe.port, 0);
    const uint16_t first = probe.port;
    closesocket(probe.socket);
    probe.socket = INVALID_SOCKET;
    SilentListener other(1);
    ASSERT_NE(other.port, 0);
    const uint16_t second = other.port;
    closesocket(other.socket);
    other.socket = INVALID_SOCKET;
    const uint16_t ports[] = {first, second};
    uint16_t bound_a = 0, bound_b = 0;
    plat_server* a = plat_server_bind_first(ports, 2, &bound_a, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(plat_server_listen(a), PLAT_OK);
    plat_server* b = plat_server_bind_first(ports, 2, &bound_b, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bound_a, first);
    EXPECT_EQ(bound_b, second);
    plat_server* c = plat_server_bind_first(ports, 2, nullptr, nullptr);
    EXPECT_EQ(c, nullptr) << "a third listener shares a port";
    plat_server_close(c);
    plat_server_close(b);
    plat_server_close(a);
}
