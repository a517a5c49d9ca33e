// The remote-control client that the utilities share: finding the Loader on
// its ports, its greeting and version, reply lines with a time limit,
// commands that expect "Ok", and the status block.
//
// Everything one conversation with the Loader needs is in its RemoteClient
// record: the connection, the receive buffer, the version the greeting
// announced, the last status block and why the last call failed.  The
// sizes, time limits, connection method and messages that differ between the
// utilities come from the record's profile.  Single-threaded, one connection
// at a time, like the utilities.  Messages go to standard output;
// diagnostics through verbose_log.
//
// Every call that can fail returns true on success; on failure it returns
// false with the reason in the record's `error`, after printing the message
// the user is to see, where the call has one.
#pragma once

#include "platform/tcp_client.h"

#include <cstddef>
#include <memory>

// What one utility configures of the client.
struct RemoteClientProfile {
    size_t receive_buffer_size = 0;
    // true: blocking connect, and a port that cannot be reached is passed
    // over; false: a connect limited to connect_timeout_ms, and the first
    // port that cannot be reached ends the search.
    bool blocking_connect = true;
    int connect_timeout_ms = 0;
    size_t greeting_line_size = 0;
    int greeting_timeout_ms = 0;
    size_t status_line_size = 0;
    int status_timeout_ms = 0;
    // The replies to commands: their line size, the wait for a quick one
    // ("comment:", "dir:", "file:", "auto:off") and for the reply to
    // "auto:on", which may start an upload first.
    size_t reply_line_size = 0;
    int quick_reply_ms = 0;
    int auto_on_reply_ms = 0;
    bool log_exchanges = false;       // "trying port", "send: status - at" through verbose_log
    const char* status_failure = "";  // printed when the status block stops short
    const char* unreadable = "";      // printed when the Loader cannot read the file
    const char* busy = "";            // printed when an operation is in progress
    const char* support_lead = "";    // the support notice's first words
    int minimum_minor = 0;            // of major version 1
};

extern const RemoteClientProfile REBOOT_CLIENT;
extern const RemoteClientProfile POST_COMPILE_CLIENT;

// What the last status block said.  A line missing from a block leaves its
// field as it was.
struct LoaderStatus {
    int readable = 0;
    int auto_mode = 0;
    int online = 0;
    unsigned online_count = 0;
    unsigned offline_count = 0;
    int state = 0;
};

struct LoaderVersion {
    int major = 0;
    int minor = 0;
};

enum class ClientError {
    none,
    no_memory,         // the receive buffer cannot be had
    no_socket,         // the system gave no socket (end with status 1, no message)
    no_loader,         // no port answered with a Loader's greeting
    no_line,           // no whole line came in time, or the peer closed, or the buffer filled up
    not_ok,            // a reply other than "Ok"
    status_cut_short,  // the status block stopped before its end
    too_old,           // the Loader's version is below the profile's minimum
    file_unreadable,   // the Loader cannot read the file
    loader_busy,       // an operation is in progress
};

struct RemoteClient {
    const RemoteClientProfile* profile = nullptr;
    plat_tcp* connection = nullptr;  // the Loader's, once find_loader found it
    // Bytes received but not yet handed out as lines; the next line starts
    // at the first of them.
    std::unique_ptr<char[]> received;
    size_t received_count = 0;
    LoaderVersion version;  // as the greeting announced it
    LoaderStatus status;    // as the last status block said it
    ClientError error = ClientError::none;
};

// Ends the utility with that status once what it printed has gone out (the
// IDE shows it).
[[noreturn]] void finish(int status);

// Starts the socket library; on failure puts "Error initializing winsock"
// and returns false.
bool winsock_start();

// A client with that profile and its receive buffer, not connected yet.
// False (ClientError::no_memory) when the buffer cannot be had.
bool remote_client_start(RemoteClient& client, const RemoteClientProfile& profile);

// Tries the ports in order as the profile says and keeps the Loader's
// connection in the record.  False with no_loader or no_socket.
bool find_loader(RemoteClient& client);

// Shuts the connection down in both directions and closes it.
void hang_up(RemoteClient& client);

// Delivers the next line (without its line feed and a carriage return just
// before it, zero-terminated, cut to size - 1 bytes).  Waits at most
// timeout_ms each time it has to wait for more bytes.  False (no_line) when
// nothing more came in time, when the peer closed or the connection failed
// before a line feed, when waiting failed too often, and when the receive
// buffer filled up without a line feed (its bytes are dropped).
bool read_line(RemoteClient& client, char* destination, size_t size, int timeout_ms);

// True when the line is a Loader greeting; then the record's version is its
// version.
bool check_greeting(RemoteClient& client, const char* line);

// Puts the message for a Loader that was not found.
void print_loader_not_found();

// The version rule: true when the Loader is new enough; otherwise prints the
// upgrade message and returns false (too_old).
bool check_loader_version(RemoteClient& client);

// Sends "status" and reads the block into the record's status.  False
// (status_cut_short) after printing the status failure message and the
// support notice.
bool read_status(RemoteClient& client);

// After read_status: true when the file is readable and no operation is in
// progress; otherwise prints why not and returns false.
bool check_loader_ready(RemoteClient& client);

// One status line against one key: whether a value was stored.  The
// character after the key is skipped unread; the rest is a decimal number.
bool parse_status_value(const char* line, const char* key, int* destination);
bool parse_status_value(const char* line, const char* key, unsigned* destination);

// Reads one reply line (of the profile's reply size) and tells whether it
// is exactly "Ok" (no_line, not_ok).
bool reply_ok(RemoteClient& client, int timeout_ms);

// Sends `text` in one call, then reply_ok.
bool command_ok(RemoteClient& client, const char* text, int timeout_ms);

// Sends "auto:on" and waits the profile's time for its "Ok"; without it
// prints that automatic mode cannot be switched on, with the support
// notice.
bool switch_auto_mode_on(RemoteClient& client);

// Prints the support notice of the profile (no line end).
void print_support_notice(const RemoteClient& client);
