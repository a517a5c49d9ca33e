// Event-socket seam: loopback TCP sockets for a program driven by the
// toolkit's event loop (the Loader), with readiness delivered as calls from
// that loop, between its other events.
//
// The sockets are the system's own, not the toolkit's: a connection can be
// looked at (whose it is) and closed again before anything else is made for
// it, which a storm of connections from another user must cost no more than.
//
// On both systems the calls are made from the toolkit's pending-event
// processing, as its own socket events are: between the idle steps of an
// operation, one call per ready socket, so that a busy client never starves
// an operation, nor an operation the clients.
// Linux: non-blocking POSIX sockets; readiness from a GLib source per socket.
// Windows: Winsock 2 with WSAAsyncSelect to a hidden window.
//
// All calls are made from the event loop's thread.  No call blocks.  Errors
// are PLAT_* values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/status.h"

typedef struct plat_esock plat_esock;

enum {
    PLAT_ESOCK_READ = 1,   // a connection to accept, bytes to receive, or the end of the connection
    PLAT_ESOCK_WRITE = 2,  // room to send again after a send took less than it was given
};

// Called from the event loop while the socket is ready for what is watched.
// The callback consumes (accepts, receives, sends) or stops watching that
// condition: one that does neither is called again and again.  It may close
// the socket.
typedef void (*plat_esock_ready)(plat_esock* socket, int ready, void* context);

// A listening TCP/IPv4 socket on 127.0.0.1 and the first of `ports` (in
// this order) that can be bound, listening with the system's largest
// backlog; `*bound_port` gets the port.  nullptr when none could be.  No
// other socket can bind that port meanwhile, as with platform/tcp_server.h
// (Linux: SO_REUSEADDR; Windows: SO_EXCLUSIVEADDRUSE).
plat_esock* plat_esock_listen_first(const uint16_t* ports, size_t count, uint16_t* bound_port);

// Both ends of an accepted connection, addresses in host order.
struct plat_esock_ends {
    uint16_t local_port = 0;
    uint32_t peer_address = 0;
    uint16_t peer_port = 0;
};

// Takes one waiting connection: non-blocking, TCP_NODELAY set (what is sent
// goes out at once), a send buffer of `send_buffer` bytes when not 0 (what
// the system holds for a peer that does not read), not watched.  nullptr when
// none was waiting or it could not be taken (a connection refused for want
// of descriptors is taken off the queue and closed, so that the listener
// does not stay ready for ever).
plat_esock* plat_esock_accept(plat_esock* listener, plat_esock_ends* ends, int send_buffer);

// Sends without waiting: how many of the bytes the system took (0 to
// `length`), or PLAT_GONE when the connection is broken.  Never raises a
// signal.
int plat_esock_send(plat_esock* socket, const uint8_t* bytes, size_t length);

// Receives without waiting: the count (at most `capacity`), 0 when nothing
// has arrived, PLAT_GONE when the peer closed the connection or it broke.
int plat_esock_receive(plat_esock* socket, uint8_t* buffer, size_t capacity);

// Watches the socket for `conditions` (PLAT_ESOCK_READ | PLAT_ESOCK_WRITE, or
// 0 for none), replacing what was watched before.  PLAT_OK or PLAT_ERROR.
int plat_esock_watch(plat_esock* socket, int conditions, plat_esock_ready ready, void* context);

// Stops watching, closes and frees the socket; nullptr is ignored.  No call
// for it comes afterwards.
void plat_esock_close(plat_esock* socket);
