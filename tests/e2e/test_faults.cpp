// Boards that misbehave: one pulled out during a write, one that ignores the
// reboot request, one that crashes straight back into its bootloader.
#include "loader_test.h"

#include <algorithm>

namespace e2e {
namespace {

const ModelRow lima = {"lima", 0x40000, 1024, false};

int written_blocks(const vboard::BoardState& st) {
    return static_cast<int>(std::count_if(st.block_writes.begin(), st.block_writes.end(), [](int n) { return n > 0; }));
}

TEST_F(LoaderTest, BoardUnpluggedDuringWriteEndsTheOperationWithoutCountingIt) {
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

TEST_F(LoaderTest, BoardIgnoringTheRebootStaysOnlineWithAutomaticModeOff) {
    const Image image = sparse_image(lima, 0x31);
    use_image("sketch.hex", image);
    int id = add_board("lima,after_reboot=ignore");
    ASSERT_GT(id, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    ASSERT_EQ(client.command("auto:on"), "Ok");
    // The Loader asks 50 times, 50 ms apart, whether the board has left.
    Status s = expect_status([](const Status& st) { return st.number("auto") == 0; }, 10000,
                             "automatic mode stayed on");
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

// A board back in bootloader mode 200 ms after the Loader's reboot trips the
// safety rule: automatic mode off, the box, no second programming.
TEST_F(LoaderTest, QuickReturnAfterRebootDisablesAutomaticMode) {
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
