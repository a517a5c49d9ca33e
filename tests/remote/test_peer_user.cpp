// The peer-user check on real loopback connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/peer_user.h"
#include "socket_helpers.h"

namespace {

// One end of an IPv4 connection, both parts in host byte order, the form in which the tests pass
// them to plat_peer_is_same_user.
struct Endpoint {
    uint32_t address;  // host order
    uint16_t port;
};

// With peer set, gives the far end of the connection, otherwise the near one. On a listening
// socket only the near end exists, which is how Listener learns its port.
Endpoint endpoint_of(int fd, bool peer)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (peer) {
        getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length);
    } else {
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    }
    return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

// A listening socket on 127.0.0.1 with a port the kernel chose.
class Listener {
public:
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0 here, which asks the kernel for a free port, so the number can be
        // read back only after the bind.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 4);
        port = endpoint_of(fd, false).port;
    }
    ~Listener() { close(fd); }
    int accept_one() { return accept(fd, nullptr, nullptr); }
    int fd;
    uint16_t port;
};

TEST(PeerUser, OwnConnectionIsSameUser)
{
    Listener listener;
    ASSERT_NE(listener.port, 0);
    // The kernel completes the handshake into the listen queue, so connect returns before
    // accept_one is called and one thread can play both ends.
    int client = connect_loopback(listener.port);
    ASSERT_GE(client, 0);
    int served = listener.accept_one();
    ASSERT_GE(served, 0);
    Endpoint peer = endpoint_of(served, true);
    EXPECT_EQ(peer.address, 0x7F000001u);
    // Asked from the server's side: its own port first, then the client's address and port. 1
    // stands for the same user.
    EXPECT_EQ(plat_peer_is_same_user(endpoint_of(served, false).port, peer.address, peer.port), 1);
    close(client);
    close(served);
}

TEST(PeerUser, UnknownConnectionCannotBeTold)
{
    Listener listener;
    int client = connect_loopback(listener.port);
    ASSERT_GE(client, 0);
    int served = listener.accept_one();
    ASSERT_GE(served, 0);
    Endpoint peer = endpoint_of(served, true);
    struct Case {
        uint16_t local_port;
        uint32_t address;
        uint16_t peer_port;
    };
    // Each differs from the real connection in one part.
    const Case cases[] = {
        {static_cast<uint16_t>(listener.port + 1), peer.address, peer.port},
        {listener.port, 0x7F000002u, peer.port},
        {listener.port, peer.address, static_cast<uint16_t>(peer.port + 1)},
        {listener.port, 0x0100007Fu, peer.port},  // the address in the wrong byte order
    };
    // The real connection stays open throughout, so a lookup that ignored one of the three parts
    // would find it and answer 1 instead of PLAT_ERROR.
    for (const Case& c : cases) {
        EXPECT_EQ(plat_peer_is_same_user(c.local_port, c.address, c.peer_port), PLAT_ERROR)
            << c.local_port << " " << std::hex << c.address << " " << std::dec << c.peer_port;
    }
    close(client);
    close(served);
}

TEST(PeerUser, ConnectionOfAnotherUserIsRefused)
{
    // Only root may switch to another user, so the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user (nobody, 65534)";
    Listener listener;
    // The child writes a byte here once it is connected, which tells the parent that a connection
    // is waiting to be accepted.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        // The group goes first: after setuid the process is no longer root and could not change
        // it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int fd = connect_loopback(listener.port);
        if (fd < 0) _exit(3);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(4);
        // Stay connected until the parent has looked.
        char buffer;
        (void)read(fd, &buffer, 1);
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that exits early makes the read
    // below return 0 instead of blocking for ever.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child could not connect as nobody";
    close(ready[0]);
    int served = listener.accept_one();
    ASSERT_GE(served, 0);
    Endpoint peer = endpoint_of(served, true);
    // 0 means another user, distinct from PLAT_ERROR for a connection that cannot be found. The
    // child still holds its end open at this point.
    EXPECT_EQ(plat_peer_is_same_user(listener.port, peer.address, peer.port), 0);
    // Closing this end finishes the child's read and lets it exit, so it must come before waitpid,
    // or both would wait on each other.
    close(served);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
