#include "platform/windows/win_socket.h"

bool win_own_the_port(SOCKET socket)
{
    BOOL on = TRUE;
    return setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}
