// The gateway's TCP side and its loop.  Clients are served only when they
// belong to the user who runs the gateway; every byte from the board goes to
// all of them, every byte from any of them to the board.
//
// Each pass serves every source that is ready, each for a bounded amount of
// work: a few connections, the reports the board has queued (at most one
// queue's worth), the end of a report written to the board, and one chunk
// from each client that has sent something, in turn (a client served goes
// to the back of the line).  A client's chunk is taken only once the board
// has dealt with the one before; until then the clients' data waits in
// their sockets, and everything else goes on.
#include "tools/gateway/gateway.h"

#include "platform/device_change.h"
#include "platform/peer_user.h"
#include "platform/tcp_client.h"
#include "platform/tcp_server.h"
#include "platform/verbose_log.h"
#include "platform/wait.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Tried in this order; clients try the same list and take the port whose
// first bytes are the greeting.
constexpr uint16_t PORTS[] = {28541, 4984, 18924, 16924, 27183, 31091};

constexpr char GREETING[] = "zintra_gateway";  // sent without its terminating zero

// One client's turn: a chunk of 32 reports, some 32 ms of a board at the
// USB rate; the next client's data follows it.
constexpr size_t RECEIVE_BYTES = 1024;

// Connections taken in one pass; the rest are taken in the next ones.
constexpr int ACCEPTS_PER_PASS = 16;

// Out of descriptors with a connection waiting, the listener stays ready:
// it is left alone this long (or until a client leaves) instead of being
// asked again at once, for ever.
constexpr int ACCEPT_PAUSE_MS = 500;

struct Client {
    plat_conn* conn;
    plat_conn_ends ends;  // the peer's port also tells clients apart in the log
    bool ended = false;   // sends nothing more, but still gets the board's data
    bool gone = false;    // broken or closed: removed at the end of the pass
};

// In the order in which they get their next turn.
std::list<Client> clients;
plat_server* listener = nullptr;
plat_devwatch* watch = nullptr;
bool accept_paused = false;
Clock::time_point accept_resumes;

int ms_until(Clock::time_point when)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left) + 1;
}

void accept_clients()
{
    for (int taken = 0; taken < ACCEPTS_PER_PASS; ++taken) {
        plat_conn_ends ends;
        int status = PLAT_ERROR;
        plat_conn* conn = plat_server_accept(listener, &ends, &status);
        if (!conn) {
            if (status == PLAT_NO_RESOURCES) {
                verbose_log("a connection waits, but no file descriptor is left for it: next try in %d ms",
                            ACCEPT_PAUSE_MS);
                accept_paused = true;
                accept_resumes = Clock::now() + std::chrono::milliseconds(ACCEPT_PAUSE_MS);
            }
            return;
        }
        // Only the user who runs the gateway may talk to that user's board.
        int same = plat_peer_is_same_user(ends.local_port, ends.peer_address, ends.peer_port);
        if (same != 1) {
            verbose_log("client from port %u refused: %s", ends.peer_port,
                        same == 0 ? "it runs as another user (only the user who runs the gateway may connect)"
                                  : "its user cannot be told");
            plat_conn_close(conn);
            continue;
        }
        clients.push_back(Client{conn, ends});
        plat_conn_send(conn, reinterpret_cast<const uint8_t*>(GREETING), sizeof GREETING - 1);
        verbose_log("client from port %u accepted", ends.peer_port);
    }
}

// One turn of a client: at most one chunk.
void serve_client(Client& client)
{
    static uint8_t buffer[RECEIVE_BYTES];
    int n = plat_conn_receive(client.conn, buffer, sizeof buffer);
    if (n == 0) return;
    if (n == PLAT_ENDED) {
        // Closed, or only done with sending: the board's data is still for
        // a client that reads.
        const plat_conn_ends& ends = client.ends;
        if (plat_peer_has_closed(ends.local_port, ends.peer_address, ends.peer_port) == 0) {
            client.ended = true;
            verbose_log("client from port %u sends nothing more; it still gets the board's data", ends.peer_port);
        } else {
            client.gone = true;
        }
        return;
    }
    if (n < 0) {
        client.gone = true;
        return;
    }
    device_send(buffer, static_cast<size_t>(n));
}

void remove_gone_clients()
{
    for (auto it = clients.begin(); it != clients.end();) {
        if (!it->gone) {
            ++it;
            continue;
        }
        verbose_log("client from port %u has left", it->ends.peer_port);
        plat_conn_close(it->conn);
        it = clients.erase(it);
        accept_paused = false;  // a descriptor is free again
    }
}

