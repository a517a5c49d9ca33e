// Operations of the core on several boards at once, through a front end
// that records what it was told: each operation keeps to its own board,
// its own pass over the image and its own outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bootloader/board_constants.h"
#include "bootloader/hid_access.h"
#include "firmware/board_models.h"
#include "firmware/elf.h"
#include "firmware/firmware_image.h"
#include "operation/operation.h"
#include "scripted_boards.h"

namespace {

constexpr uint16_t ALPHA = 0x19, BRAVO = 0x1B, LIMA = 0x1E, MIKE = 0x20;

class Recorder : public OperationFrontEnd {
public:
    explicit Recorder(bool reboot = true) : reboot_(reboot) {}
    void refuse_file_for_another_board(int elf_size, int board_size) override
    {
        record("refused " + std::to_string(elf_size) + " " + std::to_string(board_size));
    }
    bool accept_file_too_large() override
    {
        record("asked too large");
        return accept_too_large;
    }
    void began() override { record("began"); }
    void progress_show() override { record("show"); }
    void progress_hide() override { record("hide"); }
    void progress_range(int range) override { record("range " + std::to_string(range)); }
    void progress_advance() override { advances++; }
    void progress_text(const char* text) override { record(std::string("text ") + text); }
    void eeprom_written() override { record("eeprom written"); }
    bool reboot_when_written() override { return reboot_; }
    void finished(const Operation& op, OperationOutcome outcome) override
    {
        static const char* const names[] = {"failed", "written", "not rebooted", "rebooted"};
        record(std::string("finished ") + names[static_cast<int>(outcome)]);
        failure = op.failure;
    }

    std::vector<std::string> events;
    int advances = 0;
    bool accept_too_large = false;
    std::string failure;

private:
    void record(const std::string& e) { events.push_back(e); }
    bool reboot_;
};

// One board's operation and what holds it.
struct BoardRun {
    explicit BoardRun(const std::string& location, bool reboot = true) : front(reboot)
    {
        device = open_scripted(location);
    }
    ~BoardRun() { hid_close(device); }
    BootloaderDevice* device = nullptr;
    int writer_length = 0, writer_offset = 0;
    Recorder front;
    Operation op{device, writer_length, writer_offset, &front};
};

// Programs both boards, one step of each in turn, until both have ended.
void program_in_turn(BoardRun& a, BoardRun& b)
{
    operation_begin(a.op, OPERATION_PROGRAM);
    operation_begin(b.op, OPERATION_PROGRAM);
    bool more_a = true, more_b = true;
    while (more_a || more_b) {
        if (more_a) more_a = operation_step(a.op);
        if (more_b) more_b = operation_step(b.op);
    }
}

class OperationCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_boards();
        std::memset(&image, 0, sizeof image);
        std::memset(image.data, 0xFF, sizeof image.data);
    }
    void put(int32_t address, int32_t length, uint8_t seed)
    {
        for (int32_t i = 0; i < length; i++) {
            image.data[address + i] = static_cast<uint8_t>(seed + i * 7);
            image.present[address + i] = 1;
        }
    }
    static std::vector<uint32_t> block_writes(const ScriptedBoard& board)
    {
        std::vector<uint32_t> out;
        for (uint32_t a : board.addresses)
            if (a != REBOOT_ADDRESS && a != UPDATE_TRIGGER_ADDRESS) out.push_back(a);
        return out;
    }
    FirmwareImage image;
};

// Two boards of different block sizes, their operations stepped in turn:
// each gets the blocks of its own geometry, once, in order, and its own
// outcome; neither pass disturbs the other's cursor.
TEST_F(OperationCore, OperationsSteppedInTurnKeepToTheirOwnBoards)
{
    ScriptedBoard* bravo = add_scripted_board("1-1", BRAVO);  // 128-byte blocks
    ScriptedBoard* lima = add_scripted_board("1-2", LIMA);    // 1024-byte blocks
    put(0, 300, 0x10);
    put(0x2000, 10, 0x20);
    BoardRun a("1-1"), b("1-2", false);
    a.op.image = b.op.image = &image;
    program_in_turn(a, b);
    EXPECT_EQ(block_writes(*bravo), (std::vector<uint32_t>{0, 128, 256, 0x2000}));
    EXPECT_EQ(block_writes(*lima), (std::vector<uint32_t>{0, 0x2000}));
    EXPECT_EQ(a.front.advances, 4);
    EXPECT_EQ(b.front.advances, 2);
    EXPECT_EQ(a.front.events.back(), "finished rebooted");
    EXPECT_EQ(a.device, nullptr) << "the rebooted board is closed";
    EXPECT_EQ(a.op.left_from, "1-1");
    EXPECT_EQ(b.front.events.back(), "finished written");
    EXPECT_NE(b.device, nullptr) << "a board left in its bootloader stays open";
    EXPECT_EQ(std::memcmp(lima->writes[1].data(), image.data + 0x2000, 1024), 0);
}

