#include "platform/socket_options.h"

#include <winsock2.h>

int plat_socket_no_delay(uintptr_t native_socket)
{
    BOOL on = TRUE;
    return setsockopt(static_cast<SOCKET>(native_socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                      sizeof on) == 0
               ? PLAT_OK
               : PLAT_ERROR;
}

int plat_socket_widen_backlog(uintptr_t native_socket)
{
    // "listen on a socket that already listens succeeds without changing
    // the backlog": a second call cannot help, so say so.
    (void)native_socket;
    return PLAT_ERROR;
}
