#include "platform/linux/loopback_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

int loopback_socket()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return fd;
}

bool bind_loopback(int fd, uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

int open_spare()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool out_of_resources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool shed_one(int listener_fd, int* spare_fd)
{
    // An earlier call may have failed to reopen the spare and left it at -1, so opening it is
    // tried again before giving up.
    if (*spare_fd < 0) *spare_fd = open_spare();
    if (*spare_fd < 0) return false;
    close(*spare_fd);
    int fd = accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    *spare_fd = open_spare();
    return true;
}

int accept_loopback(int listener_fd, int* spare_fd, LoopbackEnds* ends, bool* starved)
{
    if (starved) *starved = false;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd;
    do {
        fd = accept4(listener_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // The caller gets -1 for an empty queue and for a shed connection alike; starved turns
        // true only when no spare could be opened, with the connection still queued.
        if (out_of_resources(errno) && !shed_one(listener_fd, spare_fd) && starved) *starved = true;
        return -1;
    }
    sockaddr_in local{};
    socklen_t local_length = sizeof local;
    if (peer.sin_family != AF_INET || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
        close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (ends) {
        ends->local_port = ntohs(local.sin_port);
        ends->peer_address = ntohl(peer.sin_addr.s_addr);
        ends->peer_port = ntohs(peer.sin_port);
    }
    return fd;
}
