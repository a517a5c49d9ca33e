// The Loader's remote-control server: a listening socket on the loopback
// address and one record per accepted connection, driven by the event loop
// of the main window.  Only the user who runs the Loader is served.
//
// The sockets are the system's own (platform/event_socket.h): a connection
// of another user is looked at and closed before anything else is made for
// it, so that a storm of them costs a system call or three each.
//
// No client may hold up the others, nor a storm of clients the Loader:
// - each readiness of the listener accepts at most ACCEPTS_PER_TURN
//   connections, then the loop serves everything else before the next;
// - each turn of a connection reads at most READ_PER_TURN bytes and carries
//   out at most COMMANDS_PER_TURN commands; what is left waits for its next
//   turn, after the other connections and the Loader's own work have had
//   theirs;
// - a connection's socket holds at most SEND_BUFFER bytes of replies the
//   client has not taken, and once OUTBOX_LIMIT more wait in its outbox
//   the connection is neither read nor served until the client has taken
//   them.  So a client that sends without reading costs a bounded amount
//   of memory and nothing of anyone else's time.
#include "loader/remote_server.h"

#include <cstdint>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "loader/main_frame.h"
#include "loader/remote_protocol.h"
#include "platform/event_socket.h"
#include "platform/peer_user.h"
#include "platform/tcp_client.h"
#include "platform/verbose_log.h"
#include "remote/ports.h"

