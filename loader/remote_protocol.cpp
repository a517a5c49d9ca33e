// Line handling and commands of the remote-control protocol.
#include "loader/remote_protocol.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "platform/settings_store.h"
#include "platform/text.h"
#include "platform/verbose_log.h"

// Turns the bytes of one connection into commands and replies. Input is appended to the line
// buffer and cut at line feeds; each acceptable line goes to remote_command, which picks a handler
// by prefix, and the handlers act through RemoteLoader and answer through the connection's send. A
// partial line, the discard flag and a directory waiting for its file: line carry over between
// calls. Log lines pass through a budget that restarts with the first call at least a second after
// its window opened, which is also when the count of omitted lines gets written.
void remote_log(RemoteLogBudget* budget, const char* format, ...)
{
    int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (budget->window_start_ms < 0 || now - budget->window_start_ms >= 1000) {
        if (budget->left_out > 0) verbose_log("remote: %u log lines left out", budget->left_out);
        budget->window_start_ms = now;
        budget->used = 0;
        budget->left_out = 0;
    }
    if (budget->used >= REMOTE_LOG_LINES_PER_SECOND) {
        budget->left_out++;
        return;
    }
    budget->used++;
    char line[512];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0) return;
    // The length excludes the closing zero, so 511 characters fit in the array and 512 take the
    // path below.
    if (static_cast<size_t>(length) < sizeof line) {
        verbose_log("%s", line);
        return;
    }
    std::string long_line(static_cast<size_t>(length) + 1, '\0');
    // The first vsnprintf used up the argument list, so it has to be started again for the second
    // pass.
    va_start(args, format);
    std::vsnprintf(&long_line[0], long_line.size(), format, args);
    va_end(args);
    long_line.resize(static_cast<size_t>(length));
    verbose_log("%s", long_line.c_str());
}

namespace {

void reply(RemoteConnection* connection, const char* text)
{
    if (connection->send != nullptr) connection->send(connection, text, std::strlen(text));
}

}  // namespace

size_t remote_read_room(const RemoteConnection* connection)
{
    // One byte stays reserved for the closing zero: an empty buffer offers 16383 bytes, and a fill
    // count of 16383 offers none.
    return REMOTE_LINE_BUFFER_SIZE - 1 - connection->fill_count;
}

char* remote_read_position(RemoteConnection* connection)
{
    return connection->line_buffer + connection->fill_count;
}

void remote_add_input(RemoteConnection* connection, size_t count)
{
    // Clamping keeps the fill count at 16383 or less, so the zero written below stays inside the
    // buffer.
    if (count > remote_read_room(connection)) count = remote_read_room(connection);
    connection->fill_count += static_cast<uint32_t>(count);
    connection->line_buffer[connection->fill_count] = 0;
}

bool remote_run_commands(RemoteConnection* connection, size_t max_commands)
{
    char* buffer = connection->line_buffer;
    size_t start = 0;
    size_t run = 0;
    bool more = false;
    for (;;) {
        char* line = buffer + start;
        size_t available = connection->fill_count - start;
        char* line_feed = static_cast<char*>(std::memchr(line, '\n', available));
        if (line_feed == nullptr) break;
        // Tested only after a line feed was found, so true means a complete line is waiting, not
        // just a partial one.
        if (run == max_commands) {
            more = true;
            break;
        }
        size_t length = static_cast<size_t>(line_feed - line);
        start += length + 1;
        run++;
        // This line feed ends the over-long line whose earlier bytes were dropped, so the text
        // before it is only a tail and must not run as a command.
        if (connection->discarding) {
            connection->discarding = false;
            remote_log(&connection->log_budget, "remote line longer than %d bytes discarded",
                       static_cast<int>(REMOTE_LINE_BUFFER_SIZE - 1));
            reply(connection, "Err, unknown command\r\n");
        } else if (std::memchr(line, 0, length) != nullptr) {
            remote_log(&connection->log_budget, "remote line with a zero byte discarded");
            reply(connection, "Err, unknown command\r\n");
        } else {
            remote_command(connection, std::string(line, length));
        }
    }

    // With "status\nsta" held, start is 7 and rest is 3: "sta" moves to the front and the next
    // read continues after it. When complete lines are left over, they are kept the same way, even
    // while discarding.
    size_t rest = connection->fill_count - start;
    if (!more && (connection->discarding || rest == REMOTE_LINE_BUFFER_SIZE - 1)) {
        // Nothing of an over-long line can become a command, and keeping it
        // would leave no room to read the line feed that ends it.
        connection->discarding = true;
        rest = 0;
    } else if (start > 0 && rest > 0) {
        // The two ranges can overlap, which memcpy would not allow.
        std::memmove(buffer, buffer + start, rest);
    }
    connection->fill_count = static_cast<uint32_t>(rest);
    buffer[rest] = 0;
    return more;
}

