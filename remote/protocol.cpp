// Line handling and commands of the remote-control protocol.
#include "remote/protocol.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "firmware/board_models.h"
#include "firmware/current_file.h"
#include "loader/loader_state.h"
#include "platform/settings_store.h"
#include "platform/verbose_log.h"

// A connection whose send is null gets no reply, but the command still takes effect.
static void reply(RemoteConnection* connection, const char* text) {
    if (connection->send != nullptr) connection->send(connection, text, std::strlen(text));
}

// One byte stays reserved for the zero that remote_take_input writes after the input. That
// function never leaves the buffer full, so there is room for at least one byte before each read.
size_t remote_read_room(const RemoteConnection* connection) {
    return REMOTE_LINE_BUFFER_SIZE - 1 - connection->fill_count;
}

// The caller writes at most remote_read_room bytes here and then reports the number to
// remote_take_input, which alone moves fill_count.
char* remote_read_position(RemoteConnection* connection) {
    return connection->line_buffer + connection->fill_count;
}

// Takes count bytes already placed at the read position, handles each line they complete and moves
// the unfinished rest to the front. With "status\ndir:/a" (13 bytes), the first line runs, start
// becomes 7 and the 6 bytes of "dir:/a" wait for more input.
void remote_take_input(RemoteConnection* connection, size_t count) {
    char* buffer = connection->line_buffer;
    if (count > remote_read_room(connection)) count = remote_read_room(connection);
    connection->fill_count += static_cast<uint32_t>(count);
    buffer[connection->fill_count] = 0;

    size_t start = 0;
    for (;;) {
        char* line = buffer + start;
        size_t available = connection->fill_count - start;
        // Searches by length rather than to the first zero, since input may contain zero bytes.
        char* line_feed = static_cast<char*>(std::memchr(line, '\n', available));
        if (line_feed == nullptr) break;
        size_t length = static_cast<size_t>(line_feed - line);
        start += length + 1;
        // This line feed ends an over-long line whose beginning is already dropped. The client
        // gets one error for the whole line, and the next line is handled normally.
        if (connection->discarding) {
            connection->discarding = false;
            verbose_log("remote line longer than %d bytes discarded", static_cast<int>(REMOTE_LINE_BUFFER_SIZE - 1));
            reply(connection, "Err, unknown command\r\n");
        } else if (std::memchr(line, 0, length) != nullptr) {
            verbose_log("remote line with a zero byte discarded");
            reply(connection, "Err, unknown command\r\n");
        } else {
            // The command gets its own copy of the line. The buffer and fill_count must stay
            // untouched until it returns, because the loop goes on from start; the server's busy
            // flag keeps further input of this connection out meanwhile.
            remote_command(connection, std::string(line, length));
        }
    }

    size_t rest = connection->fill_count - start;
    if (connection->discarding || rest == REMOTE_LINE_BUFFER_SIZE - 1) {
        // Nothing of an over-long line can become a command, and keeping it
        // would leave no room to read the line feed that ends it.
        connection->discarding = true;
        rest = 0;
    } else if (start > 0 && rest > 0) {
        // The two ranges may overlap, which memcpy would not allow.
        std::memmove(buffer, buffer + start, rest);
    }
    connection->fill_count = static_cast<uint32_t>(rest);
    buffer[rest] = 0;
}

// Formats one status line and sends it whole, however long the directory
// or file name is.
static void send_line(RemoteConnection* connection, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
static void send_line(RemoteConnection* connection, const char* format, ...) {
    char small[1024];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) return;
    if (static_cast<size_t>(length) < sizeof small) {
        if (connection->send != nullptr) connection->send(connection, small, static_cast<size_t>(length));
        return;
    }
    std::string large(static_cast<size_t>(length) + 1, '\0');
    // The first vsnprintf used up the arguments, so they are started afresh. A text of 1023 bytes
    // still fits in small; one of 1024 comes here, with an extra byte for the terminator, which is
    // not sent.
    va_start(args, format);
    std::vsnprintf(&large[0], large.size(), format, args);
    va_end(args);
    if (connection->send != nullptr) connection->send(connection, large.data(), static_cast<size_t>(length));
}

