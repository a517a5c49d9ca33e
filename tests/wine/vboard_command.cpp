// vboard_command: sends one control command to a running zintra_vboard
// (its socket is $VBOARD_SOCKET) and prints the answer up to its final
// "ok" or "error: ..." line.
//
// Windows programs under Wine cannot open a Unix socket (Wine's winsock has
// no AF_UNIX), but they can start a Linux program: the tests under Wine steer
// the rig through this one.  Wine does not pass a Linux child's exit status
// back, so the caller reads the last line; the status is set all the same.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool answer_complete(const std::string& text)
{
    if (text.empty() || text.back() != '\n') return false;
    size_t start = text.rfind('\n', text.size() - 2);
    std::string last = text.substr(start == std::string::npos ? 0 : start + 1);
    return last == "ok\n" || last.rfind("error:", 0) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* path = std::getenv("VBOARD_SOCKET");
    if (!path || !*path || argc < 2) {
        std::printf("error: usage: VBOARD_SOCKET=PATH vboard_command COMMAND [ARGS...]\n");
        return 2;
    }
    std::string command;
    for (int i = 1; i < argc; i++) command += std::string(i > 1 ? " " : "") + argv[i];
    command += "\n";

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || std::strlen(path) >= sizeof address.sun_path) {
        std::printf("error: no socket for %s\n", path);
        return 1;
    }
    std::strcpy(address.sun_path, path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        std::printf("error: cannot reach the rig at %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    for (size_t sent = 0; sent < command.size();) {
        ssize_t n = write(fd, command.data() + sent, command.size() - sent);
        if (n <= 0) {
            std::printf("error: the rig closed the connection\n");
            return 1;
        }
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char chunk[4096];
    while (!answer_complete(answer)) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        answer.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    if (!answer_complete(answer)) {
        std::printf("\nerror: the answer ended early\n");
        return 1;
    }
    return answer.size() >= 3 && answer.compare(answer.size() - 3, 3, "ok\n") == 0 ? 0 : 1;
}
