#include "remote/client.h"

#include "platform/verbose_log.h"
#include "remote/ports.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

// Where users are asked to report errors that should not happen.
static const char* const SUPPORT_ADDRESS = "the Zintra maintainers (support@oskor.example)";

// A real status block has ten lines; a peer that keeps sending lines without
// ever ending the block is not a Loader.
constexpr int STATUS_LINES_AT_MOST = 1000;

const RemoteClientProfile REBOOT_CLIENT = {
    16384, true, 0, 256, 200, 2048, 6000, true,
    "Error reading Zintra Loader status!  (tr)",
    "Zintra Loader is unable to read your compiled sketch (r)  ",
    "Zintra Loader is currently busy with another operation (r).  ",
    "This error should never happen.  Please report this to ", 2,
};

const RemoteClientProfile POST_COMPILE_CLIENT = {
    4096, false, 50, 80, 200, 2048, 2500, false,
    "Error reading Zintra Loader status!  (tpc)",
    "Zintra Loader is unable to read your compiled sketch (p) ",
    "Zintra Loader is currently busy with another operation (p).  ",
    "This error should never happen (when using Arduino).  Please report this to ", 6,
};

LoaderStatus loader_status;
int loader_major = 0;
int loader_minor = 0;

static const RemoteClientProfile* profile = &REBOOT_CLIENT;
static char* received = nullptr;  // the receive buffer; the next line starts at its first byte
static size_t received_count = 0;

int remote_client_use(const RemoteClientProfile* chosen)
{
    char* buffer = static_cast<char*>(std::malloc(chosen->receive_buffer_size));
    if (!buffer) return -1;
    std::free(received);
    received = buffer;
    received_count = 0;
    profile = chosen;
    return 0;
}

int winsock_start()
{
    if (plat_tcp_start() == PLAT_OK) return 0;
    std::puts("Error initializing winsock");
    return -1;
}

void discard_received()
{
    received_count = 0;
}

// Hands out the line of `length` bytes at the front of the buffer and drops
// it with its line feed.
static void take_line(size_t length, char* destination, size_t size)
{
    size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(destination, received, n);
    destination[n] = '\0';
    if (n > 0 && destination[n - 1] == '\r') destination[n - 1] = '\0';
    received_count -= length + 1;
    std::memmove(received, received + length + 1, received_count);
}

int read_line(plat_tcp* socket, char* destination, size_t size, int timeout_ms)
{
    if (!received || size == 0) return 0;
    // Waits that fail (an interrupted one, say) are tolerated this often.
    constexpr int FAILED_WAITS_TOLERATED = 11;
    int failed_waits = 0;
    for (;;) {
        const char* feed = static_cast<const char*>(std::memchr(received, '\n', received_count));
        if (feed) {
            take_line(static_cast<size_t>(feed - received), destination, size);
            return 1;
        }
        if (received_count >= profile->receive_buffer_size) {
            // No line can come out of a full buffer: whatever follows would
            // be read as the rest of a line that was never delivered.
            received_count = 0;
            return 0;
        }
        int ready = plat_tcp_wait_readable(socket, timeout_ms);
        if (ready == 0) return 0;
        if (ready < 0 && ++failed_waits > FAILED_WAITS_TOLERATED) return 0;
        int n = plat_tcp_receive(socket, received + received_count, profile->receive_buffer_size - received_count);
        if (n > 0) {
            received_count += static_cast<size_t>(n);
        } else if (n != PLAT_BUSY) {
            // Closed or failed: the socket stays readable and would deliver
            // nothing for ever.
            return 0;
        }
    }
}

// "%d" without scanf's undefined behaviour on numbers out of range: those
// are clamped.  Returns where the number ended, nullptr when there was none.
static const char* parse_signed(const char* text, int* out)
{
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text) return nullptr;
    if (value > INT_MAX || (errno == ERANGE && value > 0)) value = INT_MAX;
    if (value < INT_MIN || (errno == ERANGE && value < 0)) value = INT_MIN;
    *out = static_cast<int>(value);
    return end;
}

// "%u": a minus sign wraps, as it does there.
static bool parse_unsigned(const char* text, unsigned* out)
{
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text) return false;
    *out = static_cast<unsigned>(value);
    return true;
}

bool check_greeting(const char* line)
{
    static const char PREFIX[] = "Zintra Loader ";
    const size_t length = sizeof PREFIX - 1;
    if (std::strncmp(line, PREFIX, length) != 0) return false;
    const char* text = line + length;
    int major = 0, minor = 0;
    const char* end = parse_signed(text, &major);
    if (!end || *end != '.' || !parse_signed(end + 1, &minor)) return false;
    loader_major = major;
    loader_minor = minor;
    return true;
}

