// Peer-user seam on Windows: the TCP table names the process that owns the
// peer's socket; its token names the user.
#include "platform/peer_user.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

namespace {

// The user SID of a process token, copied out of the token information.
bool token_user(HANDLE process, std::vector<unsigned char>* sid)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size ? size : 1);
    bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    if (!ok) return false;
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (!IsValidSid(user)) return false;
    auto* bytes = static_cast<unsigned char*>(user);
    sid->assign(bytes, bytes + GetLengthSid(user));
    return true;
}

bool tcp_table(std::vector<unsigned char>* table)
{
    // The table can grow between the size query and the read; try again then.
    for (int attempt = 0; attempt < 4; attempt++) {
        DWORD size = table->empty() ? 0 : (DWORD)table->size();
        DWORD result = GetExtendedTcpTable(table->empty() ? nullptr : table->data(), &size, FALSE, AF_INET,
                                           TCP_TABLE_OWNER_PID_ALL, 0);
        if (result == NO_ERROR && !table->empty()) return true;
        if (result != ERROR_INSUFFICIENT_BUFFER && !(result == NO_ERROR && table->empty())) return false;
        table->assign(size + 16 * sizeof(MIB_TCPROW_OWNER_PID), 0);
    }
    return false;
}

// The process that owns the peer's end: the row whose local side is the
// peer's address and port and whose remote port is ours.  0 when there is no
// such row, or when two processes claim it.
DWORD owner_in(const std::vector<unsigned char>& storage, uint16_t local_port, uint32_t peer_address,
               uint16_t peer_port)
{
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(storage.data());
    size_t room = (storage.size() - offsetof(MIB_TCPTABLE_OWNER_PID, table)) / sizeof(MIB_TCPROW_OWNER_PID);
    size_t rows = table->dwNumEntries < room ? table->dwNumEntries : room;
    DWORD owner = 0;
    for (size_t i = 0; i < rows; i++) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr != htonl(peer_address) || ntohs((u_short)row.dwLocalPort) != peer_port ||
            ntohs((u_short)row.dwRemotePort) != local_port)
            continue;
        if (owner != 0 && owner != row.dwOwningPid) return 0;
        owner = row.dwOwningPid;
    }
    return owner;
}

DWORD peer_process(uint16_t local_port, uint32_t peer_address, uint16_t peer_port)
{
    std::vector<unsigned char> storage;
    if (!tcp_table(&storage)) return 0;
    return owner_in(storage, local_port, peer_address, peer_port);
}

}  // namespace

int plat_peer_is_same_user(uint16_t local_port, uint32_t peer_address, uint16_t peer_port)
{
    DWORD pid = peer_process(local_port, peer_address, peer_port);
    if (pid == 0) return PLAT_ERROR;
    std::vector<unsigned char> ours;
    if (!token_user(GetCurrentProcess(), &ours)) return PLAT_ERROR;
    if (pid == GetCurrentProcessId()) return 1;
    // A process of another user is normally not even open to us: that is
    // "cannot tell", and callers refuse the peer.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return PLAT_ERROR;
    std::vector<unsigned char> theirs;
    bool known = token_user(process, &theirs);
    CloseHandle(process);
    if (!known) return PLAT_ERROR;
    return EqualSid(ours.data(), theirs.data()) ? 1 : 0;
}

// A socket that its process closed has no owner any more (its remains wait
// in the table for the last packets).  The table is costly to build where
// many processes hold sockets (Wine builds it from all their descriptors),
// and clients tend to leave together: one table serves every question of
// a short while.  A peer asked about has been connected for longer than
// that, so its row is in it.
int plat_peer_has_closed(uint16_t local_port, uint32_t peer_address, uint16_t peer_port)
{
    static std::vector<unsigned char> recent;
    static ULONGLONG taken = 0;
    ULONGLONG now = GetTickCount64();
    if (recent.empty() || now - taken > 200) {
        recent.clear();
        if (!tcp_table(&recent)) {
            recent.clear();
            return 1;
        }
        taken = GetTickCount64();
    }
    return owner_in(recent, local_port, peer_address, peer_port) == 0 ? 1 : 0;
}
