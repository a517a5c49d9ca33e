// TCP client seam: the utilities' one connection to the Loader on 127.0.0.1.
//
// Implemented in platform/linux/tcp_client.cpp (BSD sockets) and
// platform/windows/tcp_client.cpp (Winsock 2).  One thread; one connection
// at a time is all the callers need, but nothing here forbids more.
//
// Errors are plain return values (PLAT_*); errno and WSAGetLastError are
// mapped inside the backends.  Sending to a peer that has gone never raises
// a signal: it is an error like any other.
#pragma once

#include "platform/status.h"

#include <cstddef>
#include <cstdint>

// Starts the socket library (Winsock 2.0; nothing to do on Linux).
// PLAT_OK or PLAT_ERROR.
int plat_tcp_start();

typedef struct plat_tcp plat_tcp;  // one IPv4 stream socket

// A new, unconnected socket; nullptr when the system gives none.
plat_tcp* plat_tcp_socket();

// Closes and frees the socket; nullptr is ignored.
void plat_tcp_close(plat_tcp* socket);

// Connects to 127.0.0.1:port.  PLAT_OK or PLAT_ERROR.  Linux waits as long
// as the system takes, which on loopback is no time: a closed port refuses
// at once.  Windows tries a closed port again for about 2 s, so there a
// connection not made within a second counts as refused.
int plat_tcp_connect(plat_tcp* socket, uint16_t port);

// What plat_tcp_connect_within returns when the wait reported the socket
// ready but neither as connected nor as failed (not seen in practice).
constexpr int PLAT_TCP_UNSIGNALLED = -100;

// Connects to 127.0.0.1:port, waiting at most timeout_ms for the connection
// to be made.  PLAT_OK when connected, PLAT_TIMEOUT when it was not made in
// time, PLAT_ERROR when it was refused or failed, PLAT_TCP_UNSIGNALLED (see
// above).  The socket is in blocking mode again afterwards.
int plat_tcp_connect_within(plat_tcp* socket, uint16_t port, int timeout_ms);

// Waits until the socket has something to read (data, or the peer's close).
// 1 when it has, 0 when timeout_ms passed first, PLAT_ERROR when the wait
// itself failed (an interrupted wait counts as failed).
int plat_tcp_wait_readable(plat_tcp* socket, int timeout_ms);

// Takes what has arrived, at most `room` bytes, without waiting.  The number
// of bytes (> 0); 0 when the peer has closed its side; PLAT_BUSY when
// nothing has arrived yet; PLAT_ERROR when the connection failed.
int plat_tcp_receive(plat_tcp* socket, void* buffer, size_t room);

// Sends the bytes in one call.  The number of bytes the system took, or
// PLAT_ERROR.
int plat_tcp_send(plat_tcp* socket, const void* bytes, size_t length);

// Shuts the connection down in both directions (the socket stays open).
void plat_tcp_shutdown(plat_tcp* socket);
