/*
 * Client side of loopback TCP: connect, send everything, and read up to a terminator or a byte
 * count. Both readers fix one deadline at the start and pass it to wait_readable before each read,
 * so a peer that trickles bytes cannot stretch the total wait. On a timeout, close or error they
 * return what has come so far, and the caller judges by the content.
 */
#include "socket_helpers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int connect_loopback(uint16_t port)
{
    // Not inherited by the programs a test or benchmark starts meanwhile.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part, so the loop goes on from done. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for input until the deadline; 1 readable, 0 timed out, -1 error.
int wait_readable(int fd, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // poll takes a negative timeout as no limit. With 0 it still reports input that is already
        // there.
        if (left < 0) left = 0;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

}  // namespace

std::string read_until(int fd, const std::string& terminator, bool* closed, int wait_ms)
{
    std::string got;
    if (closed) *closed = false;
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    // The size test comes first so that the subtraction cannot wrap while got is shorter than the
    // terminator.
    while (got.size() < terminator.size() ||
           got.compare(got.size() - terminator.size(), terminator.size(), terminator) != 0) {
        if (wait_readable(fd, deadline) <= 0) break;
        char c;
        // One byte at a time, so whatever follows the terminator stays in the socket for the next
        // read.
        ssize_t n = read(fd, &c, 1);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        got += c;
    }
    return got;
}

std::string read_exact(int fd, size_t count, int wait_ms)
{
    std::string got;
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (got.size() < count) {
        if (wait_readable(fd, deadline) <= 0) break;
        char buffer[4096];
        // Never asks for more than is missing: for a count of 5000, at most 4096 bytes first, then
        // 904 if all of those came.
        size_t want = count - got.size() < sizeof buffer ? count - got.size() : sizeof buffer;
        ssize_t n = read(fd, buffer, want);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}
