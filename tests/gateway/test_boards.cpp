// Which board the gateway serves, and how it follows boards that come and go.
#include "gateway_fixture.h"

#include <dirent.h>
#include <unistd.h>

namespace gw {
namespace {

bool opened_times(int board, int times)
{
    return vboard::wait_for(
        board, [times](const vboard::BoardState& s) { return s.opens >= times; }, SOCKET_WAIT_MS);
}

TEST_F(GatewayTest, UnplugAndReplugResumeWithoutReconnecting)
{
    int board = add_board(SERIAL_BOARD);
    start_gateway();
    int fd = client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vboard::hid_input(board, bytes_of("one")));
    EXPECT_EQ(read_exact(fd, 3), "one");

    ASSERT_TRUE(vboard::board_unplug(board));
    ASSERT_TRUE(gateway.wait_idle());
    ASSERT_TRUE(send_all(fd, "lost"));  // no board: dropped, not kept for later
    ASSERT_TRUE(vboard::board_plug(board));
    ASSERT_TRUE(opened_times(board, 2));
    ASSERT_TRUE(vboard::hid_input(board, bytes_of("two")));
    EXPECT_EQ(read_exact(fd, 3), "two");
    ASSERT_TRUE(send_all(fd, "back"));
    ASSERT_TRUE(wait_board_output(board, 4));
    EXPECT_EQ(board_serial_output(board), "back");
    EXPECT_TRUE(gateway.running());
}

TEST_F(GatewayTest, OnlySerialEmulationInterfacesAreTaken)
{
    // Listed before the board, each differs from it in one property.
    const char* others[] = {
        "hid,vid=0x16C0,pid=0x0483,page=0xFFC9",  // a board with a real serial port
        "hid,vid=0x16C0,pid=0x0487,page=0xFFC9",
        "hid,vid=0x16C0,pid=0x0486,page=0xFF00",  // the right ids, another usage page
        "hid,vid=0x16C1,pid=0x0486,page=0xFFC9", "keyboard",
    };
    std::vector<int> other_ids;
    for (const char* other : others) other_ids.push_back(add_board(other));
    int board = add_board(SERIAL_BOARD);
    start_gateway();
    int fd = client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vboard::hid_input(board, bytes_of("mine")));
    EXPECT_EQ(read_exact(fd, 4), "mine");
    ASSERT_TRUE(send_all(fd, "ok"));
    ASSERT_TRUE(wait_board_output(board, 2));
    for (size_t i = 0; i < other_ids.size(); ++i)
        EXPECT_TRUE(vboard::board_state(other_ids[i]).hid_output.empty()) << others[i];
}

TEST_F(GatewayTest, AnUnrelatedDeviceChangeLeavesTheOpenBoardAlone)
{
    int board = add_board(SERIAL_BOARD);
    start_gateway();
    int fd = client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(opened_times(board, 1));
    ASSERT_TRUE(gateway.wait_idle());
    int keyboard = add_board("keyboard");
    // The right ids on another usage page: a scan that looked again would open it.
    int lookalike = add_board("hid,vid=0x16C0,pid=0x0486,page=0xFF00");
    ASSERT_TRUE(vboard::board_remove(keyboard));
    ASSERT_TRUE(gateway.wait_idle());
    ASSERT_TRUE(vboard::hid_input(board, bytes_of("still")));
    EXPECT_EQ(read_exact(fd, 5), "still");
    ASSERT_TRUE(send_all(fd, "here"));
    ASSERT_TRUE(wait_board_output(board, 4));
    EXPECT_EQ(vboard::board_state(board).opens, 1);
    EXPECT_EQ(vboard::board_state(lookalike).opens, 0);
}

