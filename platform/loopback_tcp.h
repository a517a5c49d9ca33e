// Loopback TCP seam: a listening socket on 127.0.0.1 and the connections
// accepted from it, for a single-threaded program that waits on all of them
// at once with plat_wait_any (platform/wait.h).
//
// Linux: non-blocking POSIX sockets; a wait handle is the socket itself,
// ready for poll().  Windows: Winsock 2; the listener is tied to an event by
// WSAEventSelect(FD_ACCEPT), and every connection keeps one overlapped
// WSARecv outstanding whose event is its wait handle.
//
// No call blocks.  All calls are made from one thread.  Errors are PLAT_*
// values; errno and WSAGetLastError stay inside the backends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/status.h"

// Once per process, before any other call of this seam (Winsock's
// start-up).  PLAT_OK or PLAT_ERROR.
int plat_tcp_start();

typedef struct plat_tcp_listener plat_tcp_listener;
typedef struct plat_tcp_conn plat_tcp_conn;

// A TCP/IPv4 socket with SO_REUSEADDR, bound to 127.0.0.1 and the first of
// `ports` (in this order) that can be bound; `*bound_port` gets that port.
// nullptr when no port of the list could be bound.
plat_tcp_listener* plat_tcp_bind_first(const uint16_t* ports, size_t count, uint16_t* bound_port);

// Starts listening, with the system's largest backlog.  PLAT_OK or PLAT_ERROR.
int plat_tcp_listen(plat_tcp_listener* listener);

// Closes the listener and frees it; nullptr is ignored.
void plat_tcp_listener_close(plat_tcp_listener* listener);

// Ready while a connection waits to be accepted.
intptr_t plat_tcp_listener_wait_handle(plat_tcp_listener* listener);

// Both ends of an accepted connection, addresses in host order.
struct plat_tcp_ends {
    uint16_t local_port = 0;
    uint32_t peer_address = 0;
    uint16_t peer_port = 0;
};

// Takes one waiting connection, with TCP_NODELAY set (what is sent goes out
// at once) and its first receive started.  nullptr when none was waiting or
// it could not be accepted.  A connection refused for want of descriptors
// is taken off the queue and closed, so that the listener does not stay
// ready for ever with it.
plat_tcp_conn* plat_tcp_accept(plat_tcp_listener* listener, plat_tcp_ends* ends);

// Sends without waiting.  Returns how many of the bytes the system took
// (0 to `length`: a peer that does not read loses the rest), or PLAT_GONE
// when the connection is broken.  Never raises a signal.
int plat_tcp_send(plat_tcp_conn* conn, const uint8_t* bytes, size_t length);

// Received bytes, in the way of plat_hid_read: copies what has arrived (at
// most `capacity` bytes; the rest comes with the next call) and keeps a
// receive going.  Returns the count, 0 when nothing has arrived yet, or
// PLAT_GONE when the peer closed the connection or the receive failed.
int plat_tcp_receive(plat_tcp_conn* conn, uint8_t* buffer, size_t capacity);

// Ready while plat_tcp_receive has something to report (data, or the end).
intptr_t plat_tcp_wait_handle(plat_tcp_conn* conn);

// Closes the connection and frees it; nullptr is ignored.
void plat_tcp_close(plat_tcp_conn* conn);