int find_loader(plat_tcp** connection)
{
    std::vector<char> line(profile->greeting_line_size);
    for (uint16_t port : remote_ports) {
        plat_tcp* socket = plat_tcp_socket();
        if (!socket) return LOADER_NO_SOCKET;
        if (profile->log_exchanges) verbose_log("trying port %d\n", port);
        int connected = profile->blocking_connect ? plat_tcp_connect(socket, port)
                                                  : plat_tcp_connect_within(socket, port, profile->connect_timeout_ms);
        if (connected == PLAT_TCP_UNSIGNALLED) std::puts("opps, select unknown result - this isn't supposed to happen!!");
        if (connected == PLAT_OK) {
            discard_received();
            if (read_line(socket, line.data(), line.size(), profile->greeting_timeout_ms) && check_greeting(line.data())) {
                *connection = socket;
                return LOADER_FOUND;
            }
            plat_tcp_close(socket);
            continue;
        }
        plat_tcp_close(socket);
        // Nothing listens on the Loader's first port: it is not running.
        if (!profile->blocking_connect) return LOADER_NOT_FOUND;
    }
    return LOADER_NOT_FOUND;
}

void print_loader_not_found()
{
    std::printf("Unable find Zintra Loader.  ");
    std::puts("Is the Zintra Loader application running?");
}

int check_loader_version()
{
    if (loader_major > 1 || (loader_major == 1 && loader_minor >= profile->minimum_minor)) return 0;
    std::printf("Please upgrade Zintra Loader application.  ");
    std::printf("Found version %d.%02d, but the minimum ", loader_major, loader_minor);
    std::printf("required is %d.%02d.\n", 1, profile->minimum_minor);
    return -1;
}

int parse_status_value(const char* line, const char* key, int* destination)
{
    size_t length = std::strlen(key);
    if (std::strncmp(line, key, length) != 0 || line[length] == '\0') return 0;
    return parse_signed(line + length + 1, destination) ? 1 : 0;
}

int parse_status_value(const char* line, const char* key, unsigned* destination)
{
    size_t length = std::strlen(key);
    if (std::strncmp(line, key, length) != 0 || line[length] == '\0') return 0;
    return parse_unsigned(line + length + 1, destination) ? 1 : 0;
}

// Stores the line's value in the first variable whose key yields one.
static void store_status_line(const char* line)
{
    LoaderStatus& s = loader_status;
    if (parse_status_value(line, "readable", &s.readable)) return;
    if (parse_status_value(line, "auto", &s.auto_mode)) return;
    if (parse_status_value(line, "online", &s.online)) return;
    if (parse_status_value(line, "online_count", &s.online_count)) return;
    if (parse_status_value(line, "offline_count", &s.offline_count)) return;
    parse_status_value(line, "state", &s.state);
}

int read_status(plat_tcp* socket)
{
    if (profile->log_exchanges) {
        std::time_t now = std::time(nullptr);
        const char* when = std::ctime(&now);
        verbose_log("send: status - at %s", when ? when : "?\n");
    }
    plat_tcp_send(socket, "status\n", 7);
    std::vector<char> line(profile->status_line_size);
    for (int count = 0; count < STATUS_LINES_AT_MOST; count++) {
        if (!read_line(socket, line.data(), line.size(), profile->status_timeout_ms)) break;
        if (std::strcmp(line.data(), "EOT") == 0) return 0;
        store_status_line(line.data());
    }
    std::printf("%s", profile->status_failure);
    print_support_notice();
    return -1;
}

int check_loader_ready()
{
    if (!loader_status.readable) {
        std::printf("%s", profile->unreadable);
        print_support_notice();
        return -1;
    }
    if (loader_status.state != 0) {
        std::printf("%s", profile->busy);
        std::puts("Please try again in a few seconds, or restart Zintra Loader.");
        return -1;
    }
    return 0;
}

bool reply_ok(plat_tcp* socket, size_t reply_size, int timeout_ms)
{
    std::vector<char> reply(reply_size);
    return read_line(socket, reply.data(), reply.size(), timeout_ms) == 1 && std::strcmp(reply.data(), "Ok") == 0;
}

bool command_ok(plat_tcp* socket, const char* text, size_t reply_size, int timeout_ms)
{
    plat_tcp_send(socket, text, std::strlen(text));
    return reply_ok(socket, reply_size, timeout_ms);
}

void print_support_notice()
{
    std::printf("%s%s%s", profile->support_lead, SUPPORT_ADDRESS,
                ", hopefully with enough information to reproduce the problem so it can be understood and fixed!");
}
