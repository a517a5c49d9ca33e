// Data through the gateway: framing of output reports, zero bytes, every
// client served, slow and departing clients.
#include "gateway_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

namespace gw {
namespace {

std::string payload_of(const std::vector<uint8_t>& report)
{
    return std::string(report.begin() + 1, report.end());
}

TEST_F(GatewayTest, ClientBytesBecomeReportsOf32PaddedWithZeros)
{
    int board = add_board(SERIAL_BOARD);
    start_gateway();
    int fd = client();
    ASSERT_GE(fd, 0);
    std::string chunk;
    for (int i = 0; i < 70; ++i) chunk += static_cast<char>('A' + i % 26);
    ASSERT_TRUE(send_all(fd, chunk));
    ASSERT_TRUE(wait_board_output(board, 70));
    std::vector<std::vector<uint8_t>> reports = vboard::board_state(board).hid_output;
    ASSERT_EQ(reports.size(), 3u);
    for (const std::vector<uint8_t>& report : reports) {
        ASSERT_EQ(report.size(), 33u);
        EXPECT_EQ(report[0], 0);
    }
    EXPECT_EQ(payload_of(reports[0]), chunk.substr(0, 32));
    EXPECT_EQ(payload_of(reports[1]), chunk.substr(32, 32));
    EXPECT_EQ(payload_of(reports[2]), chunk.substr(64, 6) + std::string(26, '\0'));
}

TEST_F(GatewayTest, ZeroBytesNeverPassEitherWay)
{
    int board = add_board(SERIAL_BOARD);
    start_gateway();
    int fd = client();
    ASSERT_GE(fd, 0);

    // To the board: a chunk of zeros makes no report, zeros inside a chunk
    // are left out, and each chunk begins a report of its own.
    ASSERT_TRUE(send_all(fd, std::string(40, '\0')));
    ASSERT_TRUE(send_all(fd, std::string("a\0\0b\0", 5)));
    ASSERT_TRUE(wait_board_output(board, 2));
    ASSERT_TRUE(send_all(fd, "c"));
    ASSERT_TRUE(wait_board_output(board, 3));
    std::vector<std::vector<uint8_t>> reports = vboard::board_state(board).hid_output;
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(payload_of(reports[0]), "ab" + std::string(30, '\0'));
    EXPECT_EQ(payload_of(reports[1]), "c" + std::string(31, '\0'));

    // From the board: three letters in a zero-padded report are three bytes;
    // a report of zeros is nothing at all.  The next letter shows that
    // nothing else came between.
    ASSERT_TRUE(vboard::hid_input(board, bytes_of("xyz")));
    ASSERT_TRUE(vboard::hid_input(board, std::vector<uint8_t>(64, 0)));
    ASSERT_TRUE(vboard::hid_input(board, {'p', 0, 0, 'q'}));
    EXPECT_EQ(read_exact(fd, 5), "xyzpq");
}

TEST_F(GatewayTest, EveryClientGetsEveryByteAndReachesTheBoard)
{
    int board = add_board(SERIAL_BOARD);
    start_gateway();
    int first = client();
    int second = client();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(vboard::hid_input(board, bytes_of("hello")));
    EXPECT_EQ(read_exact(first, 5), "hello");
    EXPECT_EQ(read_exact(second, 5), "hello");
    ASSERT_TRUE(send_all(first, "1"));
    ASSERT_TRUE(wait_board_output(board, 1));
    ASSERT_TRUE(send_all(second, "2"));
    ASSERT_TRUE(wait_board_output(board, 2));
    EXPECT_EQ(board_serial_output(board), "12");
}

TEST_F(GatewayTest, ADisconnectLeavesTheOthersAlone)
{
    int board = add_board(SERIAL_BOARD);
    start_gateway();
    int oldest = client();
    int leaving = client();
    int newest = client();
    ASSERT_GE(newest, 0);
    close(leaving);
    fds.erase(std::find(fds.begin(), fds.end(), leaving));
    ASSERT_TRUE(vboard::hid_input(board, bytes_of("after")));
    EXPECT_EQ(read_exact(oldest, 5), "after");
    EXPECT_EQ(read_exact(newest, 5), "after");
    ASSERT_TRUE(send_all(oldest, "o"));
    ASSERT_TRUE(wait_board_output(board, 1));
    ASSERT_TRUE(send_all(newest, "n"));
    ASSERT_TRUE(wait_board_output(board, 2));
    EXPECT_EQ(board_serial_output(board), "on");
    EXPECT_GE(client(), 0);  // and new ones are still welcome
}

TEST_F(GatewayTest, ConnectionsArrivingTogetherEachGetTheGreeting)
{
    add_board(SERIAL_BOARD);
    start_gateway();
    std::vector<int> waiting;
    for (int i = 0; i < 40; ++i) {
        int fd = connect_loopback(gateway.port);
        ASSERT_GE(fd, 0);
        waiting.push_back(fd);
        fds.push_back(fd);
    }
    for (int fd : waiting) EXPECT_EQ(read_exact(fd, GREETING.size()), GREETING);
}

TEST_F(GatewayTest, ClientDataWithNoBoardIsDroppedNotKept)
{
    start_gateway();
    int fd = client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "lost"));
    ASSERT_TRUE(gateway.wait_idle());  // it has read the chunk
    int board = add_board(SERIAL_BOARD);
    ASSERT_TRUE(vboard::wait_for(
        board, [](const vboard::BoardState& s) { return s.opens > 0; }, SOCKET_WAIT_MS));
    ASSERT_TRUE(vboard::hid_input(board, bytes_of("hi")));
    EXPECT_EQ(read_exact(fd, 2), "hi");
    ASSERT_TRUE(send_all(fd, "kept"));
    ASSERT_TRUE(wait_board_output(board, 4));
    EXPECT_EQ(board_serial_output(board), "kept");
}