// What the front end hears of a program operation with an EEPROM writer
// image, in order; the board comes back at its own place only.
TEST_F(OperationCore, FrontEndHearsTheDetourAndTheBoardIsFoundWhereItLeft)
{
    ScriptedBoard* other = add_scripted_board("1-1", ALPHA);
    ScriptedBoard* board = add_scripted_board("1-2", ALPHA);
    board->failed_opens_before_return = 3;
    put(0, 16, 0x30);
    BoardRun run("1-2");
    run.op.image = &image;
    run.op.access = BoardAccess::exclusive;
    run.writer_length = 100;  // fits in one 128-byte block
    operation_begin(run.op, OPERATION_PROGRAM);
    while (operation_step(run.op)) {
    }
    EXPECT_EQ(run.front.events,
              (std::vector<std::string>{"began", "range 1", "text Erasing...", "show", "text EEPROM", "eeprom written",
                                        "text Programming", "hide", "finished rebooted"}));
    // Two writer blocks (the second past its end), the reboot into it, then
    // the program and the final reboot.
    EXPECT_EQ(board->addresses, (std::vector<uint32_t>{0, 128, REBOOT_ADDRESS, 0, REBOOT_ADDRESS}));
    EXPECT_EQ(board->exclusive_opens, 1) << "opened again as it was opened";
    EXPECT_EQ(run.op.wait_rounds, 3u);
    EXPECT_EQ(run.writer_length, 0);
    EXPECT_TRUE(other->addresses.empty());
    EXPECT_EQ(other->opens, 0) << "the board waiting elsewhere was not taken up";
}

// A board unplugged mid-write: the failure names the block and its address,
// and says that the board has gone; the other board's operation goes on.
TEST_F(OperationCore, FailureNamesTheBlockAndLeavesOtherOperationsAlone)
{
    ScriptedBoard* failing = add_scripted_board("1-1", MIKE);  // 512-byte blocks
    ScriptedBoard* fine = add_scripted_board("1-2", MIKE);
    failing->version = fine->version = 102;
    failing->fail_write = 2;
    put(0, 4 * 512, 0x40);
    BoardRun a("1-1"), b("1-2");
    a.op.image = b.op.image = &image;
    program_in_turn(a, b);
    EXPECT_EQ(a.front.events.back(), "finished failed");
    EXPECT_EQ(a.front.failure, "image block 2 (address 0x400) was not written; the board has gone");
    EXPECT_EQ(a.op.failed_block, 2);
    EXPECT_EQ(a.device, nullptr);
    EXPECT_EQ(b.front.events.back(), "finished rebooted");
    EXPECT_EQ(block_writes(*fine), (std::vector<uint32_t>{0, 512, 1024, 1536}));
}

