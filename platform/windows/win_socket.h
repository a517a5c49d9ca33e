// For the Windows backends' listening sockets (backend-internal).
#pragma once

#include <winsock2.h>

#include <cstdint>

// Makes the port this socket is about to bind its own: no other socket may
// bind it while it is bound (SO_EXCLUSIVEADDRUSE), so that a second program
// with the same port list takes the next port.  Winsock's SO_REUSEADDR would
// do the opposite: a second socket (another gateway, or any program that
// asks for it) could bind the same port, and either would then get the next
// connection.  False when the system refuses the option.
bool win_own_the_port(SOCKET socket);

// Binds the socket to 127.0.0.1 and that port.
bool win_bind_loopback(SOCKET socket, uint16_t port);