namespace {

constexpr int ACCEPTS_PER_TURN = 16;
constexpr size_t READ_PER_TURN = 512;
constexpr size_t COMMANDS_PER_TURN = 16;
constexpr int SEND_BUFFER = 16 * 1024;
constexpr size_t OUTBOX_LIMIT = 64 * 1024;

struct SocketConnection : RemoteConnection {
    plat_esock* esock = nullptr;
    // A command may run a nested event loop (a message box of the operation
    // it starts); readiness of this connection that comes meanwhile is
    // taken up when the command has returned.
    bool busy = false;
    bool again = false;   // another turn is due once this one ends
    bool lost = false;    // the client has gone; released when not busy
    bool queued = false;  // in turn_queue
    // Replies the socket did not take, in order.
    std::string outbox;
};

plat_esock* remote_listener = nullptr;
std::set<SocketConnection*> open_connections;
// Connections with work left over from their last turn and no readiness of
// their socket to bring them back.
std::vector<SocketConnection*> turn_queue;
bool turns_scheduled = false;
// The window whose event loop gives those turns.
MyFrame* turns_frame = nullptr;
// What the commands of every connection work on.
RemoteLoader* commands_loader = nullptr;
// The server's own lines on connections, which a storm of them would make
// by the ten thousand.
RemoteLogBudget connection_log_budget;

void connection_ready(plat_esock* socket, int ready, void* context);

bool held(const SocketConnection* connection)
{
    return connection->outbox.size() >= OUTBOX_LIMIT;
}

// What to watch: input while the connection may be served and is not in a
// command already, room to send while replies wait.
void update_watch(SocketConnection* connection)
{
    int conditions = 0;
    if (!held(connection) && !connection->busy) conditions |= PLAT_ESOCK_READ;
    if (!connection->outbox.empty()) conditions |= PLAT_ESOCK_WRITE;
    if (connection->lost) conditions = 0;
    plat_esock_watch(connection->esock, conditions, connection_ready, connection);
}

// Hands the socket what it takes now.  False when the connection broke.
bool flush_outbox(SocketConnection* connection)
{
    size_t taken = 0;
    bool broken = false;
    while (taken < connection->outbox.size()) {
        int n = plat_esock_send(connection->esock, reinterpret_cast<const uint8_t*>(connection->outbox.data()) + taken,
                                connection->outbox.size() - taken);
        if (n <= 0) {
            broken = n == PLAT_GONE;
            break;
        }
        taken += static_cast<size_t>(n);
    }
    connection->outbox.erase(0, taken);
    return !broken;
}

void socket_send(RemoteConnection* record, const char* bytes, size_t length)
{
    SocketConnection* connection = static_cast<SocketConnection*>(record);
    if (connection->lost || length == 0) return;
    // Straight out while nothing waits, so that a reply reaches the client
    // before whatever its command does next (a message box, say).
    bool was_empty = connection->outbox.empty();
    connection->outbox.append(bytes, length);
    if (!was_empty) return;
    if (!flush_outbox(connection)) {
        connection->outbox.clear();
        connection->lost = true;
    }
    if (!connection->outbox.empty()) update_watch(connection);
}

void release_connection(SocketConnection* connection)
{
    remote_log(&connection_log_budget, "remote connection closed");
    open_connections.erase(connection);
    if (connection->queued) {
        for (auto it = turn_queue.begin(); it != turn_queue.end(); ++it) {
            if (*it == connection) {
                turn_queue.erase(it);
                break;
            }
        }
    }
    plat_esock_close(connection->esock);
    delete connection;
}

void run_queued_turns();

void queue_turn(SocketConnection* connection)
{
    if (!connection->queued) {
        connection->queued = true;
        turn_queue.push_back(connection);
    }
    if (!turns_scheduled && turns_frame != nullptr) {
        turns_scheduled = true;
        // After the events that are waiting, and the idle step of a running
        // operation: one turn each, round and round.
        turns_frame->CallAfter([] { run_queued_turns(); });
    }
}

// One turn of a connection: the commands left from its last turn or a
// bounded read and the commands it completes, a bounded number of them.
void connection_turn(SocketConnection* connection)
{
    connection->busy = true;
    bool more = false;
    do {
        connection->again = false;
        if (held(connection)) break;
        more = remote_run_commands(connection, COMMANDS_PER_TURN);
        if (!more && !connection->lost) {
            size_t room = remote_read_room(connection);
            if (room > READ_PER_TURN) room = READ_PER_TURN;
            int n = plat_esock_receive(connection->esock, reinterpret_cast<uint8_t*>(remote_read_position(connection)),
                                       room);
            if (n == PLAT_GONE) {
                connection->lost = true;
            } else if (n > 0) {
                remote_add_input(connection, static_cast<size_t>(n));
                more = remote_run_commands(connection, COMMANDS_PER_TURN);
            }
        }
    } while (connection->again && !connection->lost && !more);
    connection->busy = false;
    if (connection->lost) {
        release_connection(connection);
        return;
    }
    if (more && !held(connection)) queue_turn(connection);
    update_watch(connection);
}

void run_queued_turns()
{
    turns_scheduled = false;
    std::vector<SocketConnection*> now;
    now.swap(turn_queue);
    for (SocketConnection* connection : now) connection->queued = false;
    // A turn may release any connection (its own, or, through a nested
    // event loop, another): each is looked up before its turn.
    for (SocketConnection* connection : now) {
        if (open_connections.count(connection) == 0 || connection->busy) continue;
        connection_turn(connection);
    }
}

void connection_ready(plat_esock*, int ready, void* context)
{
    SocketConnection* connection = static_cast<SocketConnection*>(context);
    if (ready & PLAT_ESOCK_WRITE) {
        bool was_held = held(connection);
        if (!flush_outbox(connection)) {
            connection->outbox.clear();
            connection->lost = true;
            if (!connection->busy) release_connection(connection);
            return;
        }
        if (connection->busy) return;
        if (was_held && !held(connection)) {
            // Served again: the commands it sent meanwhile are carried out.
            connection_turn(connection);
            return;
        }
        update_watch(connection);
    }
    if (ready & PLAT_ESOCK_READ) {
        if (connection->busy) {
            // In the middle of its own command: read when it returns, and
            // stop watching input until then.
            connection->again = true;
            update_watch(connection);
            return;
        }
        connection_turn(connection);
    }
}

void accept_connection(plat_esock* socket, const plat_esock_ends& ends)
{
    if (plat_peer_is_same_user(ends.local_port, ends.peer_address, ends.peer_port) != 1) {
        // No greeting: a client of another user moves on to the next port.
        remote_log(&connection_log_budget, "remote connection refused, peer is not this user");
        plat_esock_close(socket);
        return;
    }
    SocketConnection* connection = new (std::nothrow) SocketConnection();
    if (connection == nullptr) {
        plat_esock_close(socket);
        return;
    }
    remote_log(&connection_log_budget, "remote connection opened");
    connection->send = socket_send;
    connection->socket = connection;
    connection->loader = commands_loader;
    connection->esock = socket;
    open_connections.insert(connection);
    socket_send(connection, REMOTE_GREETING, 20);
    if (connection->lost) {
        release_connection(connection);
        return;
    }
    update_watch(connection);
}

void listener_ready(plat_esock* listener, int, void*)
{
    for (int i = 0; i < ACCEPTS_PER_TURN; i++) {
        plat_esock_ends ends;
        plat_esock* socket = plat_esock_accept(listener, &ends, SEND_BUFFER);
        if (socket == nullptr) return;
        accept_connection(socket, ends);
    }
    // More may wait: the listener stays ready, and its next call comes
    // after everything else that is ready has had its turn.
}

}  // namespace

void start_remote_listen(MyFrame* frame, RemoteLoader* loader)
{
    turns_frame = frame;
    commands_loader = loader;
    uint16_t bound_port = 0;
    if (plat_tcp_start() == PLAT_OK)
        remote_listener = plat_esock_listen_first(remote_ports, REMOTE_PORT_COUNT, &bound_port);
    if (remote_listener == nullptr) {
        verbose_log("Unable to listen for remote control");
        return;
    }
    verbose_log("Listening for remote control on port %d", bound_port);
    plat_esock_watch(remote_listener, PLAT_ESOCK_READ, listener_ready, nullptr);
}

void close_remote_server()
{
    plat_esock_close(remote_listener);
    remote_listener = nullptr;
}

void delete_remote_server()
{
    close_remote_server();
    while (!open_connections.empty()) release_connection(*open_connections.begin());
    turn_queue.clear();
    turns_frame = nullptr;
    commands_loader = nullptr;
}
