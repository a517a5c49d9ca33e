// zintra_gateway: a board that emulates a serial port over a vendor HID
// interface, relayed to TCP clients on the loopback interface.
//
// One thread serves everything from one wait (relay.cpp): new connections,
// the board's input reports, the end of each report written to it, the
// clients' data and device changes.  Every ready source is served in each
// pass, each for a bounded amount of work, so that none of them can starve
// the others.  The device side (device.cpp) finds the board, follows it as
// it comes and goes and turns client data into output reports, which it
// writes without ever making the loop wait for them.  All state is
// process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// --- the command line (main.cpp) ---

struct GatewayOptions {
    std::string board;     // a USB location or node to serve only; empty: any board
    bool verbose = false;  // -v: what it does, on standard error
};

// --- device side (device.cpp) ---

// Set when a device change was reported; the loop then calls device_scan
// before its next wait.  Starts set, so that the first pass looks for a board.
extern bool device_change_pending;

void device_configure(const GatewayOptions& options);

// Clears device_change_pending.  With a board open, only checks that it is
// still there; otherwise (or once it is gone) takes the first serial
// interface of the HID list that fits --board and that no other gateway
// serves, and starts reading it.
void device_scan();

bool device_is_open();

// What the loop waits on for the board's input reports (only while open).
intptr_t device_wait_handle();

// The board's wait handle was ready: forwards the input reports that have
// arrived (a bounded number of them) to the clients.  A board found gone is
// closed and a scan requested.
void device_read_completed();

// True while client data may be taken: the board has written every report
// of the last chunk (or given up on it), or no board is open (the data is
// then dropped).  While false the loop leaves the clients' data where it is.
bool device_takes_data();

// While a report is being written: what to wait on for its end, and how
// long until it counts as failed (ms, at least 0).  Otherwise 0 / -1 and -1.
intptr_t device_write_wait_handle();
int device_write_due_ms();

// Carries the writing on: collects the end of a report, starts the next,
// or gives the chunk up once its time is out.  Called in every pass.
void device_write_progress();

// Turns one chunk of client data into output reports and starts writing
// them; zero bytes are left out, and with no board open the chunk is dropped.
void device_send(const uint8_t* bytes, size_t length);

// --- relay (relay.cpp) ---

// Prints the message on standard error and ends the process with status 1.
[[noreturn]] void fail_and_exit(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Sends the non-zero bytes of a chunk from the board to every client.
void broadcast_to_clients(const uint8_t* bytes, size_t length);

// Start-up and the loop; does not return.
[[noreturn]] void gateway_run(const GatewayOptions& options);
