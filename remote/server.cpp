// The Loader's remote-control server: a listening socket on the loopback
// address and one record per accepted connection, all driven by socket
// events of the main window.  Only the user who runs the Loader is served.
//
// One client must not hold up the others: each input event of a connection
// reads at most READ_PER_TURN bytes (what is left stays with the system and
// brings another event once the others have had theirs), and a connection
// whose client does not read its replies is not read from either, once
// OUTBOX_LIMIT bytes of them wait, until the client has taken them.
//
// Replies the socket cannot take at once wait in the connection's outbox
// and are offered again every few milliseconds: the toolkit's output event
// does not come back after a short write, so it is not relied on.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <wx/socket.h>
#include <wx/timer.h>

#include "loader/loader_state.h"
#include "loader/main_frame.h"
#include "platform/peer_user.h"
#include "platform/socket_options.h"
#include "platform/verbose_log.h"
#include "remote/ports.h"
#include "remote/protocol.h"

constexpr int REMOTE_SERVER_ID = 10011;
constexpr int REMOTE_CONNECTION_ID = 10012;

namespace {

// About 70 "status" lines: one client's turn stays well under a millisecond.
constexpr size_t READ_PER_TURN = 512;
constexpr size_t OUTBOX_LIMIT = 64 * 1024;

constexpr wxSocketEventFlags CONNECTION_EVENTS = wxSOCKET_INPUT_FLAG | wxSOCKET_LOST_FLAG;
constexpr int OUTBOX_RETRY_MS = 5;

struct SocketConnection : RemoteConnection {
    // A command may run a nested event loop (a message box of the operation
    // it starts); events of this connection that arrive meanwhile are held
    // back until the command has returned.
    bool busy = false;
    bool input_pending = false;
    bool lost = false;
    // Replies the socket did not take at once, in order.
    std::string outbox;
    // Input left unread until the client has taken its replies.
    bool held = false;
};

}  // namespace

static wxSocketServer* remote_server = nullptr;
static wxEvtHandler* remote_handler = nullptr;
static std::set<SocketConnection*> open_connections;
static wxTimer* outbox_timer = nullptr;  // runs while some outbox holds replies

static wxSocketBase* socket_of(SocketConnection* connection) {
    return static_cast<wxSocketBase*>(connection->socket);
}

// Hands the socket what it takes now; the rest waits for an output event.
// False when the connection failed (the client has gone).
static bool flush_outbox(SocketConnection* connection) {
    wxSocketBase* socket = socket_of(connection);
    bool failed = false;
    while (!connection->outbox.empty()) {
        socket->Write(connection->outbox.data(), static_cast<wxUint32>(connection->outbox.size()));
        if (socket->LastCount() == 0) {
            failed = socket->Error() && socket->LastError() != wxSOCKET_WOULDBLOCK;
            break;
        }
        connection->outbox.erase(0, socket->LastCount());
    }
    if (!connection->outbox.empty() && outbox_timer != nullptr && !outbox_timer->IsRunning())
        outbox_timer->Start(OUTBOX_RETRY_MS);
    return !failed;
}

static void socket_send(RemoteConnection* record, const char* bytes, size_t length) {
    SocketConnection* connection = static_cast<SocketConnection*>(record);
    if (connection->socket == nullptr || length == 0) return;
    // Straight out while nothing waits, so that a reply reaches the client
    // before whatever its command does next (a message box, say).
    bool was_empty = connection->outbox.empty();
    connection->outbox.append(bytes, length);
    if (was_empty) flush_outbox(connection);
}

static void retry_outboxes();

static void release_connection(SocketConnection* connection, wxSocketBase* socket) {
    open_connections.erase(connection);
    socket->Notify(false);
    socket->SetClientData(nullptr);
    delete connection;
    socket->Destroy();
}

void start_remote_listen(MyFrame* frame) {
    wxIPV4address address;
    int bound_port = 0;
    for (int i = 0; i < REMOTE_PORT_COUNT; i++) {
        if (remote_server != nullptr) remote_server->Destroy();
        address.LocalHost();
        address.Service(remote_ports[i]);
        remote_server = new wxSocketServer(address, wxSOCKET_WAITALL | wxSOCKET_REUSEADDR);
        if (remote_server->IsOk()) {
            bound_port = remote_ports[i];
            break;
        }
    }
    if (bound_port == 0) {
        verbose_log("Unable to listen for remote control");
        return;
    }
    verbose_log("Listening for remote control on port %d", bound_port);
    // A burst of clients (a build for several boards, say) must find room in
    // the queue: a client that connects with a short limit takes a full
    // queue for a Loader that is not there.
    plat_socket_widen_backlog(static_cast<uintptr_t>(remote_server->GetSocket()));
    remote_handler = frame;
    outbox_timer = new wxTimer(frame);
    frame->Bind(wxEVT_TIMER, [](wxTimerEvent&) { retry_outboxes(); }, outbox_timer->GetId());
    remote_server->SetEventHandler(*frame, REMOTE_SERVER_ID);
    remote_server->SetNotify(wxSOCKET_CONNECTION_FLAG);
    remote_server->Notify(true);
}

// "a.b.c.d" to a host-order address; false for anything else.
static bool parse_ipv4(const wxString& text, uint32_t* address) {
    const char* p = text.c_str();
    uint32_t value = 0;
    for (int part = 0; part < 4; part++) {
        char* end = nullptr;
        if (*p < '0' || *p > '9') return false;
        unsigned long octet = std::strtoul(p, &end, 10);
        if (octet > 255 || end == p) return false;
        value = (value << 8) | static_cast<uint32_t>(octet);
        p = end;
        if (part < 3) {
            if (*p != '.') return false;
            p++;
        }
    }
    if (*p != '\0') return false;
    *address = value;
    return true;
}