// A long pass goes to the board in runs of blocks ahead of their steps, yet
// every step reports its own block, in order: the pass reaches its last
// block, and a board lost at a block of a run is named at that block, with
// no block reported that the board did not take.
TEST_F(OperationCore, BlocksWrittenInRunsAreReportedOneByOne)
{
    constexpr int BLOCKS = 60;
    const struct {
        const char* name;
        int fail_write;  // -1: none
    } cases[] = {{"whole pass", -1}, {"lost in the middle", 29}, {"lost at the last block", BLOCKS - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_boards();
        ScriptedBoard* board = add_scripted_board("1-1", LIMA);
        board->fail_write = c.fail_write;
        put(0, BLOCKS * 1024, 0x21);
        BoardRun run("1-1");
        run.op.image = &image;
        operation_begin(run.op, OPERATION_PROGRAM);
        int most_ahead = 0;
        while (operation_step(run.op)) most_ahead = std::max(most_ahead, operation_blocks_ahead(run.op));
        EXPECT_GT(most_ahead, 0) << "no block went ahead of its step";
        const int written = c.fail_write < 0 ? BLOCKS : c.fail_write;
        EXPECT_EQ(run.front.advances, written);
        std::vector<uint32_t> expected;
        for (int i = 0; i < (c.fail_write < 0 ? BLOCKS : c.fail_write + 1); i++) expected.push_back(i * 1024u);
        EXPECT_EQ(block_writes(*board), expected);
        for (int i = 0; i < static_cast<int>(board->writes.size()) && i < BLOCKS; i++)
            EXPECT_EQ(board->writes[i][5], static_cast<uint8_t>(0x21 + (i * 1024 + 5) * 7)) << i;
        if (c.fail_write < 0) {
            EXPECT_EQ(run.front.events.back(), "finished rebooted");
        } else {
            EXPECT_EQ(run.front.events.back(), "finished failed");
            EXPECT_EQ(run.op.failed_block, c.fail_write);
            char words[96];
            std::snprintf(words, sizeof words, "image block %d (address 0x%X) was not written; the board has gone",
                          c.fail_write, c.fail_write * 1024);
            EXPECT_EQ(run.front.failure, words);
        }
    }
}

std::atomic<int> run_questions{0};
bool stop_at_third_question()
{
    return ++run_questions < 3;
}

// Stopped by its front end (the command line after a signal), a run ends
// after the block in flight; the blocks the board took are still each
// reported, and none more.
TEST_F(OperationCore, AStoppedRunEndsAfterTheBlockInFlight)
{
    ScriptedBoard* board = add_scripted_board("1-1", LIMA);
    put(0, 60 * 1024, 0x22);
    BoardRun run("1-1");
    run.op.image = &image;
    run.op.go_on = stop_at_third_question;
    run_questions = 0;
    operation_begin(run.op, OPERATION_PROGRAM);
    // As the command line's loop does: it stops once it was told to and no
    // taken block waits for its step.
    while (operation_step(run.op) && (run_questions < 3 || operation_blocks_ahead(run.op) > 0)) {
    }
    EXPECT_GE(run_questions.load(), 3) << "the runs never asked";
    EXPECT_EQ(static_cast<int>(block_writes(*board).size()), run.front.advances);
    EXPECT_LT(run.front.advances, 60);
}

// The checks ask only where the file is doubtful, and refuse a file for
// another board without asking.
TEST_F(OperationCore, ChecksAskOnlyWhereTheFileIsDoubtful)
{
    put(0, 16, 1);
    Recorder front;
    EXPECT_EQ(check_program_file(front, 0, 0x7E00, &image), FileCheck::accepted);
    EXPECT_EQ(check_program_file(front, 0x7E00, 0x7E00, &image), FileCheck::accepted);
    EXPECT_TRUE(front.events.empty());
    EXPECT_EQ(check_program_file(front, 0x7E00, 0x40000, &image), FileCheck::other_board);
    EXPECT_EQ(front.events, (std::vector<std::string>{"refused 32256 262144"}));
    front.events.clear();
    put(0x7E00, 1, 2);  // exactly the first byte beyond a Bravo
    EXPECT_EQ(check_program_file(front, 0, 0x7E00, &image), FileCheck::too_large_declined);
    front.accept_too_large = true;
    EXPECT_EQ(check_program_file(front, 0, 0x7E00, &image), FileCheck::accepted);
    EXPECT_EQ(check_program_file(front, 0, 0x7E01, &image), FileCheck::accepted);
    EXPECT_EQ(front.events, (std::vector<std::string>{"asked too large", "asked too large"}));
}

// Operations on threads of their own, as the command line runs them: every
// board gets its image whole.
TEST_F(OperationCore, OperationsOnThreadsOfTheirOwn)
{
    const uint16_t usages[] = {ALPHA, BRAVO, LIMA, MIKE, LIMA, BRAVO, ALPHA, MIKE};
    std::vector<ScriptedBoard*> boards;
    for (int i = 0; i < 8; i++) boards.push_back(add_scripted_board("1-" + std::to_string(i + 1), usages[i]));
    put(0, 0x3000, 0x55);
    std::vector<std::unique_ptr<BoardRun>> runs;
    for (int i = 0; i < 8; i++) {
        runs.push_back(std::make_unique<BoardRun>("1-" + std::to_string(i + 1)));
        runs.back()->op.image = &image;
    }
    std::vector<std::thread> threads;
    for (auto& run : runs) {
        threads.emplace_back([&run] {
            operation_begin(run->op, OPERATION_PROGRAM);
            while (operation_step(run->op)) {
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i]->front.events.back(), "finished rebooted");
        int32_t bs = board_model_table[usages[i] - BOARD_FIRST_USAGE].block_size;
        std::vector<uint32_t> expected;
        for (int32_t a = 0; a < 0x3000; a += bs) expected.push_back(static_cast<uint32_t>(a));
        EXPECT_EQ(block_writes(*boards[i]), expected);
        for (size_t k = 0; k < expected.size(); k++)
            EXPECT_EQ(std::memcmp(boards[i]->writes[k].data(), image.data + expected[k], static_cast<size_t>(bs)), 0);
    }
}

}  // namespace
