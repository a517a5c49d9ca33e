// Small blocking helpers for loopback TCP clients in tests.  Every wait is
// bounded so that a broken server fails a test instead of hanging it.
#pragma once

#include <cstdint>
#include <string>

constexpr int SOCKET_WAIT_MS = 10000;

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(uint16_t port);

// Sends all bytes; false on error.
bool send_all(int fd, const std::string& bytes);

// Reads until `terminator` has arrived (returns everything read up to and
// including it), or until the peer closed or the wait ran out (returns what
// came, without the terminator).  `closed` tells whether the peer closed.
std::string read_until(int fd, const std::string& terminator, bool* closed = nullptr, int wait_ms = SOCKET_WAIT_MS);

// Reads exactly n bytes (or less when the peer closed or the wait ran out).
std::string read_exact(int fd, size_t n, int wait_ms = SOCKET_WAIT_MS);