TEST_F(GatewayTest, WithTwoBoardsTheFirstIsServedUntilItLeaves)
{
    int first = add_board(SERIAL_BOARD);
    int second = add_board("mike,start=running,run=hid,run_pid=0x0488");
    start_gateway();
    int fd = client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vboard::hid_input(first, bytes_of("first")));
    EXPECT_EQ(read_exact(fd, 5), "first");
    ASSERT_TRUE(send_all(fd, "to1"));
    ASSERT_TRUE(wait_board_output(first, 3));
    EXPECT_EQ(vboard::board_state(second).opens, 0);

    ASSERT_TRUE(vboard::board_unplug(first));
    ASSERT_TRUE(opened_times(second, 1));
    ASSERT_TRUE(vboard::hid_input(second, bytes_of("second")));
    EXPECT_EQ(read_exact(fd, 6), "second");
    ASSERT_TRUE(send_all(fd, "to2"));
    ASSERT_TRUE(wait_board_output(second, 3));
    EXPECT_EQ(board_serial_output(second), "to2");

    // The first one back does not take over while the second stays.
    ASSERT_TRUE(vboard::board_plug(first));
    ASSERT_TRUE(gateway.wait_idle());
    ASSERT_TRUE(send_all(fd, "x"));
    ASSERT_TRUE(wait_board_output(second, 4));
    EXPECT_EQ(board_serial_output(first), "to1");
}

std::string location_of(int board)
{
    std::string syspath = vboard::board_state(board).syspath;
    return syspath.substr(syspath.rfind('/') + 1);
}

TEST_F(GatewayTest, TheBoardOptionServesOnlyTheBoardAtThatLocation)
{
    int first = add_board(SERIAL_BOARD);
    int second = add_board("mike,start=running,run=hid,run_pid=0x0488");
    std::string wanted = location_of(second);
    ASSERT_FALSE(wanted.empty());
    GatewayOptions options;
    options.arguments = {"--board", wanted};
    start_gateway(options);
    int fd = client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vboard::hid_input(second, bytes_of("two")));
    EXPECT_EQ(read_exact(fd, 3), "two");
    ASSERT_TRUE(send_all(fd, "to2"));
    ASSERT_TRUE(wait_board_output(second, 3));
    EXPECT_EQ(vboard::board_state(first).opens, 0);

    // Gone, it is waited for; the other board is not taken meanwhile.
    ASSERT_TRUE(vboard::board_unplug(second));
    ASSERT_TRUE(gateway.wait_idle());
    ASSERT_TRUE(vboard::board_plug(second));
    ASSERT_TRUE(opened_times(second, 2));
    ASSERT_TRUE(vboard::hid_input(second, bytes_of("back")));
    EXPECT_EQ(read_exact(fd, 4), "back");
    EXPECT_EQ(vboard::board_state(first).opens, 0);
}

TEST_F(GatewayTest, ASecondGatewayTakesTheNextBoard)
{
    int first = add_board(SERIAL_BOARD);
    int second = add_board("mike,start=running,run=hid,run_pid=0x0488");
    start_gateway();
    int one = client();
    ASSERT_GE(one, 0);
    ASSERT_TRUE(opened_times(first, 1));
    Gateway next;
    GatewayOptions verbose;
    verbose.arguments = {"-v"};
    ASSERT_TRUE(next.start(verbose));
    ASSERT_EQ(next.wait_listening(), PORTS[1]);
    int two = connect_client(next.port);
    ASSERT_GE(two, 0);
    fds.push_back(two);
    ASSERT_TRUE(opened_times(second, 1));
    ASSERT_TRUE(vboard::hid_input(first, bytes_of("111")));
    ASSERT_TRUE(vboard::hid_input(second, bytes_of("222")));
    EXPECT_EQ(read_exact(one, 3), "111");
    EXPECT_EQ(read_exact(two, 3), "222");
    ASSERT_TRUE(send_all(one, "a"));
    ASSERT_TRUE(send_all(two, "b"));
    ASSERT_TRUE(wait_board_output(first, 1));
    ASSERT_TRUE(wait_board_output(second, 1));
    EXPECT_EQ(board_serial_output(first), "a");
    EXPECT_EQ(board_serial_output(second), "b");
    std::string log = next.error_output();
    EXPECT_NE(log.find("the board at " + location_of(first) + " (/dev/"), std::string::npos) << log;
    EXPECT_NE(log.find("served by another gateway"), std::string::npos) << log;

    // Once the first gateway has gone, its board is free for a third.
    gateway.stop();
    Gateway third;
    ASSERT_TRUE(third.start());
    ASSERT_NE(third.wait_listening(), 0);
    int three = connect_client(third.port);
    ASSERT_GE(three, 0);
    fds.push_back(three);
    ASSERT_TRUE(opened_times(first, 2));
    ASSERT_TRUE(vboard::hid_input(first, bytes_of("333")));
    EXPECT_EQ(read_exact(three, 3), "333");
    next.stop();
    third.stop();
}

