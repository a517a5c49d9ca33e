// The remote-control client that the utilities share: finding the Loader on
// its ports, its greeting and version, reply lines with a time limit,
// commands that expect "Ok", and the status block.
//
// Process-wide and single-threaded, like the utilities: one receive buffer,
// one set of status variables, one Loader version.  The sizes, time limits,
// connection method and messages that differ between the utilities come
// from the profile chosen with remote_client_use.  Messages go to standard
// output; diagnostics through verbose_log.
#pragma once

#include "platform/tcp_client.h"

#include <cstddef>

struct RemoteClientProfile {
    size_t receive_buffer_size;
    // true: blocking connect, and a port that cannot be reached is passed
    // over; false: a connect limited to connect_timeout_ms, and the first
    // port that cannot be reached ends the search.
    bool blocking_connect;
    int connect_timeout_ms;
    size_t greeting_line_size;
    int greeting_timeout_ms;
    size_t status_line_size;
    int status_timeout_ms;
    bool log_exchanges;            // "trying port", "send: status - at" through verbose_log
    const char* status_failure;    // printed when the status block stops short
    const char* unreadable;        // printed when the Loader cannot read the file
    const char* busy;              // printed when an operation is in progress
    const char* support_lead;      // the support notice's first words
    int minimum_minor;             // of major version 1
};

extern const RemoteClientProfile REBOOT_CLIENT;
extern const RemoteClientProfile POST_COMPILE_CLIENT;

// What the last status block said.  A line missing from a block leaves its
// variable as it was.
struct LoaderStatus {
    int readable = 0;
    int auto_mode = 0;
    int online = 0;
    unsigned online_count = 0;
    unsigned offline_count = 0;
    int state = 0;
};
extern LoaderStatus loader_status;

// The version the greeting announced.
extern int loader_major;
extern int loader_minor;

// Chooses the profile and allocates its receive buffer.  0, or -1 when the
// buffer cannot be had.
int remote_client_use(const RemoteClientProfile* profile);

// Starts the socket library; on failure puts "Error initializing winsock"
// and returns -1.
int winsock_start();

// Delivers the next line (without its line feed and a carriage return just
// before it, zero-terminated, cut to size - 1 bytes) and returns 1.  Waits
// at most timeout_ms each time it has to wait for more bytes.  Returns 0
// when nothing more came in time, when the peer closed or the connection
// failed before a line feed, when waiting failed too often, and when the
// receive buffer filled up without a line feed (its bytes are dropped).
int read_line(plat_tcp* socket, char* destination, size_t size, int timeout_ms);

// Empties the receive buffer (a new connection starts with nothing left
// over from the last).
void discard_received();

// True when the line is a Loader greeting; then loader_major and
// loader_minor hold its version.
bool check_greeting(const char* line);

enum {
    LOADER_FOUND = 0,
    LOADER_NOT_FOUND = -1,
    LOADER_NO_SOCKET = -2,  // the system gave no socket (end with status 1, no message)
};

// Tries the ports in order as the profile says.  LOADER_FOUND with
// *connection set to the Loader's connection, else one of the others.
int find_loader(plat_tcp** connection);

// Puts the message for a Loader that was not found.
void print_loader_not_found();

// The version rule: 0 when the Loader is new enough; otherwise prints the
// upgrade message and returns -1.
int check_loader_version();

// After read_status: 0 when the file is readable and no operation is in
// progress; otherwise prints why not and returns -1.
int check_loader_ready();

// Sends "status" and reads the block into loader_status.  0 on success; -1
// after printing the status failure message and the support notice.
int read_status(plat_tcp* socket);

// One status line against one key: the number of values stored (0 or 1).
// The character after the key is skipped unread; the rest is a decimal
// number.
int parse_status_value(const char* line, const char* key, int* destination);
int parse_status_value(const char* line, const char* key, unsigned* destination);

// Reads one reply line and tells whether it is exactly "Ok".
bool reply_ok(plat_tcp* socket, size_t reply_size, int timeout_ms);

// Sends `text` in one call, then reply_ok.
bool command_ok(plat_tcp* socket, const char* text, size_t reply_size, int timeout_ms);

// Prints the support notice of the profile (no line end).
void print_support_notice();
