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
