// Boards that misbehave: one pulled out during a write, one that ignores the
// reboot request, one that crashes straight back into its bootloader.
#include "loader_test.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include "tests/support/test_names.h"

namespace e2e {
namespace {

const ModelRow lima = {"lima", 0x40000, 1024, false};

int written_blocks(const vboard::BoardState& st)
{
    return static_cast<int>(std::count_if(st.block_writes.begin(), st.block_writes.end(), [](int n) { return n > 0; }));
}

TEST_F(LoaderTest, BoardUnpluggedDuringWriteEndsTheOperationWithoutCountingIt)
{
    Image image;
    for (uint32_t b = 0; b < 8; b++) image.fill(b * 1024, 1024, static_cast<uint8_t>(b));
    use_image("sketch.hex", image);
    int id = add_board("lima,vanish_after=3");
    ASSERT_GT(id, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    ASSERT_EQ(client.command("auto:on"), "Ok");
    ASSERT_TRUE(vboard::wait_mode(id, vboard::Mode::absent, 10000));
    Status s = expect_status([](const Status& st) { return st.number("state") == 0 && st.number("online") == 0; },
                             10000, "the operation did not end");
    EXPECT_EQ(s.number("auto"), 0) << "a failed operation must switch automatic mode off";
    EXPECT_EQ(s.number("offline_count"), 0) << "the operation, not the poll, lost the board";
    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(written_blocks(st), 3);
    for (int b = 0; b < 3; b++) EXPECT_EQ(st.block_writes[b], 1) << "block " << b;

    // Back in: found by the poll, and not programmed with automatic mode off.
    ASSERT_TRUE(vboard::board_set(id, "vanish_after=-1"));
    ASSERT_TRUE(vboard::board_plug(id));
    s = expect_status([](const Status& st2) { return st2.number("online") == 1; }, 5000, "the board did not return");
    EXPECT_EQ(s.number("online_count"), 2);
    EXPECT_EQ(s.number("state"), 0);
    EXPECT_EQ(written_blocks(vboard::board_state(id)), 3);
}

TEST_F(LoaderTest, BoardIgnoringTheRebootStaysOnlineWithAutomaticModeOff)
{
    const Image image = sparse_image(lima, 0x31);
    use_image("sketch.hex", image);
    int id = add_board("lima,after_reboot=ignore");
    ASSERT_GT(id, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    ASSERT_EQ(client.command("auto:on"), "Ok");
    // The Loader asks 50 times, 50 ms apart, whether the board has left.
    Status s =
        expect_status([](const Status& st) { return st.number("auto") == 0; }, 10000, "automatic mode stayed on");
    EXPECT_EQ(s.number("state"), 0);
    EXPECT_EQ(s.number("online"), 1) << "the board is still there and must stay open";
    EXPECT_EQ(s.number("offline_count"), 0);
    EXPECT_EQ(s.number("online_count"), 1);
    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(st.mode, vboard::Mode::bootloader);
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, lima.block_size), "");
    EXPECT_TRUE(std::any_of(st.events.begin(), st.events.end(),
                            [](const std::string& e) { return e.compare(0, 6, "reboot") == 0; }));
}

// A board that NAKs for a minute, each write held in the kernel for its
// whole USB timeout: the Loader gives up after its 2.5 s of retries, and the
// test that the board is still attached must not wait behind the held write
// (which would keep the window, and this status, for the rest of the minute).
TEST_F(LoaderTest, WriteFailureOnANakingBoardDoesNotWaitBehindTheHeldWrite)
{
    const Image image = sparse_image(lima, 0x45);
    use_image("sketch.hex", image);
    ASSERT_EQ(client.command("auto:on"), "Ok");
    int id = add_board("lima,busy_ms=60000,usb_timeout_ms=50000");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(vboard::wait_for(
        id, [](const vboard::BoardState& st) { return !st.reports.empty(); }, 10000));
    Status s = expect_status([](const Status& st) { return st.number("auto") == 0; }, 20000,
                             "the failed write did not end the operation while the board held it");
    EXPECT_EQ(s.number("state"), 0);
    EXPECT_EQ(s.number("online"), 1) << "the board is attached (it only NAKs)";
    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(st.reports.size(), 1u) << "no report may be queued behind the held one";
    EXPECT_EQ(st.accepted_reports, 0);
    // Still answering while the write is held, and it sees the board leave.
    ASSERT_TRUE(vboard::board_unplug(id));
    s = expect_status([](const Status& st2) { return st2.number("online") == 0; }, 10000,
                      "the unplugged board still counts as online");
    EXPECT_EQ(s.number("offline_count"), 1);
}

// A board back in bootloader mode 200 ms after the Loader's reboot trips the
// safety rule: automatic mode off, the box, no second programming.
TEST_F(LoaderTest, QuickReturnAfterRebootDisablesAutomaticMode)
{
    const Image image = sparse_image(lima, 0x77);
    use_image("sketch.hex", image);
    int id = add_board("lima,after_reboot=bootloader,back_ms=200");
    ASSERT_GT(id, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    ASSERT_EQ(client.command("auto:on"), "Ok");
    const std::string text = answer_box("Auto Mode Disabled", "Return");
    EXPECT_EQ(text.rfind("Automatic mode has been disabled, because\nthe board returned to bootloader mode very\n", 0),
              0u)
        << text;
    Status s = expect_status([](const Status& st) { return st.number("online") == 1; }, 5000,
                             "the board is not online after the box");
    EXPECT_EQ(s.number("auto"), 0);
    EXPECT_EQ(s.number("state"), 0);
    EXPECT_EQ(s.number("online_count"), 2);
    EXPECT_EQ(s.number("offline_count"), 0);
    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, lima.block_size), "") << "programmed more than once?";
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Boards that refuse or hold up writes for a while after they appear.  The
// long-header models keep trying for 2.5 s, the short-header ones give up
// after one attempt.  Automatic mode is on before the board arrives, so the
// first write comes within a poll of the board's appearance.
struct WriteFaultCase {
    const char* name;
    const char* description;
    int block_size;
    bool programmed;
    const char* evidence;  // start of a board record line the fault leaves, if any
};

void PrintTo(const WriteFaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class WriteFaultTest : public LoaderTest, public ::testing::WithParamInterface<WriteFaultCase> {};

TEST_P(WriteFaultTest, RetriesWithinTheBudgetOnly)
{
    const WriteFaultCase c = GetParam();
    Image image;
    image.fill(0, 40, 0x61);
    image.put(0, {0xFF, 0xCF});  // rjmp to itself, for the AVR models' simulated run
    image.fill(static_cast<uint32_t>(c.block_size) * 5, 16, 0x62);
    use_image("sketch.hex", image);
    ASSERT_EQ(client.command("auto:on"), "Ok");
    int id = add_board(c.description);
    ASSERT_GT(id, 0);
    auto evidence_seen = [&] {
        const std::vector<std::string> record = vboard::board_state(id).events;
        return std::any_of(record.begin(), record.end(), [&](const std::string& e) {
            return e.compare(0, std::strlen(c.evidence), c.evidence) == 0;
        });
    };
    if (c.programmed) {
        expect_programmed_and_rebooted(id);

        vboard::BoardState st = vboard::board_state(id);
        EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, c.block_size), "");
        EXPECT_EQ(status().number("auto"), 1);
    } else {
        Status s = expect_status([](const Status& st) { return st.number("auto") == 0; }, 15000,
                                 "the failed write did not end the operation");
        EXPECT_EQ(s.number("state"), 0);
        EXPECT_EQ(s.number("online"), 1) << "the board is still attached and stays open";
        EXPECT_EQ(s.number("offline_count"), 0);
        EXPECT_EQ(vboard::board_state(id).accepted_reports, 0);
    }
    // A NAK that ends leaves no line in the board's record; its window is
    // long enough that the first write cannot miss it.
    if (c.evidence != nullptr) {
        EXPECT_TRUE(evidence_seen()) << "the fault never hit a write: \"" << c.evidence << "\"";
    }
    const std::vector<std::string> events = vboard::board_state(id).events;
    const long refusals = std::count_if(events.begin(), events.end(),
                                        [](const std::string& e) { return e.compare(0, 7, "refused") == 0; });
    if (c.block_size < 1024) {
        EXPECT_LE(refusals, 1) << "a short-header board gets a single attempt";
    } else if (c.evidence != nullptr && std::strncmp(c.evidence, "refused", 7) == 0) {
        EXPECT_GT(refusals, 1) << "a long-header board is tried again";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, WriteFaultTest,
    ::testing::Values(WriteFaultCase{"LongStallShorterThanBudget", "lima,stall_ms=1200", 1024, true, "refused stalled"},
                      WriteFaultCase{"LongStallLongerThanBudget", "lima,stall_ms=6000", 1024, false, "refused stalled"},
                      WriteFaultCase{"LongNakShorterThanBudget", "lima,busy_ms=1500", 1024, true, nullptr},
                      WriteFaultCase{"LongNakTimingOutEveryAttempt", "lima,busy_ms=8000,usb_timeout_ms=700", 1024,
                                     false, "fault NAK until the USB timeout"},
                      WriteFaultCase{"ShortStallOneAttempt", "alpha,stall_ms=1500,avr_cycles=200000", 128, false,
                                     "refused stalled"},
                      // Half the single attempt's second: the write is held well inside it
                      // (a window as long as the attempt left only the moments between the
                      // board's arrival and its first write, which a loaded machine eats).
                      WriteFaultCase{"ShortNakThatEnds", "alpha,busy_ms=500,avr_cycles=200000", 128, true, nullptr}),
    NamedBy<&WriteFaultCase::name>());

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The user closes the window while blocks are being written: the Loader
// stops writing, lets go of the board and ends normally, saving its window
// position on the way out.
TEST_F(LoaderTest, ClosingTheWindowDuringAWriteEndsTheLoaderCleanly)
{
    Image image;
    for (uint32_t b = 0; b < 40; b++) image.fill(b * 1024, 1024, static_cast<uint8_t>(b));
    use_image("sketch.hex", image);
    // 40 ms per accepted block: the write takes well over a second.
    int id = add_board("lima,slow_ms=40");
    ASSERT_GT(id, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    ASSERT_EQ(client.command("auto:on"), "Ok");
    ASSERT_TRUE(vboard::wait_for(
        id, [](const vboard::BoardState& st) { return st.accepted_reports >= 3; }, 10000));
    std::vector<unsigned long> windows = find_windows(display, "Zintra");
    ASSERT_EQ(windows.size(), 1u);
    int sent = -1;
    run_capture({"env", "DISPLAY=" + display, ZINTRA_E2E_CLOSE_REQUEST, std::to_string(windows[0])}, 5000, &sent);
    ASSERT_EQ(sent, 0);

    const std::string settings = loader.root + "/config/zintra/zintra.conf";
    const int status = loader.wait_exit(10000);
    ASSERT_NE(status, -1) << "the Loader did not end after the close request";
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_NE(read_file(settings).find("pos_x="), std::string::npos) << read_file(settings);

    vboard::BoardState st = vboard::board_state(id);
    EXPECT_LT(st.accepted_reports, 40) << "the whole image was written after the close";
    EXPECT_EQ(st.mode, vboard::Mode::bootloader) << "the board was rebooted with half an image";
    for (size_t b = 0; b < st.block_writes.size(); b++) EXPECT_LE(st.block_writes[b], 1) << "block " << b;
    const int at_exit = st.accepted_reports;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(vboard::board_state(id).accepted_reports, at_exit);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The reboot-too-soon rule measured on a real run: the timer starts when the
// rebooted board is seen to leave and runs for one second.  A board back in
// bootloader mode 0.3 s or half a second after the reboot request trips it;
// one back after two seconds is programmed again.  The poll finds a returned
// board up to 250 ms late, and a loaded machine adds to that, so a fast return
// is kept to half a second: 0.7 s would leave the rule only 50 ms.  The slow
// return still shows that the timer runs from the board's leaving, not from
// the end of the 1.2 s rebooted picture (it would still run at two seconds).
struct ReturnCase {
    const char* name;
    int back_ms;
    bool rule_fires;
};

void PrintTo(const ReturnCase& c, std::ostream* os)
{
    *os << c.name;
}

class RebootTooSoonTest : public LoaderTest, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(RebootTooSoonTest, RuleFiresOnlyWithinTheSecondAfterTheBoardLeft)
{
    const ReturnCase c = GetParam();
    const Image image = sparse_image(lima, 0x5A);
    use_image("sketch.hex", image);
    int id = add_board("lima,after_reboot=bootloader,back_ms=" + std::to_string(c.back_ms));
    ASSERT_GT(id, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    ASSERT_EQ(client.command("auto:on"), "Ok");
    const uint32_t last_block = 0x40000 / 1024 - 1;
    if (c.rule_fires) {
        answer_box("Auto Mode Disabled", "Return");
        Status s = status();
        EXPECT_EQ(s.number("auto"), 0);
        EXPECT_EQ(s.number("online"), 1);
        EXPECT_EQ(vboard::board_state(id).block_writes.at(last_block), 1) << "programmed again";
    } else {
        EXPECT_TRUE(vboard::wait_for(
            id, [&](const vboard::BoardState& st) { return st.block_writes.at(last_block) >= 2; }, 20000))
            << "the board was not programmed again";
        // Stop the cycle: automatic mode can only go off between operations.
        ASSERT_TRUE(wait_until([&] { return client.command("auto:off") == "Ok"; }, 10000, 20));
        EXPECT_TRUE(loader.dialogs().empty()) << loader.dialogs().front().text;
    }
    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, lima.block_size, -1), "");
}

INSTANTIATE_TEST_SUITE_P(Returns, RebootTooSoonTest,
                         ::testing::Values(ReturnCase{"After300ms", 300, true}, ReturnCase{"After500ms", 500, true},
                                           ReturnCase{"After2s", 2000, false}),
                         NamedBy<&ReturnCase::name>());

}  // namespace
}  // namespace e2e
