// Peer user on Linux: the owner of the peer's socket, the one whose local
// end is the peer's address and port and whose remote end is our port on the
// loopback address.  The kernel names it for that one socket through a
// sock_diag netlink request (some 20 us); reading the whole TCP table in
// /proc/net/tcp (milliseconds with many sockets, once per connection) is
// the fallback where that request is not answered.
#include "platform/peer_user.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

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
    unsigned long inode;  // 0 for a socket no process has open any more
};

constexpr unsigned TCP_TIME_WAIT = 6;  // a closed socket's remains, owned by no one

// The table prints each address as the 32-bit network-order value read as a
// native integer, and each port in host order.
uint32_t table_address_to_host(unsigned long printed)
{
    uint32_t raw = static_cast<uint32_t>(printed);
    uint8_t bytes[4];
    std::memcpy(bytes, &raw, 4);
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

bool parse_entry(const char* line, TcpEntry* entry)
{
    unsigned long local_address, local_port, remote_address, remote_port, uid, inode;
    unsigned state;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    int n = std::sscanf(line, " %*d: %8lx:%4lx %8lx:%4lx %x %*x:%*x %*x:%*x %*x %lu %*d %lu", &local_address,
                        &local_port, &remote_address, &remote_port, &state, &uid, &inode);
    if (n != 7) return false;
    entry->inode = inode;
    entry->local_address = table_address_to_host(local_address);
    entry->local_port = static_cast<uint16_t>(local_port);
    entry->remote_address = table_address_to_host(remote_address);
    entry->remote_port = static_cast<uint16_t>(remote_port);
    entry->state = state;
    entry->uid = uid;
    return true;
}

enum class Diag { found, absent, unanswered };

// The peer's socket looked up by its four-tuple.  Our end is 127.0.0.1: the
// server listens nowhere else.
Diag ask_sock_diag(uint16_t local_port, uint32_t peer_address, uint16_t peer_port, unsigned long* uid,
                   unsigned long* inode)
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return Diag::unanswered;
    timeval limit = {1, 0};  // the kernel answers at once; never hang the caller
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    std::memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(peer_port);
    message.request.id.idiag_dport = htons(local_port);
    message.request.id.idiag_src[0] = htonl(peer_address);
    message.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    Diag result = Diag::unanswered;
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char answer[4096];
        ssize_t n;
        do {
            n = recv(fd, answer, sizeof answer, 0);
        } while (n < 0 && errno == EINTR);
        const nlmsghdr* reply = reinterpret_cast<const nlmsghdr*>(answer);
        if (n > 0 && NLMSG_OK(reply, static_cast<unsigned>(n))) {
            if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY && reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const inet_diag_msg* socket_info = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
                bool same = socket_info->id.idiag_sport == htons(peer_port) &&
                            socket_info->id.idiag_dport == htons(local_port) &&
                            socket_info->id.idiag_src[0] == htonl(peer_address);
                if (same && socket_info->idiag_state != TCP_TIME_WAIT) {
                    *uid = socket_info->idiag_uid;
                    *inode = socket_info->idiag_inode;
                    result = Diag::found;
                } else {
                    result = Diag::absent;
                }
            } else if (reply->nlmsg_type == NLMSG_ERROR && reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                // ENOENT: no such socket; anything else: ask the table.
                const nlmsgerr* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
                if (error->error == -ENOENT) result = Diag::absent;
            }
        }
    }
    close(fd);
    return result;
}

// The peer's entry of the TCP table: 1 found, 0 none, PLAT_ERROR no table.
int entry_from_table(uint16_t local_port, uint32_t peer_address, uint16_t peer_port, TcpEntry* found)
{
    FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) return PLAT_ERROR;
    char line[512];
    int result = 0;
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
            *found = entry;
            result = 1;
            break;
        }
    }
    std::fclose(table);
    return result;
}

}  // namespace

int plat_peer_is_same_user(uint16_t local_port, uint32_t peer_address, uint16_t peer_port)
{
    unsigned long uid = 0, inode = 0;
    switch (ask_sock_diag(local_port, peer_address, peer_port, &uid, &inode)) {
    case Diag::found: return uid == static_cast<unsigned long>(getuid()) ? 1 : 0;
    case Diag::absent: return PLAT_ERROR;
    case Diag::unanswered: break;
    }
    TcpEntry entry;
    if (entry_from_table(local_port, peer_address, peer_port, &entry) != 1) return PLAT_ERROR;
    return entry.uid == static_cast<unsigned long>(getuid()) ? 1 : 0;
}

// A socket closed by its process lives on for its last packets, but no
// process has it open any more: the kernel names no inode for it.
int plat_peer_has_closed(uint16_t local_port, uint32_t peer_address, uint16_t peer_port)
{
    unsigned long uid = 0, inode = 0;
    switch (ask_sock_diag(local_port, peer_address, peer_port, &uid, &inode)) {
    case Diag::found: return inode == 0 ? 1 : 0;
    case Diag::absent: return 1;
    case Diag::unanswered: break;
    }
    TcpEntry entry;
    int found = entry_from_table(local_port, peer_address, peer_port, &entry);
    if (found < 0) return PLAT_ERROR;
    return found == 0 || entry.inode == 0 ? 1 : 0;
}
