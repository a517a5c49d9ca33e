// Sending and receiving on a connected non-blocking stream socket, shared by
// the gateway's server and the Loader's event sockets.  Neither call waits.
#pragma once

#include <cstddef>
#include <cstdint>

// How many of the bytes the system took (0 when its buffer is full), or
// PLAT_GONE once the connection is broken.  Never raises SIGPIPE.
int stream_send(int fd, const uint8_t* bytes, size_t length);

// How many bytes came (0 when none are waiting), `end_status` once the peer
// has closed its side, or PLAT_GONE once the connection is broken.
int stream_receive(int fd, uint8_t* buffer, size_t capacity, int end_status);
