// Event sockets on Windows: Winsock 2 sockets whose readiness WSAAsyncSelect
// posts to a hidden message-only window of the event loop's thread.  The
// window procedure only notes what became ready; the calls are made from the
// toolkit's pending-event processing, where its own socket events come too,
// so that a flood of socket messages leaves room for the idle steps of an
// operation.
//
// WSAAsyncSelect posts FD_READ and FD_ACCEPT again after each recv or accept
// while more is waiting, FD_WRITE after a send that would have blocked once
// there is room, and anything that holds at the moment a watch is set.
#include "platform/event_socket.h"
#include "platform/windows/win_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include <wx/app.h>

// Made by plat_esock_listen_first or plat_esock_accept and freed by plat_esock_close. While
// `conditions` is nonzero, `watched` holds its address, so it must not be deleted any other way.
struct plat_esock {
    SOCKET socket = INVALID_SOCKET;
    bool listener = false;
    int conditions = 0;
    plat_esock_ready ready = nullptr;
    void* context = nullptr;
};

namespace {

constexpr UINT SOCKET_MESSAGE = WM_APP + 0x5A1;

HWND message_window = nullptr;
// Holds just the sockets with nonzero conditions and does not own them. Messages and notes carry
// the handle, not the pointer, so one that outlives its socket finds no entry here instead of
// freed memory.
std::unordered_map<SOCKET, plat_esock*> watched;
// At most one entry per socket: the window procedure merges further readiness into it.
std::vector<std::pair<SOCKET, int>> noted;  // ready sockets not yet called
bool drain_queued = false;

// Clears the flag and takes the list before calling anyone: a callback that runs a message loop
// can then add notes to `noted` and queue another drain without disturbing this walk. Each socket
// is looked up afresh because an earlier callback may have closed it.
void drain()
{
    drain_queued = false;
    std::vector<std::pair<SOCKET, int>> now;
    now.swap(noted);
    for (const auto& entry : now) {
        auto found = watched.find(entry.first);
        if (found == watched.end()) continue;  // closed meanwhile
        plat_esock* socket = found->second;
        // The watch may have changed since the note was made: with read and write noted but only
        // read still watched, only read is passed on.
        int ready = entry.second & socket->conditions;
        // The callback may close its own socket, so `socket` must not be touched after this call.
        if (ready != 0 && socket->ready != nullptr) socket->ready(socket, ready, socket->context);
    }
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message != SOCKET_MESSAGE) return DefWindowProcW(window, message, wparam, lparam);
    SOCKET s = static_cast<SOCKET>(wparam);
    int event = WSAGETSELECTEVENT(lparam);
    int ready = 0;
    // A close counts as readable, so the owner learns of it when plat_esock_receive returns
    // PLAT_GONE.
    if (event & (FD_READ | FD_ACCEPT | FD_CLOSE)) ready |= PLAT_ESOCK_READ;
    if (event & FD_WRITE) ready |= PLAT_ESOCK_WRITE;
    // Messages already posted can still arrive after a socket is unwatched or closed; they are
    // dropped here.
    if (ready == 0 || watched.find(s) == watched.end()) return 0;
    bool merged = false;
    for (auto& entry : noted) {
        if (entry.first == s) {
            entry.second |= ready;
            merged = true;
            break;
        }
    }
    if (!merged) noted.emplace_back(s, ready);
    // One queued drain serves all the notes gathered before it runs. With no application object
    // the note stays in the list, and a later message can still queue the drain.
    if (!drain_queued && wxTheApp != nullptr) {
        drain_queued = true;
        wxTheApp->CallAfter([] { drain(); });
    }
    return 0;
}

// Created on first use. Windows delivers a window's messages to the thread that created it, so the
// first call has to come from the event loop's thread. After a failure the pointer stays null and
// the next call tries again.
HWND window()
{
    if (message_window != nullptr) return message_window;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = L"ZintraEventSockets";
    RegisterClassW(&window_class);
    message_window =
        CreateWindowExW(0, L"ZintraEventSockets", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    return message_window;
}

// Each WSAAsyncSelect call replaces the socket's previous selection, so the whole event set is
// rebuilt every time. Read and write on a connection give FD_READ, FD_CLOSE and FD_WRITE; read on
// a listener gives FD_ACCEPT; no conditions cancel the selection.
void select_events(plat_esock* socket)
{
    long events = 0;
    if (socket->conditions & PLAT_ESOCK_READ) events |= socket->listener ? FD_ACCEPT : (FD_READ | FD_CLOSE);
    if (socket->conditions & PLAT_ESOCK_WRITE) events |= FD_WRITE;
    HWND target = window();
    if (target != nullptr) WSAAsyncSelect(socket->socket, target, events != 0 ? SOCKET_MESSAGE : 0, events);
}

}  // namespace

