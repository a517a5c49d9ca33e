// The remote-control protocol against the running Loader, with no board
// attached.  Each test starts its own Loader with private settings, whose
// current file is a small readable HEX file in a private work folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loader_process.h"
#include "remote/ports.h"
#include "socket_helpers.h"

namespace {

const char* const probe_hex = ":0400000001020304F2\n:00000001FF\n";
const char* const unknown = "Err, unknown command\r\n";

// One client connection that has read its greeting.
class Session {
public:
    explicit Session(uint16_t port)
    {
        fd = connect_loopback(port);
        if (fd >= 0) greeting = read_exact(fd, 20);
    }
    ~Session()
    {
        if (fd >= 0) close(fd);
    }
    // Sends one line and returns its one reply line.
    std::string command(const std::string& line)
    {
        send_all(fd, line + "\n");
        return read_until(fd, "\r\n");
    }
    std::string status_text()
    {
        send_all(fd, "status\n");
        return read_until(fd, "EOT\n");
    }
    std::map<std::string, std::string> status()
    {
        std::map<std::string, std::string> values;
        std::istringstream in(status_text());
        std::string line;
        while (std::getline(in, line)) {
            size_t colon = line.find(':');
            if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 1);
        }
        return values;
    }
    int fd = -1;
    std::string greeting;
};

class RemoteServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loader.start("probe.hex", probe_hex));
        // Generous: a loaded machine can take many seconds to start a GTK
        // program, and the wait only costs time when the Loader never answers.
        ASSERT_NE(loader.find_port(60000), 0) << "the Loader did not answer on any port with its own folder";
    }
    LoaderProcess loader;
};

std::string settings_value(const std::string& settings, const std::string& key)
{
    std::istringstream in(settings);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    }
    return "(absent)";
}

TEST_F(RemoteServer, EveryConnectionIsGreetedAndAFreshLoaderReportsItsState)
{
    Session a(loader.port), b(loader.port), c(loader.port);
    for (Session* s : {&a, &b, &c}) EXPECT_EQ(s->greeting, "Zintra Loader 1.21\r\n");
    std::string expected = "dir:" + loader.work_dir +
                           "\nfile:probe.hex\nreadable:1\nauto:0\nonline:0\nonline_count:0\n"
                           "offline_count:0\nstate:0\ncode_size:64512\nEOT\n";
    EXPECT_EQ(b.status_text(), expected);
    EXPECT_EQ(c.status_text(), expected);
}

// Local addresses (hex, as the kernel's TCP tables print them) of the
// listening sockets on the port.
std::vector<std::string> listeners_on(const char* table, uint16_t port)
{
    std::ifstream in(table);
    std::vector<std::string> addresses;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        size_t colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos) continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) addresses.push_back(local.substr(0, colon));
    }
    return addresses;
}

TEST_F(RemoteServer, ListensOnTheLoopbackAddressOnly)
{
    EXPECT_EQ(listeners_on("/proc/net/tcp", loader.port), std::vector<std::string>{"0100007F"});
    EXPECT_TRUE(listeners_on("/proc/net/tcp6", loader.port).empty());
}

TEST_F(RemoteServer, LinesOfOneSegmentAreAnsweredInOrder)
{
    Session s(loader.port);
    ASSERT_TRUE(send_all(s.fd, "comment:x\nauto:off\nSTATUS\n\nauto:on\r\n"));
    EXPECT_EQ(read_exact(s.fd, 4 + 4 + 22 + 22 + 4), std::string("Ok\r\nOk\r\n") + unknown + unknown + "Ok\r\n");
    EXPECT_EQ(s.status()["auto"], "1");
    EXPECT_EQ(s.command("auto:off"), "Ok\r\n");
}

