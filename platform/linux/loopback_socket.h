// Listening on and accepting from 127.0.0.1, shared by the gateway's server
// and the Loader's event sockets: both take connections without waiting and
// must not be left spinning on one they cannot take for want of descriptors.
#pragma once

#include <cstdint>

// A TCP/IPv4 socket, non-blocking and closed on exec, whose port can be
// bound again at once after an earlier listener closed (SO_REUSEADDR).  -1
// with errno when the system gives none.
int loopback_socket();

// Binds the socket to 127.0.0.1 and that port.
bool bind_loopback(int fd, uint16_t port);

// A descriptor that a listener keeps in reserve: given back to the system,
// it lets a connection be taken off the queue and closed when the process
// has run out of them.  Left there, such a connection would keep the
// listener ready for ever.  -1 when none could be opened.
int open_spare();

// Whether a failed accept (its errno) was for want of descriptors or memory.
bool out_of_resources(int error);

// Accepts the first waiting connection with the spare and closes it at once,
// then opens the spare again.  False when there was no spare to do it with.
bool shed_one(int listener_fd, int* spare_fd);

struct LoopbackEnds {
    uint16_t local_port = 0;
    uint32_t peer_address = 0;  // host order
    uint16_t peer_port = 0;
};

// Takes one waiting IPv4 connection: its descriptor (non-blocking, closed on
// exec, TCP_NODELAY set so that what is sent goes out at once) and both of
// its ends.  -1 when none was waiting or it could not be taken; one refused
// for want of resources is shed, and *starved (when given) then tells
// whether not even that could be done.
int accept_loopback(int listener_fd, int* spare_fd, LoopbackEnds* ends, bool* starved);