enum class Source { connections, board_input, board_output, client };

void loop_pass()
{
    static std::vector<intptr_t> handles;
    static std::vector<Source> sources;
    static std::vector<std::list<Client>::iterator> owners;
    static std::vector<uint8_t> ready;
    if (device_change_pending) device_scan();
    handles.clear();
    sources.clear();
    owners.clear();
    if (accept_paused && Clock::now() >= accept_resumes) accept_paused = false;
    if (!accept_paused) {
        handles.push_back(plat_server_wait_handle(listener));
        sources.push_back(Source::connections);
    }
    if (device_is_open()) {
        handles.push_back(device_wait_handle());
        sources.push_back(Source::board_input);
    }
    int write_due = device_write_due_ms();
    if (write_due >= 0) {
        handles.push_back(device_write_wait_handle());
        sources.push_back(Source::board_output);
    }
    // When the table is full the clients at the back of the line are not
    // listened to in this pass; they still get the board's data.
    size_t capacity = static_cast<size_t>(plat_wait_capacity());
    if (device_takes_data()) {
        for (auto it = clients.begin(); it != clients.end() && handles.size() < capacity; ++it) {
            if (it->ended) continue;
            handles.push_back(plat_conn_wait_handle(it->conn));
            sources.push_back(Source::client);
            owners.push_back(it);
        }
    }
    int timeout = write_due;
    if (accept_paused) {
        int pause = ms_until(accept_resumes);
        if (timeout < 0 || pause < timeout) timeout = pause;
    }
    ready.assign(handles.size(), 0);
    bool watch_ready = false;
    int count =
        plat_wait_ready(handles.data(), static_cast<int>(handles.size()), watch, timeout, ready.data(), &watch_ready);
    if (count < 0) return;
    std::vector<std::list<Client>::iterator> turns;
    size_t owner = 0;
    for (size_t i = 0; i < handles.size(); ++i) {
        Source source = sources[i];
        if (source == Source::client) {
            if (ready[i]) turns.push_back(owners[owner]);
            ++owner;
            continue;
        }
        if (!ready[i]) continue;
        if (source == Source::connections) accept_clients();
        if (source == Source::board_input) device_read_completed();
    }
    // Also on time-out: a report not taken in time is given up here.
    device_write_progress();
    for (auto it : turns) {
        // The first chunk may keep the board busy: the others wait for
        // their turn, at the front of the line.
        if (!device_takes_data()) break;
        if (it->gone) continue;
        serve_client(*it);
        clients.splice(clients.end(), clients, it);
    }
    if (watch_ready && plat_devwatch_take(watch)) device_change_pending = true;
    remove_gone_clients();
}

void print_log_line(const char* line)
{
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') --length;
    std::fprintf(stderr, "zintra_gateway: %.*s\n", static_cast<int>(length), line);
    std::fflush(stderr);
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
    // never reads must not hold up the others.  One whose connection broke
    // (a client that stopped sending is noticed so once it closes) leaves.
    for (Client& client : clients) {
        if (!client.gone && plat_conn_send(client.conn, kept.data(), kept.size()) == PLAT_GONE) client.gone = true;
    }
}

void gateway_run(const GatewayOptions& options)
{
    if (options.verbose) verbose_log_set_sink(print_log_line);
    device_configure(options);
    watch = plat_devwatch_open();
    if (!watch) fail_and_exit("unable to watch for device changes\n");
    if (plat_tcp_start() != PLAT_OK) fail_and_exit("Error initializing winsock\n");
    uint16_t port = 0;
    int status = PLAT_ERROR;
    listener = plat_server_bind_first(PORTS, sizeof PORTS / sizeof PORTS[0], &port, &status);
    if (!listener) {
        if (status == PLAT_BUSY) fail_and_exit("unable to bind to any port\n");
        if (status == PLAT_NO_RESOURCES)
            fail_and_exit("unable to create a socket: no file descriptor or memory left\n");
        fail_and_exit("unable to create a socket\n");
    }
    if (plat_server_listen(listener) != PLAT_OK) fail_and_exit("unable to listen for clients\n");
    verbose_log("listening on 127.0.0.1:%u", port);
    if (!options.board.empty()) verbose_log("serving only the board at %s", options.board.c_str());
    for (;;) loop_pass();
}
