// Start-up and who may connect: the port list, the one failure message a
// user sees, other users' clients, and a gateway out of descriptors.
#include "gateway_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gw {
namespace {

constexpr size_t PORT_COUNT = sizeof PORTS / sizeof PORTS[0];

// A socket listening on 127.0.0.1:port, so that nobody else may bind it.
int occupy(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;  // the connections of the gateway just ended may linger on the port
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

TEST_F(GatewayTest, BindFallsDownThePortList)
{
    for (size_t taken = 0; taken < PORT_COUNT; ++taken) {
        SCOPED_TRACE(testing::Message() << taken << " ports taken");
        Gateway one;
        ASSERT_TRUE(one.start());
        EXPECT_EQ(one.wait_listening(), PORTS[taken]);
        int greeted = connect_client(one.port);
        EXPECT_GE(greeted, 0);
        if (greeted >= 0) close(greeted);
        one.stop();
        int fd = occupy(PORTS[taken]);
        ASSERT_GE(fd, 0) << "port " << PORTS[taken] << " is in use by someone else";
        fds.push_back(fd);
    }
    ASSERT_TRUE(gateway.start());
    EXPECT_EQ(gateway.wait_exit(), 1);
    EXPECT_EQ(gateway.error_output(), "unable to bind to any port\n");
}

TEST_F(GatewayTest, AnotherUsersClientIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user (nobody, 65534)";
    int board = add_board(SERIAL_BOARD);
    GatewayOptions options;
    options.arguments = {"-v"};
    start_gateway(options);
    int ours = client();
    ASSERT_GE(ours, 0);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const std::string port = std::to_string(gateway.port);
    const char* argv[] = {ZINTRA_CLIENT_AS_NOBODY_PATH, port.c_str(), nullptr};
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Nothing but the exec: see client_as_nobody.cpp.
        dup2(report[1], STDOUT_FILENO);
        execv(argv[0], const_cast<char**>(argv));
        _exit(127);
    }
    close(report[1]);
    std::string answer = read_until(report[0], "\n", nullptr, SOCKET_WAIT_MS + 2000);
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not connect as nobody";
    EXPECT_EQ(answer, "closed:") << "the other user's client got a greeting or was left open";
    ASSERT_TRUE(vboard::hid_input(board, bytes_of("ours")));
    EXPECT_EQ(read_exact(ours, 4), "ours");
    // Refused in silence by default; -v says why.
    EXPECT_TRUE(gateway.wait_error_output("refused: it runs as another user")) << gateway.error_output();
}

// A peer that has gone (reset) by the time the gateway asks who owns it:
// its user cannot be told, and it is refused, not taken on trust.  The
// gateway is held still meanwhile, so that it cannot ask too early.
TEST_F(GatewayTest, APeerWhoseUserCannotBeToldIsRefused)
{
    int board = add_board(SERIAL_BOARD);
    GatewayOptions options;
    options.arguments = {"-v"};
    start_gateway(options);
    int ours = client();
    ASSERT_GE(ours, 0);
    ASSERT_EQ(kill(gateway.pid, SIGSTOP), 0);
    int fd = connect_loopback(gateway.port);
    bool connected = fd >= 0;
    if (connected) {
        linger reset = {1, 0};  // close with a reset: the socket is gone at once
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
    }
    ASSERT_EQ(kill(gateway.pid, SIGCONT), 0);
    ASSERT_TRUE(connected);
    gateway.wait_error_output("refused");
    std::string log = gateway.error_output();
    EXPECT_NE(log.find("refused: its user cannot be told"), std::string::npos) << log;
    size_t accepted = 0;
    for (size_t at = log.find("accepted"); at != std::string::npos; at = log.find("accepted", at + 1)) ++accepted;
    EXPECT_EQ(accepted, 1u) << "the reset peer was taken on trust:\n" << log;
    ASSERT_TRUE(vboard::hid_input(board, bytes_of("ours")));
    EXPECT_EQ(read_exact(ours, 4), "ours");
    EXPECT_GE(client(), 0);
}

// What a run prints: nothing at all by default, not even with a board and
// a client at work; with -v the port, the board and each client.
TEST_F(GatewayTest, QuietUnlessVerbose)
{
    int board = add_board(SERIAL_BOARD);
    std::string location = vboard::board_state(board).syspath;
    location = location.substr(location.rfind('/') + 1);
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "-v" : "no options");
        Gateway one;
        GatewayOptions options;
        if (verbose) options.arguments = {"-v"};
        ASSERT_TRUE(one.start(options));
        ASSERT_NE(one.wait_listening(), 0);
        int fd = connect_client(one.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(vboard::hid_input(board, bytes_of("hi")));
        EXPECT_EQ(read_exact(fd, 2), "hi");
        close(fd);
        ASSERT_TRUE(one.wait_idle());
        std::string log = one.error_output();
        EXPECT_EQ(one.output(), "");
        if (!verbose) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find("zintra_gateway: listening on 127.0.0.1:" + std::to_string(one.port) + "\n"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("serving the board at " + location + " ("), std::string::npos) << log;
            EXPECT_NE(log.find("accepted"), std::string::npos) << log;
        }
        one.stop();
    }
}

