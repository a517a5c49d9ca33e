// Every source gets its turn: equal reports are each written, a flooding
// client or board starves nobody, a board that holds a report holds up no
// one, a client that only stopped sending still gets the board's data, and
// a gateway out of descriptors sleeps instead of spinning.
#include "gateway_fixture.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace gw {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> payloads(int board)
{
    std::vector<std::string> texts;
    for (const std::vector<uint8_t>& report : vboard::board_state(board).hid_output) {
        std::string text;
        for (size_t i = 1; i < report.size() && report[i] != 0; ++i) text += static_cast<char>(report[i]);
        texts.push_back(text);
    }
    return texts;
}

// A board that takes each report in 400 ms, longer than the gateway waits
// for one: every report counts as not taken in time, yet reaches the board.
// Each piece is sent once the one before has surely gone through, so that
// it finds the board free; equal pieces are new data all the same.
TEST_F(GatewayTest, EqualReportsToASlowBoardAreEachWritten)
{
    int board = add_board(SERIAL_BOARD);
    start_gateway();
    int fd = client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vboard::board_set(board, "slow_ms=400"));
    const std::vector<std::string> pieces = {"a", "a", "a", "status\n", "status\n"};
    size_t expected = 0;
    for (const std::string& piece : pieces) {
        ASSERT_TRUE(send_all(fd, piece));
        expected += piece.size();
        ASSERT_TRUE(wait_board_output(board, expected)) << "after " << expected << " bytes";
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    EXPECT_EQ(payloads(board), pieces);
}

// An older client's line while a newer one sends without pause: the line
// goes out between two chunks of the flood, not after it.
TEST_F(GatewayTest, AClientSendingWithoutPauseDoesNotHoldBackAnotherClientsLine)
{
    int board = add_board(SERIAL_BOARD);
    start_gateway();
    int older = client();
    int flooder = client();
    ASSERT_GE(flooder, 0);
    const size_t reports = 8192;
    std::thread flood([flooder, reports] { send_all(flooder, std::string(32 * reports, 'f')); });
    bool begun = wait_board_output(board, 64);
    ASSERT_TRUE(send_all(older, "line\n"));
    bool arrived = vboard::wait_for(
        board,
        [](const vboard::BoardState& s) {
            for (const std::vector<uint8_t>& report : s.hid_output)
                if (report[1] == 'l') return true;
            return false;
        },
        SOCKET_WAIT_MS * 3);
    shutdown(flooder, SHUT_RDWR);  // ends the flood's send, whatever it has sent by now
    flood.join();
    ASSERT_TRUE(begun);
    ASSERT_TRUE(arrived) << "the line never reached the board";
    std::vector<std::string> texts = payloads(board);
    size_t line = std::find(texts.begin(), texts.end(), "line\n") - texts.begin();
    ASSERT_LT(line, texts.size());
    EXPECT_LT(line, reports) << "the line waited for the whole flood";
}

