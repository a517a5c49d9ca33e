#include "platform/peer_user.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

// A loopback connection made inside the test: a listening socket, a client
// connected to it and the accepted server side.
struct Loopback {
    SOCKET listener = INVALID_SOCKET;
    SOCKET client = INVALID_SOCKET;
    SOCKET server = INVALID_SOCKET;
    uint16_t server_port = 0;  // the server's local port
    uint16_t client_port = 0;  // the peer's port as the server sees it
    bool ok = false;

    Loopback()
    {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        int length = sizeof(address);
        if (listener == INVALID_SOCKET || bind(listener, (sockaddr*)&address, sizeof(address)) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, (sockaddr*)&address, &length) != 0)
            return;
        server_port = ntohs(address.sin_port);
        client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (client == INVALID_SOCKET || connect(client, (sockaddr*)&address, sizeof(address)) != 0) return;
        sockaddr_in peer = {};
        length = sizeof(peer);
        server = accept(listener, (sockaddr*)&peer, &length);
        if (server == INVALID_SOCKET) return;
        client_port = ntohs(peer.sin_port);
        ok = ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK;
    }
    ~Loopback()
    {
        for (SOCKET s : {server, client, listener}) {
            if (s != INVALID_SOCKET) closesocket(s);
        }
        WSACleanup();
    }
};

// What the system's TCP table says about the owner of the peer's socket,
// read here independently of the backend.  0 when no owner is named: Wine
// fills the owner column with 0, real Windows with the process id.
DWORD table_owner(uint16_t server_port, uint16_t client_port)
{
    std::vector<unsigned char> table(1 << 16);
    DWORD size = (DWORD)table.size();
    if (GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0) != NO_ERROR) return 0;
    auto* rows = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; i++) {
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        if (ntohs((u_short)row.dwLocalPort) == client_port && ntohs((u_short)row.dwRemotePort) == server_port)
            return row.dwOwningPid;
    }
    return 0;
}

}  // namespace

TEST(WindowsPeerUser, PeerInThisProcessIsTheSameUserWhenTheSystemNamesTheOwner)
{
    Loopback link;
    ASSERT_TRUE(link.ok);
    int result = plat_peer_is_same_user(link.server_port, INADDR_LOOPBACK, link.client_port);
    DWORD owner = table_owner(link.server_port, link.client_port);
    if (owner != 0) {
        EXPECT_EQ(owner, GetCurrentProcessId());
        EXPECT_EQ(result, 1);
    } else {
        // No owner to check the user of: the peer must be refused, not let in.
        EXPECT_EQ(result, PLAT_ERROR);
        std::printf("note: the TCP table names no owning process here (Wine); peer refused as unknown\n");
    }
}

// Connections that differ from the real one in any part must not be taken
// for it: the answer is "cannot tell", never "same user".
TEST(WindowsPeerUser, ConnectionsThatDoNotExistCannotBeTold)
{
    Loopback link;
    ASSERT_TRUE(link.ok);
    struct Case {
        const char* what;
        uint16_t local_port;
        uint32_t peer_address;
        uint16_t peer_port;
    } cases[] = {
        {"other local port", (uint16_t)(link.server_port + 1), INADDR_LOOPBACK, link.client_port},
        {"other peer port", link.server_port, INADDR_LOOPBACK, (uint16_t)(link.client_port + 1)},
        {"other peer address", link.server_port, 0x7F000002u, link.client_port},
        {"nothing at all", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(plat_peer_is_same_user(c.local_port, c.peer_address, c.peer_port), PLAT_ERROR);
    }
}
