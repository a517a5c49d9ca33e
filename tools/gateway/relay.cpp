// The gateway's TCP side and its loop.  Clients are served only when they
// belong to the user who runs the gateway; every byte from the board goes to
// all of them, every byte from any of them to the board.
#include "tools/gateway/gateway.h"

#include "platform/device_change.h"
#include "platform/peer_user.h"
#include "platform/tcp_client.h"
#include "platform/tcp_server.h"
#include "platform/wait.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <vector>

namespace {

// Tried in this order; clients try the same list and take the port whose
// first bytes are the greeting.
constexpr uint16_t PORTS[] = {28541, 4984, 18924, 16924, 27183, 31091};

constexpr char GREETING[] = "zintra_gateway";  // sent without its terminating zero
constexpr size_t RECEIVE_BYTES = 8192;

struct Client {
    plat_conn* conn;
};

// Newest first: the loop serves newer clients before older ones.
std::list<Client> clients;
plat_server* listener = nullptr;
plat_devwatch* watch = nullptr;

void accept_client()
{
    plat_conn_ends ends;
    plat_conn* conn = plat_server_accept(listener, &ends);
    if (!conn) return;
    // Only the user who runs the gateway may talk to that user's board.
    if (plat_peer_is_same_user(ends.local_port, ends.peer_address, ends.peer_port) != 1) {
        plat_conn_close(conn);
        return;
    }
    clients.push_front(Client{conn});
    plat_conn_send(conn, reinterpret_cast<const uint8_t*>(GREETING), sizeof GREETING - 1);
}

void serve_client(std::list<Client>::iterator client)
{
    static uint8_t buffer[RECEIVE_BYTES];
    int n = plat_conn_receive(client->conn, buffer, sizeof buffer);
    if (n == 0) return;
    if (n < 0) {
        plat_conn_close(client->conn);
        clients.erase(client);
        return;
    }
    device_send(buffer, static_cast<size_t>(n));
}

// One event per pass, the lowest ready index of the table: a connection,
// then the board's data, then the clients, newest first; device changes
// only when nothing else is ready.
void loop_pass()
{
    static std::vector<intptr_t> handles;
    static std::vector<std::list<Client>::iterator> owners;
    if (device_change_pending) device_scan();
    handles.clear();
    owners.clear();
    handles.push_back(plat_server_wait_handle(listener));
    bool board = device_is_open();
    if (board) handles.push_back(device_wait_handle());
    size_t first_client = handles.size();
    // When the table is full the oldest clients are not listened to until
    // newer ones leave; they still get the board's data.
    size_t capacity = static_cast<size_t>(plat_wait_capacity());
    for (auto it = clients.begin(); it != clients.end() && handles.size() < capacity; ++it) {
        handles.push_back(plat_conn_wait_handle(it->conn));
        owners.push_back(it);
    }
    int count = static_cast<int>(handles.size());
    int ready = plat_wait_any(handles.data(), count, watch);
    if (ready < 0) return;
    if (ready == count) {
        if (plat_devwatch_take(watch)) device_change_pending = true;
    } else if (ready == 0) {
        accept_client();
    } else if (board && ready == 1) {
        device_read_completed();
    } else {
        serve_client(owners[static_cast<size_t>(ready) - first_client]);
    }
}

}  // namespace

void fail_and_exit(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::exit(1);
}

void broadcast_to_clients(const uint8_t* bytes, size_t length)
{
    static std::vector<uint8_t> kept;
    kept.clear();
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != 0) kept.push_back(bytes[i]);
    }
    if (kept.empty()) return;
    // A client that cannot take the bytes at once loses them: one that
    // never reads must not hold up the others.
    for (const Client& client : clients) plat_conn_send(client.conn, kept.data(), kept.size());
}

void gateway_run()
{
    watch = plat_devwatch_open();
    if (!watch) fail_and_exit("unable to watch for device changes\n");
    if (plat_tcp_start() != PLAT_OK) fail_and_exit("Error initializing winsock\n");
    listener = plat_server_bind_first(PORTS, sizeof PORTS / sizeof PORTS[0], nullptr);
    if (!listener) fail_and_exit("unable to bind to any port\n");
    if (plat_server_listen(listener) != PLAT_OK) fail_and_exit("unable to listen for clients\n");
    for (;;) loop_pass();
}
