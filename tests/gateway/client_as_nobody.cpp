// Connects to 127.0.0.1:PORT as user nobody (65534) and prints what came
// before the server closed the connection: "closed:TEXT", or "open:TEXT"
// when it was left open until the wait ran out.  Exit status 2 when the
// user cannot be changed, 3 when the connection cannot be made.
//
// A program of its own, started by fork and exec, rather than code run in a
// forked copy of the test: the test runs under the rig's preloaded
// libraries, whose locks another thread of the test may hold at the fork,
// and the copy would then wait for them for ever.
#include "tests/remote/socket_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: client_as_nobody PORT\n");
        return 2;
    }
    const long port = std::strtol(argv[1], nullptr, 10);
    if (port <= 0 || port > 65535) return 2;
    if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
    int fd = connect_loopback(static_cast<uint16_t>(port));
    if (fd < 0) return 3;
    bool closed = false;
    const std::string got = read_until(fd, "\n", &closed);
    const std::string answer = (closed ? "closed:" : "open:") + got;
    return std::fwrite(answer.data(), 1, answer.size(), stdout) == answer.size() && std::fflush(stdout) == 0 ? 0 : 4;
}
