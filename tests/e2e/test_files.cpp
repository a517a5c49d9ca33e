// The file side of programming: a file changed on disk, a file too large for
// the board, and a file built for another board.
#include "loader_test.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <chrono>
#include <ctime>
#include <future>
#include <thread>

namespace e2e {
namespace {

int written_blocks(const vboard::BoardState& st)
{
    return static_cast<int>(std::count_if(st.block_writes.begin(), st.block_writes.end(), [](int n) { return n > 0; }));
}

// Rewrites a file and gives it a modification time `seconds` from now, so
// the change shows whatever the file system's time resolution.
void rewrite(const std::string& path, const std::string& text, int seconds)
{
    ASSERT_TRUE(write_file(path, text));
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// No command names the file again: the poll alone notices each change.
TEST_F(LoaderTest, FileChangedOnDiskIsReloadedByThePoll)
{
    Image image;
    image.fill(0, 64, 1);
    use_image("sketch.hex", image);
    EXPECT_EQ(status().number("readable"), 1);
    const std::string path = loader.work_dir + "sketch.hex";
    rewrite(path, ":10000000GARBAGE\n", 5);
    expect_status([](const Status& s) { return s.number("readable") == 0; }, 3000, "the broken file was not noticed");
    rewrite(path, hex_text(image), 10);
    expect_status([](const Status& s) { return s.number("readable") == 1; }, 3000, "the repaired file was not noticed");
    // A file that disappears is a change too.
    ASSERT_EQ(unlink(path.c_str()), 0);
    Status s = expect_status([](const Status& st) { return st.number("readable") == 0; }, 3000,
                             "the removed file was not noticed");
    EXPECT_EQ(s.text("file"), "sketch.hex");
}

// Alpha holds 0x3E00 bytes; the image has a block beyond that.
class TooLargeTest : public LoaderTest {
protected:
    void SetUp() override
    {
        LoaderTest::SetUp();
        if (HasFatalFailure()) return;
        image.fill(0, 40, 9);
        image.put(0, {0xFF, 0xCF});  // rjmp to itself for the simulated run
        image.fill(0x1000, 128, 3);
        image.fill(0x3F00, 16, 5);
        use_image("big.hex", image);
        id = add_board("alpha,avr_cycles=200000");
        ASSERT_GT(id, 0);
        expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
        ASSERT_EQ(client.command("auto:on"), "Ok");
    }
    Image image;
    int id = -1;
};

TEST_F(TooLargeTest, CancelWritesNothing)
{
    std::string text = answer_box("File Too Large", "Escape");
    EXPECT_EQ(text.rfind("The file contains data beyond the maximum usable\n", 0), 0u) << text;
    Status s = status();
    EXPECT_EQ(s.number("state"), 0);
    EXPECT_EQ(s.number("online"), 1);
    EXPECT_EQ(s.number("auto"), 1) << "cancelling leaves automatic mode as it was";
    EXPECT_EQ(vboard::board_state(id).accepted_reports, 0);
}

// A "status" sent on the connection whose "auto:on" is still waiting for the
// box is answered once the box has gone: after the operation the box let
// begin (still writing, or already at its reboot: the three blocks may go in
// one turn of the window's loop), not inside the box's event loop, where the
// state is still 0, and not lost.
TEST_F(TooLargeTest, StatusBehindItsCommandsBoxIsAnsweredAfterTheBox)
{
    ASSERT_NE(wait_window(display, "File Too Large", 10000), 0u);
    std::future<bool> answered = std::async(std::launch::async, [this] {
        Status s;
        return client.status(&s, 20000) && (s.number("state") == 1 || s.number("state") == 2);
    });
    // Time for the line to reach the Loader before the box goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    answer_box("File Too Large", "Return");
    EXPECT_TRUE(answered.get()) << "no status block, or not one of the operation the box let begin";
    expect_programmed_and_rebooted(id);
}

TEST_F(TooLargeTest, ContinueWritesWhatFits)
{
    answer_box("File Too Large", "Return");
    expect_programmed_and_rebooted(id);
    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, 128), "");
    EXPECT_EQ(written_blocks(st), 2);
    EXPECT_TRUE(std::none_of(st.events.begin(), st.events.end(), [](const std::string& e) {
        return e.compare(0, 7, "refused") == 0;
    })) << "a block beyond the board was sent";
}

TEST_F(LoaderTest, FileForAnotherBoardIsRefusedNamingBoth)
{
    const std::string base = std::string(ZINTRA_FIXTURE_DIR) + "/avr_atmega32u4";
    ASSERT_TRUE(copy_file(base + ".hex", loader.work_dir + "sketch.hex"));
    ASSERT_TRUE(copy_file(base + ".elf", loader.work_dir + "sketch.elf"));
    ASSERT_EQ(loader.use_file(client, "sketch.hex"), "Ok");
    int id = add_board("lima");
    ASSERT_GT(id, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    ASSERT_EQ(client.command("auto:on"), "Ok");
    const std::string text = answer_box("File Compatibility Error", "Escape");
    EXPECT_NE(text.find("Error: \"sketch.hex\" is not compiled for this board."), std::string::npos) << text;
    EXPECT_NE(text.find("Compiled for:  \"Zintra Bravo (ATMEGA32U4)\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("This board is:  \"Zintra Lima (MK20DX256)\"\n"), std::string::npos) << text;
    Status s = status();
    EXPECT_EQ(s.number("auto"), 0);
    EXPECT_EQ(s.number("state"), 0);
    EXPECT_EQ(vboard::board_state(id).accepted_reports, 0);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A file named while a board is being written does not change what that
// board gets; it is what the next board gets.
// A build tool still writing the file: it has no end record yet and was
// modified a moment ago.  A board waiting in automatic mode gets nothing (and
// no box) until the file has settled, then the whole file.
TEST_F(LoaderTest, AFileStillBeingWrittenIsUsedOnceItHasSettled)
{
    const ModelRow lima = {"lima", 0x40000, 1024, false};
    Image first;
    first.fill(0, 64, 1);
    use_image("first.hex", first);
    ASSERT_EQ(client.command("auto:on"), "Ok");

    Image image;
    image.fill(0, 6 * 1024, 0x5A);
    const std::string text = hex_text(image);
    const size_t end_at = text.rfind(":00000001FF");
    ASSERT_NE(end_at, std::string::npos);
    const std::string path = loader.work_dir + "fresh.hex";
    ASSERT_TRUE(write_file(path, text.substr(0, end_at)));
    // The writer keeps touching it until it is done.
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        while (writing) {
            utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_EQ(loader.use_file(client, "fresh.hex"), "Ok, file unreadable");
    int id = add_board("lima");
    ASSERT_GT(id, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Status s = status();
    EXPECT_EQ(s.number("readable"), 0);
    EXPECT_EQ(s.number("state"), 0);
    EXPECT_EQ(s.text("file"), "fresh.hex");
    EXPECT_EQ(vboard::board_state(id).accepted_reports, 0) << "written while the file was being written";

    writing = false;
    writer.join();
    // A second after the last change the file counts as complete, although
    // it has no end record.
    expect_programmed_and_rebooted(id);
    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, lima.block_size), "");
    EXPECT_TRUE(loader.dialogs().empty()) << loader.dialogs()[0].text;
    EXPECT_EQ(status().number("readable"), 1);
}

TEST_F(LoaderTest, FileNamedDuringAnOperationWaitsForTheNextBoard)
{
    const ModelRow lima = {"lima", 0x40000, 1024, false};
    Image first, second;
    for (uint32_t b = 0; b < 24; b++) {
        first.fill(b * 1024, 1024, static_cast<uint8_t>(b));
        second.fill(b * 1024, 1024, static_cast<uint8_t>(0x80 + b));
    }
    ASSERT_TRUE(write_file(loader.work_dir + "second.hex", hex_text(second)));
    use_image("first.hex", first);
    // Every accepted write takes 40 ms: about a second for the whole image.
    int id = add_board("lima,slow_ms=40");
    ASSERT_GT(id, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    ASSERT_EQ(client.command("auto:on"), "Ok");
    ASSERT_TRUE(vboard::wait_for(
        id, [](const vboard::BoardState& st) { return st.accepted_reports >= 3; }, 10000));
    ASSERT_EQ(loader.use_file(client, "second.hex"), "Ok");
    Status s = status();
    EXPECT_NE(s.number("state"), 0) << "the operation should still be running";
    EXPECT_EQ(s.text("file"), "second.hex");
    expect_programmed_and_rebooted(id);
    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(compare_flash(first, st.flash, st.block_writes, lima.block_size), "")
        << "the image changed under the running operation";
    vboard::board_unplug(id);

    // Past the one-second safety window after that reboot, the next board
    // gets the second file.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    int next = add_board("lima");
    ASSERT_GT(next, 0);
    expect_programmed_and_rebooted(next);
    st = vboard::board_state(next);
    EXPECT_EQ(compare_flash(second, st.flash, st.block_writes, lima.block_size), "");
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A board that arrives in automatic mode while the file cannot be read gets
// the "File Error" box from the poll itself.  The poll must go on while that
// box is up: a board pulled out meanwhile is seen to go, and a start asked
// for meanwhile does not begin on the board that has gone.
TEST_F(LoaderTest, BoardLeavingWhileThePollsOwnBoxIsUpIsSeenToGo)
{
    Image image;
    image.fill(0, 64, 7);
    use_image("sketch.hex", image);
    ASSERT_EQ(client.command("auto:on"), "Ok");
    const std::string path = loader.work_dir + "sketch.hex";
    rewrite(path, ":10000000GARBAGE\n", 5);
    expect_status([](const Status& s) { return s.number("readable") == 0; }, 3000, "the broken file was not noticed");
    int id = add_board("lima");
    ASSERT_GT(id, 0);
    unsigned long box = wait_window(display, "File Error", 10000);
    ASSERT_NE(box, 0u) << "no \"File Error\" box";

    ASSERT_TRUE(vboard::board_unplug(id));
    Status s = expect_status([](const Status& st) { return st.number("online") == 0; }, 3000,
                             "the board pulled out while the box was up still counts as online");
    EXPECT_EQ(s.number("offline_count"), 1);
    // The file is good again and automatic mode is switched off and on:
    // there is no board to start on.
    rewrite(path, hex_text(image), 10);
    ASSERT_EQ(loader.use_file(client, "sketch.hex"), "Ok");
    ASSERT_EQ(client.command("auto:off"), "Ok");
    ASSERT_EQ(client.command("auto:on"), "Ok");
    s = status();
    EXPECT_EQ(s.number("state"), 0);
    EXPECT_EQ(s.number("auto"), 1) << "no operation began, so none failed";

    EXPECT_TRUE(press_key(display, box, "Return"));
    EXPECT_TRUE(wait_window_gone(display, "File Error", 5000));
    s = status();
    EXPECT_EQ(s.number("online"), 0);
    EXPECT_EQ(s.number("auto"), 1);
    EXPECT_EQ(vboard::board_state(id).reports.size(), 0u) << "something was sent to the board";
}

// Build folders hold more than build output: whatever is named like the ELF
// file beside the HEX file, or like the HEX file itself, must not stop the
// Loader's window and server.
TEST_F(LoaderTest, FifoNamedLikeTheElfFileIsPassedOverAndTheBoardProgrammed)
{
    const ModelRow& bravo = model_rows()[2];
    Image image = sparse_image(bravo, 0x31);
    use_image("sketch.hex", image);
    ASSERT_EQ(mkfifo((loader.work_dir + "sketch.elf").c_str(), 0600), 0);
    int id = add_board(bravo.name);
    ASSERT_GT(id, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    ASSERT_EQ(client.command("auto:on"), "Ok");
    expect_programmed_and_rebooted(id);
    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, bravo.block_size), "");

    // The HEX file's own name on a FIFO: answered at once, and unreadable.
    const std::string fifo = loader.work_dir + "pipe.hex";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(client.command("dir:" + loader.work_dir), "Ok");
    EXPECT_EQ(client.command("file:pipe.hex"), "Ok, file unreadable");
    Status s = status();
    EXPECT_EQ(s.number("readable"), 0);
    EXPECT_EQ(s.text("file"), "pipe.hex");
    // And the next file named is read as usual.
    ASSERT_EQ(loader.use_file(client, "sketch.hex"), "Ok");
    EXPECT_EQ(status().number("readable"), 1);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The limit itself: a byte at exactly the Alpha's code size (0x3E00) is
// beyond the board and asks; the byte just before it (0x3DFF) fits, asks
// nothing and is written.
TEST_F(LoaderTest, OnlyTheByteAtTheCodeSizeIsBeyondTheBoard)
{
    const ModelRow alpha = {"alpha", 0x3E00, 128, true};
    Image beyond, inside;
    for (Image* image : {&beyond, &inside}) {
        image->fill(0, 40, 0x21);
        image->put(0, {0xFF, 0xCF});  // rjmp to itself for the simulated run
    }
    beyond.put(0x3E00, {0x42});
    inside.put(0x3DFF, {0x42});
    use_image("beyond.hex", beyond);
    int id = add_board("alpha,avr_cycles=200000");
    ASSERT_GT(id, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    ASSERT_EQ(client.command("auto:on"), "Ok");
    answer_box("File Too Large", "Escape");
    EXPECT_EQ(vboard::board_state(id).accepted_reports, 0);

    use_image("inside.hex", inside);
    ASSERT_EQ(client.command("auto:off"), "Ok");
    ASSERT_EQ(client.command("auto:on"), "Ok");
    expect_programmed_and_rebooted(id);
    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(compare_flash(inside, st.flash, st.block_writes, alpha.block_size), "");
    EXPECT_EQ(st.block_writes.at(0x3D80 / 128), 1) << "the last block of the board";
    EXPECT_EQ(loader.dialogs().size(), 1u) << "a file that fits was asked about";
}

}  // namespace
}  // namespace e2e