TEST_F(RemoteServer, CommandSplitOverSendsRunsOnceItsLineEnds)
{
    Session s(loader.port);
    ASSERT_TRUE(send_all(s.fd, "comm"));
    ASSERT_TRUE(send_all(s.fd, "ent:y\nsta"));
    EXPECT_EQ(read_exact(s.fd, 4), "Ok\r\n");
    ASSERT_TRUE(send_all(s.fd, "tusjunk\r"));
    ASSERT_TRUE(send_all(s.fd, "\ncomment:\n"));
    std::string block = read_until(s.fd, "EOT\n");
    EXPECT_EQ(block.compare(0, 4 + loader.work_dir.size(), "dir:" + loader.work_dir), 0) << block;
    EXPECT_EQ(read_exact(s.fd, 4), "Ok\r\n") << "nothing but the status block answered the status line";
}

TEST_F(RemoteServer, FileNeedsItsOwnDirAndOnlyReadableFilesAreStored)
{
    write_file(loader.work_dir + "second.hex", probe_hex);
    Session a(loader.port), b(loader.port);
    EXPECT_EQ(a.command("file:second.hex"), "Err, dir must precede file\r\n");
    EXPECT_EQ(b.command("dir:" + loader.work_dir), "Ok\r\n");
    EXPECT_EQ(a.command("file:second.hex"), "Err, dir must precede file\r\n") << "b's dir is not a's";
    EXPECT_EQ(b.command("file:second.hex"), "Ok\r\n");
    EXPECT_EQ(b.command("file:second.hex"), "Err, dir must precede file\r\n") << "the dir was consumed";

    std::string settings = read_file(loader.settings_path);
    EXPECT_EQ(settings_value(settings, "dir"), loader.work_dir);
    EXPECT_EQ(settings_value(settings, "file"), "second.hex");
    auto status = a.status();
    EXPECT_EQ(status["file"], "second.hex");
    EXPECT_EQ(status["readable"], "1");

    EXPECT_EQ(a.command("dir:/nonexistent/"), "Ok\r\n");
    EXPECT_EQ(a.command("file:gone.hex"), "Ok, file unreadable\r\n");
    EXPECT_EQ(read_file(loader.settings_path), settings) << "an unreadable file leaves the settings alone";
    status = b.status();
    EXPECT_EQ(status["dir"], "/nonexistent/");
    EXPECT_EQ(status["file"], "gone.hex");
    EXPECT_EQ(status["readable"], "0");

    // A carriage return before the line feed is part of the value.
    ASSERT_TRUE(send_all(a.fd, "dir:" + loader.work_dir + "\r\nfile:probe.hex\n"));
    EXPECT_EQ(read_exact(a.fd, 4 + 21), "Ok\r\nOk, file unreadable\r\n");
    EXPECT_EQ(a.status_text().compare(0, 6 + loader.work_dir.size(), "dir:" + loader.work_dir + "\r\n"), 0);

    EXPECT_EQ(a.command("dir:" + loader.work_dir), "Ok\r\n");
    EXPECT_EQ(a.command("file:probe.hex"), "Ok\r\n");
    EXPECT_EQ(settings_value(read_file(loader.settings_path), "file"), "probe.hex");
}

TEST_F(RemoteServer, StatusLinesLongerThanTheirBufferArriveWhole)
{
    Session s(loader.port);
    const std::string dir = "/" + std::string(3000, 'd') + "/";
    const std::string file = std::string(1500, 'f') + ".hex";
    EXPECT_EQ(s.command("dir:" + dir), "Ok\r\n");
    EXPECT_EQ(s.command("file:" + file), "Ok, file unreadable\r\n");
    EXPECT_EQ(s.status_text(), "dir:" + dir + "\nfile:" + file +
                                   "\nreadable:0\nauto:0\nonline:0\nonline_count:0\noffline_count:0\nstate:0\n"
                                   "code_size:64512\nEOT\n");
}

