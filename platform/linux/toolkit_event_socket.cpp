// Event sockets on Linux: non-blocking POSIX sockets watched by GLib, whose
// main loop is the toolkit's.
//
// The way the toolkit's own sockets do it: readiness seen by the watch (at
// the default priority, before idle processing) masks the descriptor and
// notes the socket; the calls are made from the toolkit's pending-event
// processing, which runs in its idle handling between the idle steps of an
// operation.  A watch of idle priority would not do: the toolkit's idle
// handler asks GLib whether anything is pending, which drops the other
// sources GLib was about to dispatch in the same turn, so such a watch would
// never be served while an operation runs.
#include "platform/event_socket.h"
#include "platform/linux/loopback_socket.h"
#include "platform/linux/stream_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>
#include <wx/app.h>

#include <algorithm>
#include <new>
#include <vector>

struct plat_esock {
    int fd = -1;
    GSource* source = nullptr;
    gpointer tag = nullptr;  // the descriptor in the source
    int conditions = 0;
    bool noted = false;  // ready, its call not yet made
    int ready_seen = 0;
    plat_esock_ready ready = nullptr;
    void* context = nullptr;
    int spare_fd = -1;  // a listener's, see open_spare
};

namespace {

struct WatchSource {
    GSource base;
    plat_esock* socket;
};

std::vector<plat_esock*> noted;
bool drain_queued = false;

GIOCondition events_of(int conditions)
{
    int events = 0;
    if (conditions & PLAT_ESOCK_READ) events |= G_IO_IN;
    if (conditions & PLAT_ESOCK_WRITE) events |= G_IO_OUT;
    return static_cast<GIOCondition>(events);
}

// The descriptor leaves the source while nothing is watched (or its call is
// due): poll reports a hang-up whatever it was asked, and a source that is
// ready at the default priority for ever would starve idle processing.
void mask(plat_esock* socket)
{
    if (socket->tag != nullptr) g_source_remove_unix_fd(socket->source, socket->tag);
    socket->tag = nullptr;
}

void arm(plat_esock* socket)
{
    if (socket->source == nullptr) return;
    if (socket->conditions == 0) {
        mask(socket);
    } else if (socket->tag == nullptr) {
        socket->tag = g_source_add_unix_fd(socket->source, socket->fd, events_of(socket->conditions));
    } else {
        g_source_modify_unix_fd(socket->source, socket->tag, events_of(socket->conditions));
    }
}

// The lists being drained, innermost last (a call may run a nested event
// loop, which drains again).
std::vector<std::vector<plat_esock*>*> draining;

void forget(plat_esock* socket)
{
    std::replace(noted.begin(), noted.end(), socket, static_cast<plat_esock*>(nullptr));
    for (std::vector<plat_esock*>* list : draining)
        std::replace(list->begin(), list->end(), socket, static_cast<plat_esock*>(nullptr));
}

void drain()
{
    drain_queued = false;
    std::vector<plat_esock*> now;
    now.swap(noted);
    for (plat_esock* socket : now)
        if (socket != nullptr) socket->noted = false;
    draining.push_back(&now);
    for (size_t i = 0; i < now.size(); i++) {
        plat_esock* socket = now[i];
        if (socket == nullptr) continue;
        int ready = socket->ready_seen & socket->conditions;
        socket->ready_seen = 0;
        if (ready != 0 && socket->ready != nullptr) socket->ready(socket, ready, socket->context);
        // Closed by the call (forget cleared it), or armed again here.
        if (now[i] != nullptr && !now[i]->noted) arm(now[i]);
    }
    draining.pop_back();
}

gboolean dispatch(GSource* source, GSourceFunc, gpointer)
{
    plat_esock* socket = reinterpret_cast<WatchSource*>(source)->socket;
    if (socket->tag == nullptr) return G_SOURCE_CONTINUE;
    GIOCondition condition = g_source_query_unix_fd(source, socket->tag);
    int ready = 0;
    // An error or hang-up is news for whatever is watched.
    if (condition & (G_IO_HUP | G_IO_ERR)) ready = socket->conditions;
    if (condition & G_IO_IN) ready |= PLAT_ESOCK_READ;
    if (condition & G_IO_OUT) ready |= PLAT_ESOCK_WRITE;
    ready &= socket->conditions;
    if (ready == 0) return G_SOURCE_CONTINUE;
    mask(socket);  // until its call is made
    socket->ready_seen |= ready;
    if (!socket->noted) {
        socket->noted = true;
        noted.push_back(socket);
    }
    if (!drain_queued && wxTheApp != nullptr) {
        drain_queued = true;
        wxTheApp->CallAfter([] { drain(); });
    }
    return G_SOURCE_CONTINUE;
}

GSourceFuncs watch_functions = {nullptr, nullptr, dispatch, nullptr, nullptr, nullptr};

void unwatch(plat_esock* socket)
{
    if (socket->source != nullptr) {
        g_source_destroy(socket->source);
        g_source_unref(socket->source);
    }
    socket->source = nullptr;
    socket->tag = nullptr;
}

}  // namespace

plat_esock* plat_esock_listen_first(const uint16_t* ports, size_t count, uint16_t* bound_port)
{
    int fd = loopback_socket();
    if (fd < 0) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (!bind_loopback(fd, ports[i])) continue;
        if (listen(fd, SOMAXCONN) != 0) break;
        plat_esock* listener = new (std::nothrow) plat_esock;
        if (listener == nullptr) break;
        listener->fd = fd;
        listener->spare_fd = open_spare();
        if (bound_port != nullptr) *bound_port = ports[i];
        return listener;
    }
    close(fd);
    return nullptr;
}

plat_esock* plat_esock_accept(plat_esock* listener, plat_esock_ends* ends, int send_buffer)
{
    if (listener == nullptr) return nullptr;
    LoopbackEnds both;
    int fd = accept_loopback(listener->fd, &listener->spare_fd, &both, nullptr);
    if (fd < 0) return nullptr;
    plat_esock* socket = new (std::nothrow) plat_esock;
    if (socket == nullptr) {
        close(fd);
        return nullptr;
    }
    if (send_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    socket->fd = fd;
    if (ends != nullptr) {
        ends->local_port = both.local_port;
        ends->peer_address = both.peer_address;
        ends->peer_port = both.peer_port;
    }
    return socket;
}

int plat_esock_send(plat_esock* socket, const uint8_t* bytes, size_t length)
{
    if (socket == nullptr) return PLAT_GONE;
    return stream_send(socket->fd, bytes, length);
}

int plat_esock_receive(plat_esock* socket, uint8_t* buffer, size_t capacity)
{
    if (socket == nullptr) return PLAT_GONE;
    return stream_receive(socket->fd, buffer, capacity, PLAT_GONE);
}

int plat_esock_watch(plat_esock* socket, int conditions, plat_esock_ready ready, void* context)
{
    if (socket == nullptr) return PLAT_ERROR;
    socket->ready = ready;
    socket->context = context;
    socket->conditions = conditions;
    if (socket->source == nullptr) {
        socket->source = g_source_new(&watch_functions, sizeof(WatchSource));
        reinterpret_cast<WatchSource*>(socket->source)->socket = socket;
        g_source_attach(socket->source, nullptr);
    }
    // While its call is due the descriptor stays masked; the call's end
    // arms it again.
    if (!socket->noted) arm(socket);
    return PLAT_OK;
}

void plat_esock_close(plat_esock* socket)
{
    if (socket == nullptr) return;
    unwatch(socket);
    forget(socket);
    close(socket->fd);
    if (socket->spare_fd >= 0) close(socket->spare_fd);
    delete socket;
}
