// Peer-user seam: who owns the other end of a loopback TCP connection.
//
// The Loader's remote-control server serves only the user who runs it.
// Linux: the owner of the peer's socket from the kernel's TCP table
// (/proc/net/tcp).  Windows: GetExtendedTcpTable to the owning process and
// its token's user.
#pragma once

#include "platform/status.h"

#include <cstdint>

// The connection is identified as the server sees it: our local port and the
// peer's IPv4 address (host order) and port.
// Returns 1 when the peer socket belongs to the user running this process,
// 0 when it belongs to another user, PLAT_ERROR when that cannot be told
// (callers refuse the peer then).
int plat_peer_is_same_user(uint16_t local_port, uint32_t peer_address, uint16_t peer_port);

// Whether the peer, which has finished sending, has also closed its socket
// (rather than shut down only its sending side, and still reading).  The
// connection is identified as above.  1 closed (or gone), 0 still open,
// PLAT_ERROR when that cannot be told (Windows under Wine, whose TCP table
// names no owners, answers 1: a client is taken as closed there).
int plat_peer_has_closed(uint16_t local_port, uint32_t peer_address, uint16_t peer_port);