TEST_F(RemoteServer, AutomaticModeWithoutABoard)
{
    Session s(loader.port);
    struct Step {
        const char* line;
        const char* reply;
        const char* auto_after;
    };
    // The file is readable at the start; "file:" steps switch it.
    const Step steps[] = {
        {"auto:off", "Ok\r\n", "0"},    {"auto:on", "Ok\r\n", "1"},
        {"auto:on", "Ok\r\n", "1"},     {"file:missing.hex", "Ok, file unreadable\r\n", "1"},
        {"auto:on", "Ok\r\n", "1"},  // already on: no look at the file
        {"auto:off", "Ok\r\n", "0"},    {"auto:on", "Err, file not readable\r\n", "0"},
        {"auto:off", "Ok\r\n", "0"},    {"file:probe.hex", "Ok\r\n", "0"},
        {"auto:onward", "Ok\r\n", "1"}, {"auto:offset", "Ok\r\n", "0"},
    };
    for (const Step& step : steps) {
        std::string line = step.line;
        if (line.compare(0, 5, "file:") == 0) {
            ASSERT_EQ(s.command("dir:" + loader.work_dir), "Ok\r\n");
        }
        EXPECT_EQ(s.command(line), step.reply) << line;
        auto status = s.status();
        EXPECT_EQ(status["auto"], step.auto_after) << line;
        EXPECT_EQ(status["state"], "0") << "no board, so nothing may start: " << line;
        EXPECT_EQ(status["online"], "0");
    }
}

TEST_F(RemoteServer, OverLongLineIsDroppedAndTheConnectionStaysUsable)
{
    Session s(loader.port);
    ASSERT_TRUE(send_all(s.fd, std::string(16384, 'x')));
    ASSERT_TRUE(send_all(s.fd, "status" + std::string(4000, 'y')));
    ASSERT_TRUE(send_all(s.fd, "\ncomment:\n"));
    EXPECT_EQ(read_exact(s.fd, 22 + 4), std::string(unknown) + "Ok\r\n");
    EXPECT_EQ(s.status()["readable"], "1");
}

TEST_F(RemoteServer, ZeroByteMakesItsLineUnknown)
{
    Session s(loader.port);
    ASSERT_TRUE(send_all(s.fd, std::string("sta\0tus\ncomment:\n", 17)));
    EXPECT_EQ(read_exact(s.fd, 22 + 4), std::string(unknown) + "Ok\r\n");
    ASSERT_TRUE(send_all(s.fd, std::string("\0\n", 2)));
    EXPECT_EQ(read_exact(s.fd, 22), unknown);
    EXPECT_EQ(s.command("comment:"), "Ok\r\n");
}

TEST_F(RemoteServer, PendingDirOfAClosedConnectionLeavesNoTrace)
{
    {
        Session a(loader.port);
        EXPECT_EQ(a.command("dir:/elsewhere/"), "Ok\r\n");
    }
    Session b(loader.port);
    EXPECT_EQ(b.command("file:probe.hex"), "Err, dir must precede file\r\n");
    EXPECT_EQ(b.status()["dir"], loader.work_dir);
}