void remote_take_input(RemoteConnection* connection, size_t count)
{
    // SIZE_MAX sets no practical limit, so no complete line is left over and the result can be
    // ignored.
    remote_add_input(connection, count);
    remote_run_commands(connection, SIZE_MAX);
}

namespace {

// The status block goes out in one piece: one write, one segment, instead of
// ten (and a client that reads slowly sees it no more cut than the system
// cuts any write).
void append_line(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_line(std::string* out, const char* format, ...)
{
    char small[64];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, which can exceed what it wrote; at most 63
    // characters are taken.
    if (length > 0) out->append(small, static_cast<size_t>(length) < sizeof small ? length : sizeof small - 1);
}

}  // namespace

void send_status(RemoteConnection* connection)
{
    RemoteLoader* loader = connection->loader;
    const std::string& directory = loader->file_directory();
    const std::string& file_name = loader->file_name();
    std::string block;
    block.reserve(128 + directory.size() + file_name.size());
    block += "dir:";
    block += directory;
    block += "\nfile:";
    block += file_name;
    block += '\n';
    append_line(&block, "readable:%d\n", loader->file_readable() ? 1 : 0);
    append_line(&block, "auto:%d\n", loader->automatic_mode() ? 1 : 0);
    append_line(&block, "online:%d\n", loader->board_connected() ? 1 : 0);
    append_line(&block, "online_count:%u\n", loader->boards_arrived());
    append_line(&block, "offline_count:%u\n", loader->boards_left());
    append_line(&block, "state:%d\n", loader->operation_state());
    append_line(&block, "code_size:%d\n", loader->code_size());
    block += "EOT\n";
    if (connection->send != nullptr) connection->send(connection, block.data(), block.size());
}

namespace {

void file_command(RemoteConnection* connection, const std::string& name)
{
    if (!connection->has_pending_directory) {
        reply(connection, "Err, dir must precede file\r\n");
        return;
    }
    RemoteLoader* loader = connection->loader;
    std::string directory;
    // The directory is taken out before the load, which may run a nested event loop. It is used up
    // even when the file proves unreadable, so each file: needs its own dir: first.
    directory.swap(connection->pending_directory);
    connection->has_pending_directory = false;
    loader->load_file(directory, name);
    if (loader->file_readable()) {
        // Only a readable file is remembered in the settings. The names are asked for again
        // because the load may have let another connection change them.
        settings_write_string("dir", loader->file_directory());
        settings_write_string("file", loader->file_name());
        settings_flush();
        reply(connection, "Ok\r\n");
    } else {
        reply(connection, "Ok, file unreadable\r\n");
    }
}

void auto_on_command(RemoteConnection* connection)
{
    RemoteLoader* loader = connection->loader;
    // Already on counts as success, even during an operation, and starts no programming.
    if (loader->automatic_mode()) {
        reply(connection, "Ok\r\n");
        return;
    }
    if (loader->operation_state() != 0) {
        reply(connection, "Err, not idle\r\n");
        return;
    }
    if (!loader->file_readable()) {
        reply(connection, "Err, file not readable\r\n");
        return;
    }
    loader->set_automatic_mode(true);
    // The reply goes out before programming starts, because that may open a message box and would
    // keep the client waiting.
    reply(connection, "Ok\r\n");
    if (loader->board_connected()) {
        loader->start_program();
    } else {
        loader->refresh_commands();
    }
}

void auto_off_command(RemoteConnection* connection)
{
    RemoteLoader* loader = connection->loader;
    // Refused during an operation even if the mode is already off, unlike auto:on, which checks
    // the mode first.
    if (loader->operation_state() != 0) {
        reply(connection, "Err, not idle\r\n");
        return;
    }
    loader->set_automatic_mode(false);
    reply(connection, "Ok\r\n");
    loader->refresh_commands();
}

}  // namespace

void remote_command(RemoteConnection* connection, const std::string& line)
{
    remote_log(&connection->log_budget, "remote cmd: \"%s\"", line.c_str());
    // The tests match prefixes only, so "status" followed by a carriage return or other text still
    // counts.
    if (starts_with(line, "dir:")) {
        connection->pending_directory = line.substr(4);
        connection->has_pending_directory = true;
        reply(connection, "Ok\r\n");
    } else if (starts_with(line, "file:")) {
        file_command(connection, line.substr(5));
    } else if (starts_with(line, "comment:")) {
        reply(connection, "Ok\r\n");
    } else if (starts_with(line, "auto:off")) {
        auto_off_command(connection);
    } else if (starts_with(line, "auto:on")) {
        auto_on_command(connection);
    } else if (starts_with(line, "status")) {
        send_status(connection);
        remote_log(&connection->log_budget, "status data sent");
    } else {
        reply(connection, "Err, unknown command\r\n");
    }
}
