// Peer user on Linux: the kernel's IPv4 TCP table lists every socket with its
// owner.  The peer's socket is the one whose local end is the peer's address
// and port and whose remote end is our port on the loopback address.
#include "platform/peer_user.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

struct TcpEntry {
    uint32_t local_address;  // host order
    uint16_t local_port;
    uint32_t remote_address;
    uint16_t remote_port;
    unsigned state;
    unsigned long uid;
};

constexpr unsigned TCP_TIME_WAIT = 6;  // a closed socket's remains, owned by no one

// The table prints each address as the 32-bit network-order value read as a
// native integer, and each port in host order.
uint32_t table_address_to_host(unsigned long printed) {
    uint32_t raw = static_cast<uint32_t>(printed);
    uint8_t bytes[4];
    std::memcpy(bytes, &raw, 4);
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

bool parse_entry(const char* line, TcpEntry* entry) {
    unsigned long local_address, local_port, remote_address, remote_port, uid;
    unsigned state;
    int n = std::sscanf(line, " %*d: %8lx:%4lx %8lx:%4lx %x %*x:%*x %*x:%*x %*x %lu", &local_address,
                        &local_port, &remote_address, &remote_port, &state, &uid);
    if (n != 6) return false;
    entry->local_address = table_address_to_host(local_address);
    entry->local_port = static_cast<uint16_t>(local_port);
    entry->remote_address = table_address_to_host(remote_address);
    entry->remote_port = static_cast<uint16_t>(remote_port);
    entry->state = state;
    entry->uid = uid;
    return true;
}

}  // namespace

int plat_peer_is_same_user(uint16_t local_port, uint32_t peer_address, uint16_t peer_port) {
    FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) return PLAT_ERROR;
    char line[512];
    int result = PLAT_ERROR;
    bool header = true;
    while (std::fgets(line, sizeof line, table) != nullptr) {
        if (header) {
            header = false;
            continue;
        }
        TcpEntry entry;
        if (!parse_entry(line, &entry)) continue;
        if (entry.state == TCP_TIME_WAIT) continue;
        // Our end of the connection is on the loopback network: the server
        // listens nowhere else.
        if (entry.local_address == peer_address && entry.local_port == peer_port &&
            (entry.remote_address >> 24) == 127 && entry.remote_port == local_port) {
            result = entry.uid == static_cast<unsigned long>(getuid()) ? 1 : 0;
            break;
        }
    }
    std::fclose(table);
    return result;
}
