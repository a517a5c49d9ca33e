/*
 * Holds one text conversation with the Loader over TCP, its state kept in the caller's
 * RemoteClient. remote_client_start must come first, as it sets the profile and buffer the rest
 * relies on; find_loader then tries ports until a peer's first line passes check_greeting, which
 * also records the version. After that, read_status fills the status that check_loader_ready
 * judges, and command_ok sends a command and expects "Ok". Received bytes pass through read_line,
 * which keeps what follows the current line for the next call.
 */
#include "remote/client.h"

#include "platform/verbose_log.h"
#include "remote/ports.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

// Where users are asked to report errors that should not happen.
static const char* const SUPPORT_ADDRESS = "the Zintra maintainers (support@oskor.example)";

// A real status block has ten lines; a peer that keeps sending lines without
// ever ending the block is not a Loader.
constexpr int STATUS_LINES_AT_MOST = 1000;

namespace {

// connect_timeout_ms stays 0 because a blocking connect does not use it. The status_failure and
// unreadable texts have no line end, since the support notice follows on the same line.
constexpr RemoteClientProfile reboot_profile()
{
    RemoteClientProfile p;
    p.receive_buffer_size = 16384;
    p.blocking_connect = true;
    p.greeting_line_size = 256;
    p.greeting_timeout_ms = 200;
    p.status_line_size = 2048;
    p.status_timeout_ms = 6000;
    p.reply_line_size = 256;
    p.quick_reply_ms = 200;
    p.auto_on_reply_ms = 6000;
    p.log_exchanges = true;
    p.status_failure = "Error reading Zintra Loader status!  (tr)";
    p.unreadable = "Zintra Loader is unable to read your compiled sketch (r)  ";
    p.busy = "Zintra Loader is currently busy with another operation (r).  ";
    p.support_lead = "This error should never happen.  Please report this to ";
    p.minimum_minor = 2;
    return p;
}

constexpr RemoteClientProfile post_compile_profile()
{
    RemoteClientProfile p;
    p.receive_buffer_size = 4096;
    p.blocking_connect = false;
    p.connect_timeout_ms = 50;
    p.greeting_line_size = 80;
    p.greeting_timeout_ms = 200;
    p.status_line_size = 2048;
    p.status_timeout_ms = 2500;
    p.reply_line_size = 8192;
    p.quick_reply_ms = 200;
    p.auto_on_reply_ms = 2500;
    p.log_exchanges = false;
    p.status_failure = "Error reading Zintra Loader status!  (tpc)";
    p.unreadable = "Zintra Loader is unable to read your compiled sketch (p) ";
    p.busy = "Zintra Loader is currently busy with another operation (p).  ";
    p.support_lead = "This error should never happen (when using Arduino).  Please report this to ";
    p.minimum_minor = 6;
    return p;
}

// Returns false so that a caller can set the reason and leave in one statement. Success does not
// reset `error`, so it has meaning only after a call returned false: a find_loader that passed
// over a silent port leaves no_line behind.
bool fail(RemoteClient& client, ClientError error)
{
    client.error = error;
    return false;
}

}  // namespace

// A constexpr object has internal linkage by default; the extern declarations in the header make
// these two visible to other sources, so that include must stay above them.
constexpr RemoteClientProfile REBOOT_CLIENT = reboot_profile();
constexpr RemoteClientProfile POST_COMPILE_CLIENT = post_compile_profile();

// Overwrites the whole record without closing a connection it holds, so hang_up comes first when a
// record is used again. The profile is kept by pointer and must outlive the client.
bool remote_client_start(RemoteClient& client, const RemoteClientProfile& profile)
{
    client = RemoteClient();
    client.profile = &profile;
    client.received.reset(new (std::nothrow) char[profile.receive_buffer_size]);
    if (!client.received) return fail(client, ClientError::no_memory);
    return true;
}

void finish(int status)
{
    std::fflush(stdout);
    std::exit(status);
}

bool winsock_start()
{
    if (plat_tcp_start() == PLAT_OK) return true;
    std::puts("Error initializing winsock");
    return false;
}

namespace {

// Hands out the line of `length` bytes at the front of the buffer and drops
// it with its line feed.
void take_line(RemoteClient& client, size_t length, char* destination, size_t size)
{
    char* received = client.received.get();
    // A line too long for the destination is cut, but the whole of it leaves the buffer, so its
    // tail does not turn up as the next line. With "Ok\r\nEOT\n" received, length is 3: "Ok" is
    // delivered, 4 bytes go and "EOT\n" moves to the front.
    size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(destination, received, n);
    destination[n] = '\0';
    if (n > 0 && destination[n - 1] == '\r') destination[n - 1] = '\0';
    client.received_count -= length + 1;
    std::memmove(received, received + length + 1, client.received_count);
}

}  // namespace