// Tries the ports in order on one socket, which a failed bind leaves free for the next. Once a
// port is bound, a later failure ends the search, since a bound socket cannot be bound again. No
// readiness is reported until plat_esock_watch is called.
plat_esock* plat_esock_listen_first(const uint16_t* ports, size_t count, uint16_t* bound_port)
{
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return nullptr;
    if (!win_own_the_port(s)) {
        closesocket(s);
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!win_bind_loopback(s, ports[i])) continue;
        u_long nonblocking = 1;
        if (listen(s, SOMAXCONN) != 0 || ioctlsocket(s, FIONBIO, &nonblocking) != 0) break;
        plat_esock* listener = new (std::nothrow) plat_esock;
        if (listener == nullptr) break;
        listener->socket = s;
        listener->listener = true;
        if (bound_port != nullptr) *bound_port = ports[i];
        return listener;
    }
    closesocket(s);
    return nullptr;
}

// Returns null both when no connection is waiting and when accepting fails. The caller owns the
// result.
plat_esock* plat_esock_accept(plat_esock* listener, plat_esock_ends* ends, int send_buffer)
{
    if (listener == nullptr) return nullptr;
    sockaddr_in peer = {};
    int length = sizeof peer;
    SOCKET s = accept(listener->socket, reinterpret_cast<sockaddr*>(&peer), &length);
    if (s == INVALID_SOCKET) return nullptr;
    // The accepted socket inherits the listener's selection; it starts
    // unwatched (and stays non-blocking).
    WSAAsyncSelect(s, window(), 0, 0);
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    sockaddr_in local = {};
    int local_length = sizeof local;
    plat_esock* socket = nullptr;
    // Allocating only after both checks lets the one null test below cover a wrong address family,
    // an unknown local address and lack of memory.
    if (peer.sin_family == AF_INET && getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_length) == 0)
        socket = new (std::nothrow) plat_esock;
    if (socket == nullptr) {
        closesocket(s);
        return nullptr;
    }
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    if (send_buffer > 0)
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&send_buffer), sizeof send_buffer);
    socket->socket = s;
    if (ends != nullptr) {
        ends->local_port = ntohs(local.sin_port);
        ends->peer_address = ntohl(peer.sin_addr.s_addr);
        ends->peer_port = ntohs(peer.sin_port);
    }
    return socket;
}

// May take fewer bytes than offered. Zero for a nonempty buffer means there is no room now: the
// caller keeps the rest and can watch for PLAT_ESOCK_WRITE.
int plat_esock_send(plat_esock* socket, const uint8_t* bytes, size_t length)
{
    if (socket == nullptr) return PLAT_GONE;
    if (length == 0) return 0;
    int chunk = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
    int n = send(socket->socket, reinterpret_cast<const char*>(bytes), chunk, 0);
    if (n >= 0) return n;
    int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAENOBUFS ? 0 : PLAT_GONE;
}

int plat_esock_receive(plat_esock* socket, uint8_t* buffer, size_t capacity)
{
    if (socket == nullptr) return PLAT_GONE;
    // Without this, recv could return 0 for the empty buffer and be mistaken for the peer's end.
    if (capacity == 0) return 0;
    int chunk = capacity > 0x40000000 ? 0x40000000 : static_cast<int>(capacity);
    int n = recv(socket->socket, reinterpret_cast<char*>(buffer), chunk, 0);
    if (n > 0) return n;
    if (n == 0) return PLAT_GONE;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : PLAT_GONE;
}

int plat_esock_watch(plat_esock* socket, int conditions, plat_esock_ready ready, void* context)
{
    if (socket == nullptr) return PLAT_ERROR;
    socket->ready = ready;
    socket->context = context;
    // A new callback or context has taken effect by now; with the same conditions the system's
    // selection needs no change.
    if (conditions == socket->conditions) return PLAT_OK;
    socket->conditions = conditions;
    if (conditions != 0) {
        watched[socket->socket] = socket;
    } else {
        watched.erase(socket->socket);
    }
    select_events(socket);
    return window() != nullptr ? PLAT_OK : PLAT_ERROR;
}

void plat_esock_close(plat_esock* socket)
{
    if (socket == nullptr) return;
    // Must precede the delete, or a drain could follow a dangling pointer. Notes still in the list
    // are then skipped.
    watched.erase(socket->socket);
    closesocket(socket->socket);  // also cancels its selection
    delete socket;
}