static bool peer_is_our_user(wxSocketBase* socket) {
    wxIPV4address local, peer;
    uint32_t peer_address = 0;
    if (!socket->GetLocal(local) || !socket->GetPeer(peer)) return false;
    if (!parse_ipv4(peer.IPAddress(), &peer_address)) return false;
    return plat_peer_is_same_user(local.Service(), peer_address, peer.Service()) == 1;
}

// One pending connection; false when there was none.
static bool accept_one() {
    wxSocketBase* socket = remote_server->Accept(false);
    if (socket == nullptr) return false;
    if (!peer_is_our_user(socket)) {
        // No greeting: a client of another user moves on to the next port.
        verbose_log("remote connection refused, peer is not this user");
        socket->Destroy();
        return true;
    }
    SocketConnection* connection = new (std::nothrow) SocketConnection();
    if (connection == nullptr) {
        socket->Destroy();
        return true;
    }
    verbose_log("remote connection opened");
    connection->send = socket_send;
    connection->socket = socket;
    open_connections.insert(connection);
    socket->SetClientData(connection);
    socket->SetEventHandler(*remote_handler, REMOTE_CONNECTION_ID);
    socket->SetNotify(CONNECTION_EVENTS);
    socket->Notify(true);
    socket->SetFlags(wxSOCKET_NOWAIT);
    // Answers go out as several small writes (one per status line); Nagle's
    // rule would hold each one back until the client's delayed ACK of the
    // previous, some 40 ms per round trip.  Without it the connection still
    // works, only slower.
    plat_socket_no_delay(static_cast<uintptr_t>(socket->GetSocket()));
    socket_send(connection, REMOTE_GREETING, 20);
    return true;
}

// Every connection waiting in the queue: one event may stand for many.
void on_remote_connect(wxSocketEvent& event) {
    if (event.GetSocketEvent() != wxSOCKET_CONNECTION || remote_server == nullptr) return;
    while (accept_one()) {
    }
}

// One turn of a connection: a bounded read and the commands it completes,
// again when more input came while a command ran a nested event loop.
static void read_commands(SocketConnection* connection, wxSocketBase* socket) {
    connection->busy = true;
    do {
        connection->input_pending = false;
        if (connection->outbox.size() >= OUTBOX_LIMIT) {
            // Unread, the input brings no further events; the output event
            // that drains the outbox reads again.
            connection->held = true;
            break;
        }
        connection->held = false;
        size_t room = remote_read_room(connection);
        if (room > READ_PER_TURN) room = READ_PER_TURN;
        socket->Read(remote_read_position(connection), static_cast<wxUint32>(room));
        if (socket->Error() || socket->LastCount() == 0) break;
        remote_take_input(connection, socket->LastCount());
    } while (connection->input_pending && !connection->lost);
    connection->busy = false;
    if (connection->lost) {
        verbose_log("remote connection closed");
        release_connection(connection, socket);
    }
}

// The client may take its replies again (or has gone: a write that fails
// for good ends the connection, which a held connection would not learn
// from its input).
static void output_ready(SocketConnection* connection, wxSocketBase* socket) {
    if (!flush_outbox(connection)) {
        connection->outbox.clear();
        connection->lost = true;
        if (connection->busy) return;  // released when its command returns
        verbose_log("remote connection closed");
        release_connection(connection, socket);
        return;
    }
    if (!connection->held || connection->outbox.size() >= OUTBOX_LIMIT / 2) return;
    if (connection->busy) {
        connection->input_pending = true;  // read when its command returns
        return;
    }
    read_commands(connection, socket);
}

// Offers every waiting outbox to its socket again; stops once all are empty.
static void retry_outboxes() {
    std::vector<SocketConnection*> waiting;
    for (SocketConnection* connection : open_connections)
        if (!connection->outbox.empty() || connection->held) waiting.push_back(connection);
    for (SocketConnection* connection : waiting) output_ready(connection, socket_of(connection));
    for (SocketConnection* connection : open_connections)
        if (!connection->outbox.empty() || connection->held) return;
    outbox_timer->Stop();
}

void on_remote_socket(wxSocketEvent& event) {
    wxSocketBase* socket = event.GetSocket();
    if (socket == nullptr) return;
    SocketConnection* connection = static_cast<SocketConnection*>(socket->GetClientData());
    switch (event.GetSocketEvent()) {
    case wxSOCKET_OUTPUT:
        if (connection == nullptr || (connection->outbox.empty() && !connection->held)) {
            verbose_log("warning, unexpected event SOCKET_OUTPUT");
            break;
        }
        output_ready(connection, socket);
        break;
    case wxSOCKET_CONNECTION:
        verbose_log("warning, unexpected event SOCKET_CONNECTION");
        break;
    case wxSOCKET_LOST:
        if (connection != nullptr && connection->busy) {
            connection->lost = true;  // released when its command returns
            break;
        }
        verbose_log("remote connection closed");
        if (connection != nullptr) {
            release_connection(connection, socket);
        } else {
            socket->Notify(false);
            socket->Destroy();
        }
        break;
    case wxSOCKET_INPUT:
        if (connection == nullptr || !socket->IsConnected()) break;
        if (connection->busy) {
            connection->input_pending = true;
            break;
        }
        read_commands(connection, socket);
        break;
    }
}

void close_remote_server() {
    if (remote_server != nullptr) remote_server->Close();
}

void delete_remote_server() {
    delete outbox_timer;
    outbox_timer = nullptr;
    while (!open_connections.empty()) {
        SocketConnection* connection = *open_connections.begin();
        release_connection(connection, static_cast<wxSocketBase*>(connection->socket));
    }
    if (remote_server != nullptr) {
        remote_server->Destroy();
        remote_server = nullptr;
    }
}