bool read_line(RemoteClient& client, char* destination, size_t size, int timeout_ms)
{
    if (!client.received || size == 0) return fail(client, ClientError::no_line);
    char* received = client.received.get();
    const size_t capacity = client.profile->receive_buffer_size;
    // Waits that fail (an interrupted one, say) are tolerated this often.
    constexpr int FAILED_WAITS_TOLERATED = 11;
    int failed_waits = 0;
    for (;;) {
        // Searching before waiting hands out lines that arrived together without touching the
        // socket again.
        const char* feed = static_cast<const char*>(std::memchr(received, '\n', client.received_count));
        if (feed) {
            take_line(client, static_cast<size_t>(feed - received), destination, size);
            return true;
        }
        if (client.received_count >= capacity) {
            // No line can come out of a full buffer: whatever follows would
            // be read as the rest of a line that was never delivered.
            client.received_count = 0;
            return fail(client, ClientError::no_line);
        }
        int ready = plat_tcp_wait_readable(client.connection, timeout_ms);
        if (ready == 0) return fail(client, ClientError::no_line);
        // The count covers the whole call, so the twelfth failed wait gives up. A tolerated one
        // still goes on to the receive, where PLAT_BUSY merely sends the loop round again.
        if (ready < 0 && ++failed_waits > FAILED_WAITS_TOLERATED) return fail(client, ClientError::no_line);
        int n = plat_tcp_receive(client.connection, received + client.received_count, capacity - client.received_count);
        if (n > 0) {
            client.received_count += static_cast<size_t>(n);
        } else if (n != PLAT_BUSY) {
            // Closed or failed: the socket stays readable and would deliver
            // nothing for ever.
            return fail(client, ClientError::no_line);
        }
    }
}

namespace {

// "%d" without scanf's undefined behaviour on numbers out of range: those
// are clamped.  Returns where the number ended, nullptr when there was none.
const char* parse_signed(const char* text, int* out)
{
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text) return nullptr;
    // Where long has 32 bits, as on Windows, strtol itself stops at the limit and reports ERANGE;
    // where it has 64, the comparison does the clamping. 3000000000 becomes 2147483647 either way.
    if (value > INT_MAX || (errno == ERANGE && value > 0)) value = INT_MAX;
    if (value < INT_MIN || (errno == ERANGE && value < 0)) value = INT_MIN;
    *out = static_cast<int>(value);
    return end;
}

// "%u": a minus sign wraps, as it does there.
bool parse_unsigned(const char* text, unsigned* out)
{
    char* end = nullptr;
    // "-1" becomes the largest unsigned long long, which the cast cuts to 4294967295.
    unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text) return false;
    *out = static_cast<unsigned>(value);
    return true;
}

}  // namespace

// A dot must directly follow the major number; text after the minor number is ignored. "Zintra
// Loader 1.57" gives 1 and 57, and "1.05" gives minor 5. The record keeps its earlier version
// unless both parts parse.
bool check_greeting(RemoteClient& client, const char* line)
{
    static const char PREFIX[] = "Zintra Loader ";
    const size_t length = sizeof PREFIX - 1;
    if (std::strncmp(line, PREFIX, length) != 0) return false;
    const char* text = line + length;
    LoaderVersion version;
    const char* end = parse_signed(text, &version.major);
    if (!end || *end != '.' || !parse_signed(end + 1, &version.minor)) return false;
    client.version = version;
    return true;
}

bool find_loader(RemoteClient& client)
{
    const RemoteClientProfile& profile = *client.profile;
    std::vector<char> line(profile.greeting_line_size);
    for (uint16_t port : remote_ports) {
        plat_tcp* socket = plat_tcp_socket();
        if (!socket) return fail(client, ClientError::no_socket);
        if (profile.log_exchanges) verbose_log("trying port %d\n", port);
        int connected = profile.blocking_connect ? plat_tcp_connect(socket, port)
                                                 : plat_tcp_connect_within(socket, port, profile.connect_timeout_ms);
        if (connected == PLAT_TCP_UNSIGNALLED)
            std::puts("opps, select unknown result - this isn't supposed to happen!!");
        if (connected == PLAT_OK) {
            // A new connection starts with nothing left over from the last.
            client.connection = socket;
            client.received_count = 0;
            if (read_line(client, line.data(), line.size(), profile.greeting_timeout_ms) &&
                check_greeting(client, line.data()))
                return true;
            // A peer that accepted but did not greet in time is taken for another program: under
            // either profile the search moves on to the next port.
            client.connection = nullptr;
            plat_tcp_close(socket);
            continue;
        }
        plat_tcp_close(socket);
        // Nothing listens on the Loader's first port: it is not running.
        if (!profile.blocking_connect) break;
    }
    return fail(client, ClientError::no_loader);
}

// Clearing the pointer makes a second call do nothing. Unread bytes stay in the buffer until
// find_loader drops them at the next connection.
void hang_up(RemoteClient& client)
{
    if (!client.connection) return;
    plat_tcp_shutdown(client.connection);
    plat_tcp_close(client.connection);
    client.connection = nullptr;
}

