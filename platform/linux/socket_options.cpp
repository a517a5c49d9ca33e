/*
 * Adjusts sockets the caller already holds; the handle is narrowed to an int descriptor.
 */
#include "platform/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

int plat_socket_no_delay(uintptr_t native_socket)
{
    int on = 1;
    return setsockopt(static_cast<int>(native_socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? PLAT_OK
                                                                                                      : PLAT_ERROR;
}

// Calling listen again on a listening socket just replaces its backlog.
int plat_socket_widen_backlog(uintptr_t native_socket)
{
    return listen(static_cast<int>(native_socket), SOMAXCONN) == 0 ? PLAT_OK : PLAT_ERROR;
}
