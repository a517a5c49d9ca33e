// TCP client seam over Winsock 2.
#include "platform/tcp_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <new>

struct plat_tcp {
    SOCKET handle = INVALID_SOCKET;
};

namespace {

sockaddr_in loopback_address(uint16_t port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    address.sin_port = htons(port);
    return address;
}

bool set_blocking(SOCKET handle, bool blocking)
{
    u_long non_blocking = blocking ? 0 : 1;
    return ioctlsocket(handle, FIONBIO, &non_blocking) == 0;
}

timeval as_timeval(int timeout_ms)
{
    if (timeout_ms < 0) timeout_ms = 0;
    timeval limit;
    limit.tv_sec = timeout_ms / 1000;
    limit.tv_usec = (timeout_ms * 1000) % 1000000;
    return limit;
}

}  // namespace

int plat_tcp_start()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 0), &data) == 0 ? PLAT_OK : PLAT_ERROR;
}

plat_tcp* plat_tcp_socket()
{
    SOCKET handle = socket(AF_INET, SOCK_STREAM, 0);
    if (handle == INVALID_SOCKET) return nullptr;
    plat_tcp* s = new (std::nothrow) plat_tcp;
    if (!s) {
        closesocket(handle);
        return nullptr;
    }
    s->handle = handle;
    return s;
}

void plat_tcp_close(plat_tcp* s)
{
    if (!s) return;
    closesocket(s->handle);
    delete s;
}

// A blocking connect to a loopback port where nothing listens does not fail
// at the peer's reset: Windows sends its SYN again twice and gives up after
// about 2 s, so a utility that tries six ports with no Loader running would
// take some 12 s to say so.  A listener on loopback, however busy its
// program, completes the handshake in the system at once, so a connection
// that is not made within this limit is one that will not be made (the
// limit leaves room for a loaded machine, where the wait for the system's
// answer may take long).
constexpr int LOOPBACK_CONNECT_LIMIT_MS = 1000;

int plat_tcp_connect(plat_tcp* s, uint16_t port)
{
    return plat_tcp_connect_within(s, port, LOOPBACK_CONNECT_LIMIT_MS) == PLAT_OK ? PLAT_OK : PLAT_ERROR;
}

int plat_tcp_connect_within(plat_tcp* s, uint16_t port, int timeout_ms)
{
    if (!set_blocking(s->handle, false)) return PLAT_ERROR;
    sockaddr_in address = loopback_address(port);
    int result;
    if (connect(s->handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        result = PLAT_OK;
    } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
        result = PLAT_ERROR;
    } else {
        // Winsock reports a connection made in the write set and one that
        // failed in the exception set.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s->handle, &writable);
        FD_SET(s->handle, &failed);
        timeval limit = as_timeval(timeout_ms);
        int ready = select(0, nullptr, &writable, &failed, &limit);
        if (ready == 0)
            result = PLAT_TIMEOUT;
        else if (ready == SOCKET_ERROR)
            result = PLAT_ERROR;
        else if (FD_ISSET(s->handle, &writable))
            result = PLAT_OK;
        else if (FD_ISSET(s->handle, &failed))
            result = PLAT_ERROR;
        else
            result = PLAT_TCP_UNSIGNALLED;
    }
    if (!set_blocking(s->handle, true)) return PLAT_ERROR;
    return result;
}

int plat_tcp_wait_readable(plat_tcp* s, int timeout_ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s->handle, &readable);
    timeval limit = as_timeval(timeout_ms);
    int ready = select(0, &readable, nullptr, nullptr, &limit);
    if (ready == SOCKET_ERROR) return PLAT_ERROR;
    return ready > 0 ? 1 : 0;
}

int plat_tcp_receive(plat_tcp* s, void* buffer, size_t room)
{
    // Winsock has no per-call "don't wait" flag: the socket is switched to
    // non-blocking mode for this one call.
    if (!set_blocking(s->handle, false)) return PLAT_ERROR;
    int n = recv(s->handle, static_cast<char*>(buffer), room > 0x7FFFFFFF ? 0x7FFFFFFF : (int)room, 0);
    int error = n == SOCKET_ERROR ? WSAGetLastError() : 0;
    set_blocking(s->handle, true);
    if (n >= 0) return n;
    return error == WSAEWOULDBLOCK ? PLAT_BUSY : PLAT_ERROR;
}

int plat_tcp_send(plat_tcp* s, const void* bytes, size_t length)
{
    int n = send(s->handle, static_cast<const char*>(bytes), length > 0x7FFFFFFF ? 0x7FFFFFFF : (int)length, 0);
    return n == SOCKET_ERROR ? PLAT_ERROR : n;
}

void plat_tcp_shutdown(plat_tcp* s)
{
    shutdown(s->handle, SD_BOTH);
}