struct CommandLine {
    std::vector<std::string> arguments;
    int status;
    std::string out_begins, err_begins;
};

// None of these touches a board or a port.
TEST_F(GatewayTest, HelpVersionAndWrongCommandLines)
{
    int board = add_board(SERIAL_BOARD);
    const std::string usage = "usage: zintra_gateway [--board LOCATION] [-v]\n";
    const CommandLine cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"-v", "--help"}, 0, usage, ""},
        {{"--version"}, 0, "zintra_gateway 1.21\n", ""},
        {{"--bogus"}, 1, "", "zintra_gateway: unknown option or argument \"--bogus\"\n" + usage},
        {{"extra"}, 1, "", "zintra_gateway: unknown option or argument \"extra\"\n" + usage},
        {{"--board"}, 1, "", "zintra_gateway: --board needs a location\n" + usage},
    };
    for (const CommandLine& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        Gateway one;
        GatewayOptions options;
        options.arguments = c.arguments;
        ASSERT_TRUE(one.start(options));
        EXPECT_EQ(one.wait_exit(), c.status);
        EXPECT_EQ(one.output().substr(0, c.out_begins.size()), c.out_begins);
        EXPECT_EQ(one.error_output().substr(0, c.err_begins.size()), c.err_begins);
        if (c.out_begins.empty()) {
            EXPECT_EQ(one.output(), "");
        }
        if (c.err_begins.empty()) {
            EXPECT_EQ(one.error_output(), "");
        }
        // The port is still free.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(PORTS[0]);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "something listens";
        close(fd);
        one.stop();
    }
    EXPECT_EQ(vboard::board_state(board).opens, 0);
}

TEST_F(GatewayTest, OutOfDescriptorsTheGatewayStillServesItsClients)
{
    int board = add_board(SERIAL_BOARD);
    GatewayOptions options;
    options.open_files_limit = 32;
    start_gateway(options);
    int first = client();
    ASSERT_GE(first, 0);
    // More connections than the gateway has descriptors for: each is either
    // greeted or closed, none is left hanging.
    std::vector<int> greeted;
    int refused = 0;
    for (int i = 0; i < 40; ++i) {
        int fd = connect_loopback(gateway.port);
        ASSERT_GE(fd, 0);
        bool closed = false;
        std::string got = read_until(fd, GREETING, &closed, 3000);
        if (got == GREETING) {
            greeted.push_back(fd);
        } else {
            EXPECT_TRUE(closed) << "connection " << i << " neither greeted nor closed";
            ++refused;
            close(fd);
        }
    }
    EXPECT_GT(refused, 0) << "the limit was never reached";
    ASSERT_TRUE(vboard::hid_input(board, bytes_of("alive")));
    EXPECT_EQ(read_exact(first, 5), "alive");
    for (int fd : greeted) close(fd);
    ASSERT_TRUE(gateway.wait_idle());  // it has seen them go
    int later = connect_client(gateway.port);
    EXPECT_GE(later, 0) << "no greeting once descriptors were free again";
    if (later >= 0) fds.push_back(later);
    ASSERT_TRUE(send_all(first, "ok"));
    EXPECT_TRUE(wait_board_output(board, 2));
}

}  // namespace
}  // namespace gw
