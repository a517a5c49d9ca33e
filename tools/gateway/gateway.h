// zintra_gateway: a board that emulates a serial port over a vendor HID
// interface, relayed to TCP clients on the loopback interface.
//
// One thread serves everything from one wait (relay.cpp): new connections,
// the board's input reports, the clients' data and device changes.  The
// device side (device.cpp) finds the board, follows it as it comes and goes
// and turns client data into output reports.  All state is process-wide.
#pragma once

#include <cstddef>
#include <cstdint>

// --- device side (device.cpp) ---

// Set when a device change was reported; the loop then calls device_scan
// before its next wait.  Starts set, so that the first pass looks for a board.
extern bool device_change_pending;

// Clears device_change_pending.  With a board open, only checks that it is
// still there; otherwise (or once it is gone) takes the first serial
// interface of the HID list and starts reading it.
void device_scan();

bool device_is_open();

// What the loop waits on for the board's input reports (only while open).
intptr_t device_wait_handle();

// The board's wait handle was ready: forwards every input report that has
// arrived to the clients.  A board found gone is closed and a scan requested.
void device_read_completed();

// Turns one chunk of client data into output reports; zero bytes are left
// out, and with no board open the chunk is dropped.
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
[[noreturn]] void gateway_run();