TEST_F(RemoteServer, PeerOfAnotherUserIsClosedWithoutGreeting)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user (nobody, 65534)";
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(result[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int fd = connect_loopback(loader.port);
        if (fd < 0) _exit(3);
        bool closed = false;
        std::string got = read_until(fd, "\r\n", &closed);
        // Report what came and whether the Loader closed the connection.
        std::string report = (closed ? "closed:" : "open:") + got;
        if (write(result[1], report.data(), report.size()) < 0) _exit(4);
        _exit(0);
    }
    close(result[1]);
    std::string report = read_exact(result[0], 1000, SOCKET_WAIT_MS * 2);
    close(result[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not run as nobody or connect";
    EXPECT_EQ(report, "closed:") << "another user's peer must be closed without a greeting";

    Session own(loader.port);
    EXPECT_EQ(own.greeting, "Zintra Loader 1.21\r\n") << "our own user is still served";
}

// Twenty clients connecting at the same moment (a build for several boards,
// or the utilities of two IDE windows): every one is greeted, none left in
// the queue.  The connects go out together, non-blocking, before any
// greeting is read.
TEST_F(RemoteServer, TwentySimultaneousConnectionsAreEachGreeted)
{
    std::vector<int> fds;
    for (int i = 0; i < 20; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(loader.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int r = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << i;
        fds.push_back(fd);
    }
    int greeted = 0;
    for (int fd : fds) {
        greeted += read_exact(fd, 20) == "Zintra Loader 1.21\r\n";
        close(fd);
    }
    EXPECT_EQ(greeted, 20);
}

// What /proc/PID/status says under `key` ("VmRSS", "VmHWM"), in KiB; -1
// when it cannot be read.
long long memory_kib(pid_t pid, const std::string& key)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stoll(line.substr(key.size() + 1));
    }
    return -1;
}

// Bytes the kernel holds received but unread on the socket whose local port
// is `local_port` and whose peer's port is `peer_port` (the rx_queue of
// /proc/net/tcp); -1 when there is no such socket.
long long unread_bytes(uint16_t local_port, uint16_t peer_port)
{
    std::istringstream in(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (local.size() < 5 || remote.size() < 5 || queues.find(':') == std::string::npos) continue;
        if (std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16) != local_port) continue;
        if (std::stoul(remote.substr(remote.rfind(':') + 1), nullptr, 16) != peer_port) continue;
        return std::stoll(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

uint16_t local_port_of(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A blocking client socket with the given buffer sizes (0: the system's),
// connected to the port, greeting read; -1 on failure.
int connect_with_buffers(uint16_t port, int send_buffer, int receive_buffer)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (send_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        read_exact(fd, 20) != REMOTE_GREETING) {
        close(fd);
        return -1;
    }
    return fd;
}

// A client that sends "status" without end and never reads, until its sends
// make no progress for 3 s: the Loader stops reading from it once its unread
// replies fill what the Loader keeps for it, so it takes little of the flood
// and grows little; another client is still answered meanwhile; and when the
// flooder at last reads, in small pieces, every request it got through has
// its whole status block, in order.
TEST_F(RemoteServer, FloodingClientIsHeldAndGetsEveryReplyWhenItReads)
{
    const pid_t loader_pid = loader.loader_pid();
    ASSERT_GT(loader_pid, 0);
    const long long resident_before = memory_kib(loader_pid, "VmRSS");
    ASSERT_GT(resident_before, 0);
    // Small buffers of its own keep what sits in the flooder's kernel (and
    // so the test) short; the Loader's side is the Loader's.
    int flooder = connect_with_buffers(loader.port, 16 * 1024, 16 * 1024);
    ASSERT_GE(flooder, 0);

    const std::string request = "status\n";
    std::string chunk;
    for (int i = 0; i < 64; i++) chunk += request;
    long long sent = 0;
    auto last_progress = std::chrono::steady_clock::now();
    const long long sent_limit = 64LL * 1024 * 1024;  // a Loader that reads on for ever never stalls the sends
    while (sent < sent_limit && std::chrono::steady_clock::now() - last_progress < std::chrono::seconds(3)) {
        ssize_t n = send(flooder, chunk.data() + sent % chunk.size(), chunk.size() - sent % chunk.size(),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            last_progress = std::chrono::steady_clock::now();
        } else {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_LT(sent, sent_limit) << "the Loader kept reading from a client that takes no replies";
    int unsent = 0;
    ASSERT_EQ(ioctl(flooder, SIOCOUTQ, &unsent), 0);
    const long long unread = unread_bytes(loader.port, local_port_of(flooder));
    ASSERT_GE(unread, 0) << "the Loader's end of the flooder's connection is not in the TCP table";
    const long long taken = sent - unsent - unread;
    EXPECT_LT(taken, 1024 * 1024) << "sent " << sent << ", in the flooder's kernel " << unsent
                                  << ", unread in the Loader's " << unread;
    const long long resident_after = memory_kib(loader_pid, "VmRSS");
    EXPECT_LT(resident_after - resident_before, 32 * 1024) << "KiB before " << resident_before;

    Session other(loader.port);
    EXPECT_EQ(other.greeting, "Zintra Loader 1.21\r\n");
    for (int i = 0; i < 20; i++) {
        const std::string text = other.status_text();
        ASSERT_TRUE(text.size() > 4 && text.compare(text.size() - 4, 4, "EOT\n") == 0)
            << "status " << i << " of the other client: " << text;
    }
    EXPECT_EQ(other.command("comment:still here"), "Ok\r\n");

    // Take everything in small pieces; the last line, if cut, is completed
    // on the way (the Loader reads it only once it may send again).
    std::string rest = sent % request.size() == 0 ? "" : request.substr(sent % request.size());
    const long long requests = (sent + static_cast<long long>(rest.size())) / static_cast<long long>(request.size());
    const std::string block = other.status_text();
    ASSERT_EQ(block.compare(block.size() - 4, 4, "EOT\n"), 0);
    long long blocks = 0;
    std::string pending;
    bool whole = true;
    while (blocks < requests && whole) {
        if (!rest.empty()) {
            ssize_t n = send(flooder, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) rest.erase(0, static_cast<size_t>(n));
        }
        const long long missing =
            (requests - blocks) * static_cast<long long>(block.size()) - static_cast<long long>(pending.size());
        std::string got = read_exact(flooder, static_cast<size_t>(std::min(missing, 1000LL)), 30000);
        if (got.empty()) break;
        pending += got;
        size_t at = 0;
        while (pending.size() - at >= block.size()) {
            if (pending.compare(at, block.size(), block) != 0) whole = false;
            at += block.size();
            blocks++;
        }
        pending.erase(0, at);
    }
    EXPECT_TRUE(whole) << "a status block came cut or out of order, after " << blocks;
    EXPECT_EQ(blocks, requests) << "every request's block, up to its EOT";
    EXPECT_EQ(pending, "");
    close(flooder);
    EXPECT_EQ(other.command("comment:after the flood"), "Ok\r\n");
}

// Replies that the client takes slowly through a receive buffer of 4 KiB:
// the Loader's writes come out short, and what they leave waits its turn,
// so every block still arrives whole and in order.
TEST_F(RemoteServer, RepliesReadSlowlyThroughASmallReceiveBufferComeWhole)
{
    int fd = connect_with_buffers(loader.port, 0, 4096);
    ASSERT_GE(fd, 0);
    const std::string dir = "/" + std::string(3000, 'd') + "/";  // blocks far larger than the buffer
    ASSERT_TRUE(send_all(fd, "dir:" + dir + "\nfile:slow.hex\nstatus\n"));
    ASSERT_EQ(read_exact(fd, 4 + 21), "Ok\r\nOk, file unreadable\r\n");
    const std::string block = read_until(fd, "EOT\n");
    ASSERT_EQ(block, "dir:" + dir +
                         "\nfile:slow.hex\nreadable:0\nauto:0\nonline:0\nonline_count:0\n"
                         "offline_count:0\nstate:0\ncode_size:64512\nEOT\n");
    const int requests = 300;
    std::string all_requests;
    for (int i = 0; i < requests; i++) all_requests += "status\n";
    ASSERT_TRUE(send_all(fd, all_requests));
    std::string got;
    const size_t expected = block.size() * requests;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < expected && std::chrono::steady_clock::now() < deadline) {
        std::string piece = read_exact(fd, std::min<size_t>(700, expected - got.size()));
        if (piece.empty()) break;
        got += piece;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(got.size(), expected);
    for (int i = 0; i < requests; i++) {
        ASSERT_EQ(got.compare(block.size() * i, block.size(), block), 0) << "block " << i << " is not whole";
    }
    close(fd);
}

// Clients that connect and close at once without end, of our user and (as
// root) of another: every other client of our user is greeted all the same
// and answered.
TEST_F(RemoteServer, EveryClientIsGreetedDuringConnectionStorms)
{
    std::atomic<bool> stop{false};
    std::atomic<int> stormed{0};
    std::thread storm([&] {
        while (!stop && stormed < 5000) {
            int fd = connect_loopback(loader.port);
            if (fd >= 0) close(fd);
            stormed++;
        }
    });
    pid_t other_user = -1;
    if (geteuid() == 0) {
        other_user = fork();
        if (other_user == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            for (int i = 0; i < 5000; i++) {
                int fd = connect_loopback(loader.port);
                if (fd >= 0) close(fd);
            }
            _exit(0);
        }
    }
    int greeted = 0, answered = 0;
    for (int i = 0; i < 10; i++) {
        // Queued behind thousands of the storm's: a generous wait.
        int fd = connect_loopback(loader.port);
        greeted += fd >= 0 && read_exact(fd, 20, 60000) == REMOTE_GREETING;
        const std::string text = fd >= 0 && send_all(fd, "status\n") ? read_until(fd, "EOT\n") : "";
        if (fd >= 0) close(fd);
        answered += text.size() > 4 && text.compare(text.size() - 4, 4, "EOT\n") == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    storm.join();
    if (other_user > 0) {
        kill(other_user, SIGKILL);
        waitpid(other_user, nullptr, 0);
    }
    EXPECT_GT(stormed.load(), 100) << "the storm hardly ran";
    EXPECT_EQ(greeted, 10);
    EXPECT_EQ(answered, 10);
    Session after(loader.port);
    EXPECT_EQ(after.command("comment:after the storm"), "Ok\r\n");
}

}  // namespace

// A peer whose owner cannot be looked up (here the Loader is kept from the
// kernel's socket tables) is refused as one of another user would be:
// closed without a greeting, and the Loader goes on.
TEST(RemoteServerPeers, PeerWhoseUserCannotBeToldIsRefused)
{
    LoaderProcess loader;
    const char* asan = std::getenv("ASAN_OPTIONS");
    loader.environment = {
        std::string("LD_PRELOAD=") + ZINTRA_NO_PEER_OWNER,
        // the preload comes before a sanitizer's runtime
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
    ASSERT_TRUE(loader.start("probe.hex", probe_hex));
    uint16_t port = 0;
    for (int i = 0; i < 600 && port == 0; i++) {
        for (uint16_t candidate : remote_ports) {
            if (!listeners_on("/proc/net/tcp", candidate).empty()) port = candidate;
        }
        if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(port, 0) << "the Loader never listened";
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        bool closed = false;
        std::string got = read_until(fd, "\r\n", &closed);
        close(fd);
        EXPECT_TRUE(closed) << attempt;
        EXPECT_EQ(got, "") << "a peer whose user cannot be told was greeted";
    }
    EXPECT_GT(loader.loader_pid(), 0) << "the Loader ended";
}

// The first free port of the list: the Loader skips ports other programs
// listen on and serves on the next one.
TEST(RemoteServerPorts, PortsTakenByOthersAreSkipped)
{
    std::vector<int> taken;
    for (int i = 0; i < 2; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(remote_ports[i]);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << "port " << remote_ports[i] << " is in use here; this test needs a loopback of its own";
        ASSERT_EQ(listen(fd, 4), 0);
        taken.push_back(fd);
    }
    LoaderProcess loader;
    ASSERT_TRUE(loader.start("probe.hex", probe_hex));
    // The taken ports accept and never greet; the Loader is on the third.
    std::string greeting;
    for (int i = 0; i < 300 && greeting.empty(); i++) {
        Session s(remote_ports[2]);
        if (s.fd >= 0) {
            greeting = s.greeting;
            EXPECT_EQ(s.status()["dir"], loader.work_dir) << "another program's server on the third port";
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_EQ(greeting, "Zintra Loader 1.21\r\n");
    for (int fd : taken) close(fd);
}
