// TCP server seam: a listening socket on 127.0.0.1 and the connections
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

// plat_tcp_start (platform/tcp_client.h) starts the socket library; it is
// called once before any call of this seam.

typedef struct plat_server plat_server;
typedef struct plat_conn plat_conn;

// A TCP/IPv4 socket bound to 127.0.0.1 and the first of `ports` (in this
// order) that can be bound; `*bound_port` gets that port.  No other socket
// can bind that port while it is bound, so a second program with the same
// list takes the next port: Linux sets SO_REUSEADDR (which there only
// allows a port whose old connections wait in TIME_WAIT), Windows sets
// SO_EXCLUSIVEADDRUSE (its SO_REUSEADDR would let another socket bind the
// same port and take its connections).
// nullptr on failure, and `*status` (when given) says which: PLAT_BUSY when
// no port of the list could be bound, PLAT_NO_RESOURCES when no socket could
// be made for want of descriptors or memory, PLAT_ERROR when no socket could
// be made for another reason.
plat_server* plat_server_bind_first(const uint16_t* ports, size_t count, uint16_t* bound_port, int* status);

// Starts listening, with the system's largest backlog.  PLAT_OK or PLAT_ERROR.
int plat_server_listen(plat_server* listener);

// Closes the listener and frees it; nullptr is ignored.
void plat_server_close(plat_server* listener);

// Ready while a connection waits to be accepted.
intptr_t plat_server_wait_handle(plat_server* listener);

// Both ends of an accepted connection, addresses in host order.
struct plat_conn_ends {
    uint16_t local_port = 0;
    uint32_t peer_address = 0;
    uint16_t peer_port = 0;
};

// Takes one waiting connection, with TCP_NODELAY set (what is sent goes out
// at once) and its first receive started.  nullptr when none was waiting
// (the wait handle was not ready) or it could not be accepted.  A connection refused for want of descriptors
// is taken off the queue and closed, so that the listener does not stay
// ready for ever with it.  Where not even that could be done (the process
// had no descriptor to spare), `*status` (when given) is PLAT_NO_RESOURCES:
// the connection still waits and the listener stays ready, so the caller
// should not wait on it again before a descriptor was freed or some time
// has passed.  Otherwise `*status` is PLAT_OK for a connection and
// PLAT_ERROR for none.
plat_conn* plat_server_accept(plat_server* listener, plat_conn_ends* ends, int* status);

// Sends without waiting.  Returns how many of the bytes the system took
// (0 to `length`: a peer that does not read loses the rest), or PLAT_GONE
// when the connection is broken.  Never raises a signal.
int plat_conn_send(plat_conn* conn, const uint8_t* bytes, size_t length);

// Received bytes, in the way of plat_hid_read: copies what has arrived (at
// most `capacity` bytes; the rest comes with the next call) and keeps a
// receive going.  Returns the count, 0 when nothing has arrived yet,
// PLAT_ENDED once the peer has finished sending (it closed, or shut down only
// its sending side: what is sent to it may still arrive; later calls answer
// PLAT_ENDED again, and the wait handle stays ready), or PLAT_GONE when the
// connection is broken or the receive failed.
int plat_conn_receive(plat_conn* conn, uint8_t* buffer, size_t capacity);

// Ready while plat_conn_receive has something to report (data, or the end).
intptr_t plat_conn_wait_handle(plat_conn* conn);

// Closes the connection and frees it; nullptr is ignored.
void plat_conn_close(plat_conn* conn);