void print_loader_not_found()
{
    std::printf("Unable find Zintra Loader.  ");
    std::puts("Is the Zintra Loader application running?");
}

bool check_loader_version(RemoteClient& client)
{
    const LoaderVersion& found = client.version;
    const int minimum_minor = client.profile->minimum_minor;
    // Minor numbers compare as integers but print with two digits: against a minimum of 6, minor 5
    // is refused as 1.05 below 1.06, while 2.0 passes whatever the minimum.
    if (found.major > 1 || (found.major == 1 && found.minor >= minimum_minor)) return true;
    std::printf("Please upgrade Zintra Loader application.  ");
    std::printf("Found version %d.%02d, but the minimum ", found.major, found.minor);
    std::printf("required is %d.%02d.\n", 1, minimum_minor);
    return fail(client, ClientError::too_old);
}

bool parse_status_value(const char* line, const char* key, int* destination)
{
    size_t length = std::strlen(key);
    // A line that is only the key must stop here: the number is read from two places past the
    // key's last character, which would lie beyond the terminator.
    if (std::strncmp(line, key, length) != 0 || line[length] == '\0') return false;
    return parse_signed(line + length + 1, destination) != nullptr;
}

bool parse_status_value(const char* line, const char* key, unsigned* destination)
{
    size_t length = std::strlen(key);
    if (std::strncmp(line, key, length) != 0 || line[length] == '\0') return false;
    return parse_unsigned(line + length + 1, destination);
}

namespace {

// Stores the line's value in the first field whose key yields one.
void store_status_line(LoaderStatus& s, const char* line)
{
    if (parse_status_value(line, "readable", &s.readable)) return;
    if (parse_status_value(line, "auto", &s.auto_mode)) return;
    // "online" also matches the start of "online_count: 3", but there the skipped character is the
    // underscore and "count: 3" is no number, so the line falls through to its own key below.
    if (parse_status_value(line, "online", &s.online)) return;
    if (parse_status_value(line, "online_count", &s.online_count)) return;
    if (parse_status_value(line, "offline_count", &s.offline_count)) return;
    parse_status_value(line, "state", &s.state);
}

}  // namespace

bool read_status(RemoteClient& client)
{
    const RemoteClientProfile& profile = *client.profile;
    if (profile.log_exchanges) {
        std::time_t now = std::time(nullptr);
        const char* when = std::ctime(&now);
        // The text from ctime ends with its own line feed, so only the fallback has to bring one.
        verbose_log("send: status - at %s", when ? when : "?\n");
    }
    plat_tcp_send(client.connection, "status\n", 7);
    std::vector<char> line(profile.status_line_size);
    // The "EOT" line must be among the first 1000; lines with unknown keys are ignored but count.
    for (int count = 0; count < STATUS_LINES_AT_MOST; count++) {
        if (!read_line(client, line.data(), line.size(), profile.status_timeout_ms)) break;
        if (std::strcmp(line.data(), "EOT") == 0) return true;
        store_status_line(client.status, line.data());
    }
    std::printf("%s", profile.status_failure);
    print_support_notice(client);
    return fail(client, ClientError::status_cut_short);
}

bool check_loader_ready(RemoteClient& client)
{
    // A block without a "readable" line leaves the 0 of a fresh record and so ends up here.
    if (!client.status.readable) {
        std::printf("%s", client.profile->unreadable);
        print_support_notice(client);
        return fail(client, ClientError::file_unreadable);
    }
    if (client.status.state != 0) {
        std::printf("%s", client.profile->busy);
        std::puts("Please try again in a few seconds, or restart Zintra Loader.");
        return fail(client, ClientError::loader_busy);
    }
    return true;
}

bool reply_ok(RemoteClient& client, int timeout_ms)
{
    std::vector<char> reply(client.profile->reply_line_size);
    if (!read_line(client, reply.data(), reply.size(), timeout_ms)) return false;
    if (std::strcmp(reply.data(), "Ok") != 0) return fail(client, ClientError::not_ok);
    return true;
}

// `text` must bring its own line feed, as nothing here adds one.
bool command_ok(RemoteClient& client, const char* text, int timeout_ms)
{
    plat_tcp_send(client.connection, text, std::strlen(text));
    return reply_ok(client, timeout_ms);
}

// On failure `error` stays as reply_ok left it: no_line when no answer came, not_ok when it was a
// different one.
bool switch_auto_mode_on(RemoteClient& client)
{
    if (client.profile->log_exchanges) verbose_log("send: auto:on\n");
    if (command_ok(client, "auto:on\n", client.profile->auto_on_reply_ms)) return true;
    std::printf("Unable to configure Zintra Loader to Auto mode!  ");
    print_support_notice(client);
    return false;
}

void print_support_notice(const RemoteClient& client)
{
    std::printf("%s%s%s", client.profile->support_lead, SUPPORT_ADDRESS,
                ", hopefully with enough information to reproduce the problem so it can be understood and fixed!");
}
