// Socket-option seam: options the Loader sets on sockets that the toolkit
// made, given by their native handle (wxSocketBase::GetSocket).
#pragma once

#include "platform/status.h"

#include <cstdint>

// Switches Nagle's rule off on a connected TCP socket, so that small writes
// go out at once instead of waiting for the peer's delayed ACK.
// PLAT_OK or PLAT_ERROR; the connection works either way, only slower.
int plat_socket_no_delay(uintptr_t native_socket);

// Lets the system queue as many connections as it allows (SOMAXCONN) on a
// socket that already listens: the toolkit listens with a queue of 5, and
// clients of a burst beyond it wait for their SYN to be sent again, a second
// or more later.  Linux changes the queue of a listening socket; Winsock
// keeps the first one, so this answers PLAT_ERROR there.
int plat_socket_widen_backlog(uintptr_t native_socket);
