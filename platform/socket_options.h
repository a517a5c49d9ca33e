// Socket-option seam: options the Loader sets on sockets that the toolkit
// made, given by their native handle (wxSocketBase::GetSocket).
#pragma once

#include "platform/status.h"

#include <cstdint>

// Switches Nagle's rule off on a connected TCP socket, so that small writes
// go out at once instead of waiting for the peer's delayed ACK.
// PLAT_OK or PLAT_ERROR; the connection works either way, only slower.
int plat_socket_no_delay(uintptr_t native_socket);
