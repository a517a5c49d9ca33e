// Where the Loader's remote-control server listens: the first of these ports
// that can be bound on the loopback address.  Clients try them in the same
// order.
#pragma once

#include <cstdint>

constexpr int REMOTE_PORT_COUNT = 6;
constexpr uint16_t remote_ports[REMOTE_PORT_COUNT] = {3149, 25981, 6837, 4782, 5293, 13752};

// The first line the server sends on every connection.
constexpr const char* REMOTE_GREETING = "Zintra Loader 1.21\r\n";