// umockdev hands uevents to the sockets named event* in the testbed's root;
// with the gateway's moved aside while a board arrives, that arrival's event
// reaches nobody, as when a monitor's queue overflows.  The gateway must
// still find the board, at its next look at the devices present (every 10 s,
// every second without udevd).
TEST_F(GatewayTest, ABoardWhoseArrivalWasNeverHeardIsStillFound)
{
    start_gateway();
    int fd = client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(gateway.wait_idle());
    std::string root = vboard::rig_root();
    std::vector<std::string> sockets;
    if (DIR* dir = opendir(root.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name).compare(0, 5, "event") == 0) sockets.push_back(entry->d_name);
        closedir(dir);
    }
    ASSERT_EQ(sockets.size(), 1u) << "the gateway's udev monitor";
    std::string socket = root + "/" + sockets[0], aside = root + "/aside";
    ASSERT_EQ(rename(socket.c_str(), aside.c_str()), 0);
    int board = add_board(SERIAL_BOARD);
    ASSERT_EQ(rename(aside.c_str(), socket.c_str()), 0);
    // A check that is due, not a race: a generous bound.
    ASSERT_TRUE(vboard::wait_for(
        board, [](const vboard::BoardState& s) { return s.opens > 0; }, 15000));
    ASSERT_TRUE(vboard::hid_input(board, bytes_of("found")));
    EXPECT_EQ(read_exact(fd, 5), "found");
}

// The rig answers the calls on one descriptor in turn, so while a write is
// stuck in the board the gateway's next read of it would wait too; these
// tests make no input reports while a write hangs.
TEST_F(GatewayTest, ABoardThatStopsTakingReportsCostsOnlyTheRestOfTheChunk)
{
    int board = add_board(SERIAL_BOARD);
    start_gateway();
    int writer = client();
    ASSERT_GE(writer, 0);
    // Each report now takes the board 20 s, far beyond the gateway's bound
    // and the waits below.
    ASSERT_TRUE(vboard::board_set(board, "slow_ms=20000"));
    ASSERT_TRUE(send_all(writer, std::string(70, 'w')));
    ASSERT_TRUE(wait_board_output(board, 32));  // the first report is in the board's hands
    // The loop goes on while the board holds that report ...
    EXPECT_GE(client(), 0);
    // ... and a chunk behind the stuck report is dropped as well.
    ASSERT_TRUE(send_all(writer, "behind"));
    EXPECT_GE(client(), 0);
    ASSERT_TRUE(gateway.wait_idle());
    EXPECT_EQ(vboard::board_state(board).hid_output.size(), 1u) << "reports went on after one was stuck";
}

TEST_F(GatewayTest, ABoardLeavingWithAWritePendingComesBackWell)
{
    int board = add_board(SERIAL_BOARD);
    start_gateway();
    int fd = client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vboard::board_set(board, "slow_ms=1000"));
    ASSERT_TRUE(send_all(fd, std::string(40, 'p')));
    ASSERT_TRUE(wait_board_output(board, 32));
    ASSERT_TRUE(vboard::board_unplug(board));
    ASSERT_TRUE(vboard::board_set(board, "slow_ms=0"));
    ASSERT_TRUE(vboard::board_plug(board));
    ASSERT_TRUE(opened_times(board, 2));
    ASSERT_TRUE(vboard::hid_input(board, bytes_of("fine")));
    EXPECT_EQ(read_exact(fd, 4), "fine");
    ASSERT_TRUE(send_all(fd, "again"));
    ASSERT_TRUE(wait_board_output(board, 32 + 5));
    EXPECT_EQ(board_serial_output(board), std::string(32, 'p') + "again");
}

}  // namespace
}  // namespace gw