TEST_F(GatewayTest, AClientThatFloodsTheBoardDoesNotHoldBackTheBoardsData)
{
    int board = add_board(SERIAL_BOARD);
    start_gateway();
    int flooder = client();
    int reader = client();
    ASSERT_GE(reader, 0);
    const size_t reports = 2048;
    ASSERT_TRUE(send_all(flooder, std::string(32 * reports, 'f')));
    ASSERT_TRUE(wait_board_output(board, 32));  // the flood has begun
    ASSERT_TRUE(vboard::hid_input(board, bytes_of("ping")));
    EXPECT_EQ(read_exact(reader, 4), "ping");
    // The board's data went out between two chunks of the flood, not after it.
    EXPECT_LT(vboard::board_state(board).hid_output.size(), reports);
    EXPECT_EQ(read_exact(flooder, 4), "ping");
}

// Sends `total` bytes from the board, 16 reports of 64 bytes at a time
// (the board's queue is short), each batch read by `reader` before the
// next; returns how long that took, or -1 when a byte was lost or out of
// order.
double deliver(int board, int reader, size_t total)
{
    const size_t batch = 64 * 16;
    auto begin = std::chrono::steady_clock::now();
    for (size_t done = 0; done < total; done += batch) {
        std::string part;
        for (size_t i = 0; i < batch; ++i) part += static_cast<char>('a' + (done + i) % 26);
        if (!vboard::hid_input(board, bytes_of(part))) return -1;
        if (read_exact(reader, batch) != part) return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// In a network namespace of our own (nothing but the loopback interface),
// caps the send buffers that the kernel grows for each connection (4 MB by
// default), so that a client that never reads fills its share in a short
// test.  False elsewhere: the machine's setting is left alone.
bool cap_send_buffers_in_own_namespace()
{
    std::ifstream devices("/proc/self/net/dev");
    std::string line;
    int interfaces = 0;
    bool only_loopback = true;
    for (int n = 0; std::getline(devices, line); ++n) {
        if (n < 2) continue;  // two header lines
        ++interfaces;
        if (line.find("lo:") == std::string::npos) only_loopback = false;
    }
    if (interfaces != 1 || !only_loopback) return false;
    std::ofstream setting("/proc/sys/net/ipv4/tcp_wmem");
    setting << "4096 16384 65536";
    setting.close();
    return setting.good();
}

TEST_F(GatewayTest, AClientThatNeverReadsLosesDataButDelaysNobody)
{
    bool capped = cap_send_buffers_in_own_namespace();
    int board = add_board(SERIAL_BOARD);
    start_gateway();
    int reader = client();
    ASSERT_GE(reader, 0);
    const size_t total = 256 * 1024;
    double alone = deliver(board, reader, total);
    ASSERT_GE(alone, 0) << "the reading client alone did not get every byte in order";

    // A client that keeps its receive buffer small and never reads.
    int stuck = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(stuck, 0);
    fds.push_back(stuck);
    int small = 4096;  // before connecting, so that the window stays small
    setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(gateway.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(stuck, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_GE(client(), 0);  // the stuck one has been accepted by now
    double beside = deliver(board, reader, total);
    EXPECT_GE(beside, 0) << "the reading client lost bytes beside one that never reads";
    std::string kept = read_exact(stuck, GREETING.size() + total, 300);
    std::printf(
        "[ figures ] %zu bytes to a reading client: %.3f s alone, %.3f s beside one that never reads "
        "(which kept %zu)\n",
        total, alone, beside, kept.size());

    // The stuck client got at most what its buffers held.
    EXPECT_EQ(kept.substr(0, GREETING.size()), GREETING);
    if (!capped)
        GTEST_SKIP() << "send buffers are the machine's (no network namespace of our own): a stuck client's "
                        "share may hold all the data";
    EXPECT_LT(kept.size(), GREETING.size() + total) << "the stuck client lost nothing: its buffers never filled";
}

}  // namespace
}  // namespace gw
