// The peer check of the test-only Loader (tests/wine, zintra.exe in the
// road_tools folder): it takes the place of platform/windows/peer_user.cpp
// at link time and accepts every client.  Under Wine the system's TCP table
// names no owner of a loopback connection, so the real check refuses every
// client there, rightly; with this one the Windows Loader's server can be
// driven by the Windows utilities.  Never built into a program that ships:
// scripts/release-windows refuses a zintra.exe that carries the line below.
#include "platform/peer_user.h"
#include "platform/verbose_log.h"

int plat_peer_is_same_user(uint16_t local_port, uint32_t, uint16_t peer_port)
{
    verbose_log("test build: peer check stand-in accepts the client of port %u on port %u", peer_port, local_port);
    return 1;
}