// Feeds the board's input without pause until told to stop.
class BoardFlood {
public:
    explicit BoardFlood(int board)
        : thread_([this, board] {
              std::vector<uint8_t> batch;
              for (int i = 0; i < 16 * 64; ++i) batch.push_back(static_cast<uint8_t>('A' + i % 26));
              while (!stop_) {
                  vboard::hid_input(board, batch);
                  sent_ += batch.size();
              }
          })
    {
    }
    ~BoardFlood()
    {
        stop_ = true;
        thread_.join();
    }
    size_t sent() const { return sent_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<size_t> sent_{0};
    std::thread thread_;
};

TEST_F(GatewayTest, ABoardSendingWithoutPauseStarvesNoClientAndNoNewConnection)
{
    int board = add_board(SERIAL_BOARD);
    start_gateway();
    int reader = client();
    ASSERT_GE(reader, 0);
    BoardFlood flood(board);
    EXPECT_EQ(read_exact(reader, 64).size(), 64u) << "the flood does not reach the client";
    // A new connection is greeted, and a client's byte reaches the board,
    // while the board still sends.
    int newcomer = client();
    EXPECT_GE(newcomer, 0);
    ASSERT_TRUE(send_all(reader, "k"));
    EXPECT_TRUE(wait_board_output(board, 1));
    EXPECT_GT(flood.sent(), 64u * 64) << "the flood paused: nothing was starved";
}

// A chunk of 40 reports to a board that holds the first one for 20 s: the
// rest of the chunk is given up, and a new client does not wait for the
// board at all (40 reports each waited for would take 10 s).
TEST_F(GatewayTest, FortyReportsToABoardThatStoppedTakingThemKeepNewClientsWaitingLittle)
{
    int board = add_board(SERIAL_BOARD);
    start_gateway();
    int writer = client();
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(vboard::board_set(board, "slow_ms=20000"));
    ASSERT_TRUE(send_all(writer, std::string(40 * 32, 'w')));
    ASSERT_TRUE(wait_board_output(board, 32));
    auto begin = Clock::now();
    int fd = connect_client(gateway.port);
    double waited = std::chrono::duration<double>(Clock::now() - begin).count();
    ASSERT_GE(fd, 0) << "no greeting";
    fds.push_back(fd);
    EXPECT_LT(waited, 3.0) << "the new client waited for the board";
    ASSERT_TRUE(gateway.wait_idle());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the time the board had for the report
    EXPECT_EQ(vboard::board_state(board).hid_output.size(), 1u) << "the rest of the chunk went on";
}

TEST_F(GatewayTest, AClientThatStopsSendingStillGetsTheBoardsDataUntilItCloses)
{
    int board = add_board(SERIAL_BOARD);
    GatewayOptions options;
    options.arguments = {"-v"};
    start_gateway(options);
    int half = client();
    int other = client();
    ASSERT_GE(other, 0);
    ASSERT_TRUE(send_all(half, "bye"));
    ASSERT_EQ(shutdown(half, SHUT_WR), 0);
    ASSERT_TRUE(wait_board_output(board, 3));
    ASSERT_TRUE(gateway.wait_idle());
    ASSERT_TRUE(vboard::hid_input(board, bytes_of("still")));
    EXPECT_EQ(read_exact(half, 5), "still");
    EXPECT_EQ(read_exact(other, 5), "still");
    EXPECT_TRUE(gateway.wait_error_output("sends nothing more")) << gateway.error_output();

    // Once it closes it is gone (at the latest when sending to it fails),
    // and the others go on.
    close(half);
    fds.erase(std::find(fds.begin(), fds.end(), half));
    for (const char* text : {"one", "two"}) {
        ASSERT_TRUE(vboard::hid_input(board, bytes_of(text)));
        EXPECT_EQ(read_exact(other, 3), text);
    }
    EXPECT_TRUE(gateway.wait_error_output("has left")) << gateway.error_output();
    ASSERT_TRUE(send_all(other, "ok"));
    EXPECT_TRUE(wait_board_output(board, 5));

    // A client that closes at once (and sent its last bytes before) is
    // removed at once, with no board data to tell it.
    int quick = connect_client(gateway.port);
    ASSERT_GE(quick, 0);
    ASSERT_TRUE(send_all(quick, "x"));
    close(quick);
    ASSERT_TRUE(wait_board_output(board, 6));
    EXPECT_TRUE(gateway.wait_error_output("has left", 2)) << gateway.error_output();
    EXPECT_FALSE(gateway.wait_error_output("sends nothing more", 2, 200)) << "the closed one was kept";
}

// Scheduled samples of where the process sleeps: the share spent asleep in
// its wait.  A loop that spins is never found there.
double share_asleep(pid_t pid, int samples)
{
    std::string path = "/proc/" + std::to_string(pid) + "/wchan";
    int asleep = 0;
    for (int i = 0; i < samples; ++i) {
        std::ifstream in(path);
        std::string where;
        std::getline(in, where);
        if (where.find("poll") != std::string::npos) ++asleep;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return static_cast<double>(asleep) / samples;
}

// The smallest descriptor limit with which the gateway listens: it then has
// none to spare for a connection.  0 when none up to 64 does.
int tightest_limit(Gateway* gateway)
{
    for (int limit = 4; limit <= 64; ++limit) {
        GatewayOptions options;
        options.open_files_limit = limit;
        options.arguments = {"-v"};
        if (!gateway->start(options)) return 0;
        if (gateway->wait_listening() != 0) return limit;
        gateway->wait_exit();
        gateway->stop();
    }
    return 0;
}

TEST_F(GatewayTest, WithNoDescriptorToSpareAConnectionMakesItWaitNotSpin)
{
    add_board(SERIAL_BOARD);
    int limit = tightest_limit(&gateway);
    ASSERT_GT(limit, 0);
    int fd = connect_loopback(gateway.port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(gateway.wait_idle());
    EXPECT_GT(share_asleep(gateway.pid, 200), 0.9) << "the gateway spins with a connection it cannot take";
    EXPECT_TRUE(gateway.running());
    EXPECT_TRUE(gateway.wait_error_output("no file descriptor is left")) << gateway.error_output();

    // One descriptor fewer: no socket at all, and the message says so.
    Gateway tighter;
    GatewayOptions options;
    options.open_files_limit = limit - 1;
    ASSERT_TRUE(tighter.start(options));
    EXPECT_EQ(tighter.wait_exit(), 1);
    EXPECT_EQ(tighter.error_output(), "unable to create a socket: no file descriptor or memory left\n");
}

}  // namespace
}  // namespace gw
