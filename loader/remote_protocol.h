// The remote-control protocol as the server sees one connection: its line
// buffer, its pending directory and the commands, apart from the sockets.
//
// The connection's owner reads into the buffer (remote_read_room bytes at
// remote_read_position), hands the count to remote_add_input and carries
// out the complete lines with remote_run_commands, as many at a time as it
// likes.  Replies go out through the record's `send`, one call per reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t REMOTE_LINE_BUFFER_SIZE = 16384;  // input held is one less, plus a zero byte

// How many log lines one source (a connection, or the server's own lines on
// connections) may write per second.  A build tool's exchange is a dozen;
// a client that floods, or a storm of connections, would otherwise fill the
// log window with tens of thousands a second, and the window's work and
// memory are the Loader's.
constexpr unsigned REMOTE_LOG_LINES_PER_SECOND = 50;

struct RemoteLogBudget {
    int64_t window_start_ms = -1;
    unsigned used = 0;
    unsigned left_out = 0;
};

// verbose_log within the budget: beyond it lines are counted, not logged,
// and the first line of the next second is preceded by
// "remote: %u log lines left out".
void remote_log(RemoteLogBudget* budget, const char* format, ...) __attribute__((format(printf, 2, 3)));

struct RemoteConnection {
    char line_buffer[REMOTE_LINE_BUFFER_SIZE] = {};
    uint32_t fill_count = 0;
    bool has_pending_directory = false;
    std::string pending_directory;
    // Set when the buffer filled up without a line feed: everything up to
    // the next line feed belongs to that over-long line and is dropped.
    bool discarding = false;
    RemoteLogBudget log_budget;

    // Writes reply bytes to the connection; never waits.
    void (*send)(RemoteConnection* connection, const char* bytes, size_t length) = nullptr;
    void* socket = nullptr;  // the owner's handle, for `send`
};

// Free space for the next read.
size_t remote_read_room(const RemoteConnection* connection);
char* remote_read_position(RemoteConnection* connection);

// Takes `count` bytes just read into the buffer.
void remote_add_input(RemoteConnection* connection, size_t count);

// Carries out at most `max_commands` of the complete lines held, in order,
// and keeps a partial line for later; true when complete lines are left
// over.  A line holding a zero byte, and a line that fills the whole buffer
// without a line feed, cannot be a command: each is dropped (up to and
// including its line feed) and answered once with the unknown-command reply
// when its line feed arrives.
bool remote_run_commands(RemoteConnection* connection, size_t max_commands);

// Both of the above, carrying out every complete line.
void remote_take_input(RemoteConnection* connection, size_t count);

// Carries out one command line (without its line feed).
void remote_command(RemoteConnection* connection, const std::string& line);

// Writes the ten-line status block, in one piece.
void send_status(RemoteConnection* connection);