// The closing "EOT" tells the client that the answer is complete.
void send_status(RemoteConnection* connection) {
    send_line(connection, "dir:%s\n", current_directory.c_str());
    send_line(connection, "file:%s\n", current_file_name.c_str());
    send_line(connection, "readable:%d\n", file_readable ? 1 : 0);
    send_line(connection, "auto:%d\n", auto_mode ? 1 : 0);
    send_line(connection, "online:%d\n", connected_device != nullptr ? 1 : 0);
    send_line(connection, "online_count:%u\n", online_count);
    send_line(connection, "offline_count:%u\n", offline_count);
    send_line(connection, "state:%d\n", operation_state);
    send_line(connection, "code_size:%d\n", current_code_size());
    send_line(connection, "EOT\n");
}

// A line shorter than the prefix does not match, and text after the prefix is not looked at here.
static bool starts_with(const std::string& line, const char* prefix) {
    return line.compare(0, std::strlen(prefix), prefix) == 0;
}

static void file_command(RemoteConnection* connection, const std::string& name) {
    if (!connection->has_pending_directory) {
        reply(connection, "Err, dir must precede file\r\n");
        return;
    }
    // The shared file and directory change together, and only here, so a lone "dir:" leaves the
    // current file alone. The pending directory is used up even if loading fails: another "file:"
    // needs a new "dir:".
    current_file_name = name;
    current_directory = connection->pending_directory;
    connection->pending_directory.clear();
    connection->has_pending_directory = false;
    load_current_file();
    if (file_readable) {
        settings_write_string("dir", current_directory);
        settings_write_string("file", current_file_name);
        settings_flush();
        reply(connection, "Ok\r\n");
    } else {
        // The unreadable file stays the current one, but the stored settings are not updated.
        reply(connection, "Ok, file unreadable\r\n");
    }
}

static void auto_on_command(RemoteConnection* connection) {
    if (auto_mode) {
        reply(connection, "Ok\r\n");
        return;
    }
    if (operation_state != 0) {
        reply(connection, "Err, not idle\r\n");
        return;
    }
    if (!file_readable) {
        reply(connection, "Err, file not readable\r\n");
        return;
    }
    auto_mode = true;
    // Replies before starting the operation, which may run a nested event loop and keep the client
    // waiting.
    reply(connection, "Ok\r\n");
    if (connected_device != nullptr) {
        start_operation(OPERATION_PROGRAM);
    } else {
        refresh_commands();
    }
}

void remote_command(RemoteConnection* connection, const std::string& line) {
    verbose_log("remote cmd: \"%s\"", line.c_str());
    if (starts_with(line, "dir:")) {
        connection->pending_directory = line.substr(4);
        // A flag rather than a test for empty text, so "dir:" with nothing after it counts as
        // given.
        connection->has_pending_directory = true;
        reply(connection, "Ok\r\n");
    } else if (starts_with(line, "file:")) {
        file_command(connection, line.substr(5));
    } else if (starts_with(line, "comment:")) {
        reply(connection, "Ok\r\n");
    } else if (starts_with(line, "auto:off")) {
        // Refused during an operation even if auto mode is already off, whereas "auto:on" answers
        // Ok whenever the mode is already on.
        if (operation_state != 0) {
            reply(connection, "Err, not idle\r\n");
            return;
        }
        auto_mode = false;
        reply(connection, "Ok\r\n");
        refresh_commands();
    } else if (starts_with(line, "auto:on")) {
        auto_on_command(connection);
    } else if (starts_with(line, "status")) {
        send_status(connection);
        verbose_log("status data sent");
    } else {
        reply(connection, "Err, unknown command\r\n");
    }
}
