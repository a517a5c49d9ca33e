/*
 * Prepares a socket for listening on the local machine only: win_own_the_port claims the port,
 * win_bind_loopback binds it. The claim must precede the bind.
 */
#include "platform/windows/win_socket.h"

#include <ws2tcpip.h>

bool win_own_the_port(SOCKET socket)
{
    BOOL on = TRUE;
    return setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

bool win_bind_loopback(SOCKET socket, uint16_t port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}
