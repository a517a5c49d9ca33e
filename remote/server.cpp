// The Loader's remote-control server: a listening socket on the loopback
// address and one record per accepted connection, all driven by socket
// events of the main window.  Only the user who runs the Loader is served.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <set>

#include <wx/socket.h>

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

struct SocketConnection : RemoteConnection {
    // A command may run a nested event loop (a message box of the operation
    // it starts); events of this connection that arrive meanwhile are held
    // back until the command has returned.
    bool busy = false;
    bool input_pending = false;
    bool lost = false;
};

}  // namespace

static wxSocketServer* remote_server = nullptr;
static wxEvtHandler* remote_handler = nullptr;
static std::set<SocketConnection*> open_connections;

static void socket_send(RemoteConnection* connection, const char* bytes, size_t length) {
    wxSocketBase* socket = static_cast<wxSocketBase*>(connection->socket);
    if (socket != nullptr && length > 0) socket->Write(bytes, static_cast<wxUint32>(length));
}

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
    remote_handler = frame;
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

void on_remote_connect(wxSocketEvent& event) {
    if (event.GetSocketEvent() != wxSOCKET_CONNECTION || remote_server == nullptr) return;
    wxSocketBase* socket = remote_server->Accept(false);
    if (socket == nullptr) return;
    if (!peer_is_our_user(socket)) {
        // No greeting: a client of another user moves on to the next port.
        verbose_log("remote connection refused, peer is not this user");
        socket->Destroy();
        return;
    }
    SocketConnection* connection = new (std::nothrow) SocketConnection();
    if (connection == nullptr) {
        socket->Destroy();
        return;
    }
    verbose_log("remote connection opened");
    connection->send = socket_send;
    connection->socket = socket;
    open_connections.insert(connection);
    socket->SetClientData(connection);
    socket->SetEventHandler(*remote_handler, REMOTE_CONNECTION_ID);
    socket->SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_LOST_FLAG);
    socket->Notify(true);
    socket->SetFlags(wxSOCKET_NOWAIT);
    // Answers go out as several small writes (one per status line); Nagle's
    // rule would hold each one back until the client's delayed ACK of the
    // previous, some 40 ms per round trip.  Without it the connection still
    // works, only slower.
    plat_socket_no_delay(static_cast<uintptr_t>(socket->GetSocket()));
    socket->Write(REMOTE_GREETING, 20);
}

static void read_commands(SocketConnection* connection, wxSocketBase* socket) {
    connection->busy = true;
    do {
        connection->input_pending = false;
        socket->Read(remote_read_position(connection), static_cast<wxUint32>(remote_read_room(connection)));
        if (socket->Error() || socket->LastCount() == 0) break;
        remote_take_input(connection, socket->LastCount());
    } while (connection->input_pending && !connection->lost);
    connection->busy = false;
    if (connection->lost) {
        verbose_log("remote connection closed");
        release_connection(connection, socket);
    }
}

void on_remote_socket(wxSocketEvent& event) {
    wxSocketBase* socket = event.GetSocket();
    if (socket == nullptr) return;
    SocketConnection* connection = static_cast<SocketConnection*>(socket->GetClientData());
    switch (event.GetSocketEvent()) {
    case wxSOCKET_OUTPUT:
        verbose_log("warning, unexpected event SOCKET_OUTPUT");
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
    while (!open_connections.empty()) {
        SocketConnection* connection = *open_connections.begin();
        release_connection(connection, static_cast<wxSocketBase*>(connection->socket));
    }
    if (remote_server != nullptr) {
        remote_server->Destroy();
        remote_server = nullptr;
    }
}
