// TCP server seam on Windows: Winsock 2 with event objects.  The listener
// signals its event through WSAEventSelect(FD_ACCEPT), which also makes it
// and the sockets accepted from it non-blocking; each connection has one
// overlapped WSARecv outstanding into a buffer of its own.
#include "platform/tcp_server.h"
#include "platform/windows/win_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <new>

namespace {

constexpr DWORD RECEIVE_BYTES = 8192;

}  // namespace

struct plat_server {
    SOCKET socket = INVALID_SOCKET;
    WSAEVENT event = WSA_INVALID_EVENT;
};

struct plat_conn {
    SOCKET socket = INVALID_SOCKET;
    WSAEVENT event = WSA_INVALID_EVENT;
    WSAOVERLAPPED request;
    WSABUF descriptor;
    DWORD flags = 0;
    bool pending = false;  // a receive is outstanding (or completed, not yet collected)
    bool ended = false;    // the peer finished sending
    bool broken = false;   // a receive failed
    DWORD kept = 0;        // bytes of the last receive not yet handed out
    DWORD kept_offset = 0;
    char buffer[RECEIVE_BYTES];
};

namespace {

// Posts the next receive.  A receive that cannot be posted ends the
// connection; the event is set so that a waiting caller learns it.
void post_receive(plat_conn* conn)
{
    std::memset(&conn->request, 0, sizeof(conn->request));
    conn->request.hEvent = conn->event;
    conn->descriptor.len = RECEIVE_BYTES;
    conn->descriptor.buf = conn->buffer;
    conn->flags = 0;
    WSAResetEvent(conn->event);
    if (WSARecv(conn->socket, &conn->descriptor, 1, nullptr, &conn->flags, &conn->request, nullptr) == 0 ||
        WSAGetLastError() == WSA_IO_PENDING) {
        conn->pending = true;
        return;
    }
    conn->broken = true;
    WSASetEvent(conn->event);
}

// Ends an outstanding receive before its buffer and record go away.
void cancel_receive(plat_conn* conn)
{
    if (!conn->pending) return;
    CancelIoEx(reinterpret_cast<HANDLE>(conn->socket), &conn->request);
    DWORD count = 0, flags = 0;
    WSAGetOverlappedResult(conn->socket, &conn->request, &count, TRUE, &flags);
    conn->pending = false;
}

}  // namespace

plat_server* plat_server_bind_first(const uint16_t* ports, size_t count, uint16_t* bound_port, int* status)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        int error = WSAGetLastError();
        if (status) *status = error == WSAEMFILE || error == WSAENOBUFS ? PLAT_NO_RESOURCES : PLAT_ERROR;
        return nullptr;
    }
    if (!win_own_the_port(s)) {
        if (status) *status = PLAT_ERROR;
        closesocket(s);
        return nullptr;
    }
    if (status) *status = PLAT_BUSY;
    for (size_t i = 0; i < count; i++) {
        if (!win_bind_loopback(s, ports[i])) continue;
        auto* listener = new (std::nothrow) plat_server;
        if (!listener) break;
        listener->socket = s;
        if (bound_port) *bound_port = ports[i];
        if (status) *status = PLAT_OK;
        return listener;
    }
    closesocket(s);
    return nullptr;
}

int plat_server_listen(plat_server* listener)
{
    if (!listener) return PLAT_ERROR;
    if (listener->event == WSA_INVALID_EVENT) listener->event = WSACreateEvent();
    if (listener->event == WSA_INVALID_EVENT || WSAEventSelect(listener->socket, listener->event, FD_ACCEPT) != 0)
        return PLAT_ERROR;
    return listen(listener->socket, SOMAXCONN) == 0 ? PLAT_OK : PLAT_ERROR;
}

void plat_server_close(plat_server* listener)
{
    if (!listener) return;
    closesocket(listener->socket);
    if (listener->event != WSA_INVALID_EVENT) WSACloseEvent(listener->event);
    delete listener;
}

intptr_t plat_server_wait_handle(plat_server* listener)
{
    return listener ? reinterpret_cast<intptr_t>(listener->event) : 0;
}

plat_conn* plat_server_accept(plat_server* listener, plat_conn_ends* ends, int* status)
{
    if (status) *status = PLAT_ERROR;
    if (!listener) return nullptr;
    // accept is called only while FD_ACCEPT is signalled.  Windows re-enables
    // the event on every accept and signals it again at once while more
    // connections wait.  Wine re-enables it only on an accept that takes a
    // connection, and an accept asked for unsignalled can take one that is
    // just coming in and then still have it signalled: the next accept finds
    // nothing, and no later connection ever signals the listener again.
    if (WaitForSingleObject(listener->event, 0) != WAIT_OBJECT_0) return nullptr;
    WSAResetEvent(listener->event);
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof(peer));
    int length = sizeof(peer);
    SOCKET s = accept(listener->socket, reinterpret_cast<sockaddr*>(&peer), &length);
    if (s == INVALID_SOCKET) return nullptr;
    sockaddr_in local;
    std::memset(&local, 0, sizeof(local));
    int local_length = sizeof(local);
    auto* conn = new (std::nothrow) plat_conn;
    if (conn) conn->event = WSACreateEvent();
    if (!conn || conn->event == WSA_INVALID_EVENT || peer.sin_family != AF_INET ||
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
        if (conn && conn->event != WSA_INVALID_EVENT) WSACloseEvent(conn->event);
        delete conn;
        closesocket(s);
        return nullptr;
    }
    // The accepted socket inherits the listener's event selection; it has no
    // use for it (it stays non-blocking all the same).
    WSAEventSelect(s, nullptr, 0);
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    conn->socket = s;
    if (ends) {
        ends->local_port = ntohs(local.sin_port);
        ends->peer_address = ntohl(peer.sin_addr.s_addr);
        ends->peer_port = ntohs(peer.sin_port);
    }
    post_receive(conn);
    if (status) *status = PLAT_OK;
    return conn;
}

int plat_conn_send(plat_conn* conn, const uint8_t* bytes, size_t length)
{
    if (!conn) return PLAT_GONE;
    if (length == 0) return 0;
    int chunk = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
    int n = send(conn->socket, reinterpret_cast<const char*>(bytes), chunk, 0);
    if (n >= 0) return n;
    int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAENOBUFS ? 0 : PLAT_GONE;
}

int plat_conn_receive(plat_conn* conn, uint8_t* buffer, size_t capacity)
{
    if (!conn) return PLAT_GONE;
    if (conn->kept == 0) {
        if (conn->broken) return PLAT_GONE;
        if (conn->ended) return PLAT_ENDED;
        DWORD count = 0, flags = 0;
        bool failed = false;
        if (!WSAGetOverlappedResult(conn->socket, &conn->request, &count, FALSE, &flags)) {
            if (WSAGetLastError() == WSA_IO_INCOMPLETE) return 0;
            failed = true;
        }
        conn->pending = false;
        if (failed || count == 0) {
            // A receive of no bytes is the peer's end of sending; it may
            // still read what is sent to it.
            (failed ? conn->broken : conn->ended) = true;
            WSASetEvent(conn->event);
            return failed ? PLAT_GONE : PLAT_ENDED;
        }
        conn->kept = count;
        conn->kept_offset = 0;
    }
    DWORD n = conn->kept < capacity ? conn->kept : static_cast<DWORD>(capacity);
    std::memcpy(buffer, conn->buffer + conn->kept_offset, n);
    conn->kept -= n;
    conn->kept_offset += n;
    if (conn->kept == 0) post_receive(conn);  // the event stays set while bytes are kept
    return static_cast<int>(n);
}

intptr_t plat_conn_wait_handle(plat_conn* conn)
{
    return conn ? reinterpret_cast<intptr_t>(conn->event) : 0;
}

void plat_conn_close(plat_conn* conn)
{
    if (!conn) return;
    cancel_receive(conn);
    closesocket(conn->socket);
    WSACloseEvent(conn->event);
    delete conn;
}
