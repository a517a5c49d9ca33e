// Which HID interfaces the Loader takes for a board in bootloader mode.
#include "loader_test.h"

#include <chrono>
#include <thread>

namespace e2e {
namespace {

// Interfaces that look like a board but must not be used, plugged in side
// by side; then a real board with an extra keyboard interface on the same
// USB device, which must be found and programmed through its bootloader
// interface.
TEST_F(LoaderTest, UsesOnlyBootloaderInterfacesOfKnownModels)
{
    const std::vector<std::string> refused = {
        "lima,value_caps=2",           // the output value split into two capabilities
        "bravo,value_usage=0x01",      // a Bravo whose value capability is not usage 0x2D
        "lima,collection_usage=0x22",  // no model of that usage
        "lima,usage_page=0xFF00",      // another vendor page
        "lima,noaccess=1",             // a node the user may not open
        "keyboard",
        "hid,vid=0x16C0,pid=0x0486,usage_page=0xFFC9,usage=0x04",  // a running board's HID interface
    };
    std::vector<int> ids;
    for (const std::string& description : refused) ids.push_back(add_board(description));
    // Four polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    Status s = status();
    EXPECT_EQ(s.number("online"), 0);
    EXPECT_EQ(s.number("online_count"), 0);

    const ModelRow lima = {"lima", 0x40000, 1024, false};
    const Image image = sparse_image(lima, 0x5C);
    use_image("sketch.hex", image);
    int id = add_board("lima,keyboard=1");
    ASSERT_GT(id, 0);
    s = expect_status([](const Status& st) { return st.number("online") == 1; }, 5000,
                      "the board with a keyboard interface was not found");
    EXPECT_EQ(s.number("code_size"), lima.code_size);
    EXPECT_EQ(s.number("online_count"), 1);
    ASSERT_EQ(client.command("auto:on"), "Ok");
    expect_programmed_and_rebooted(id);
    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, lima.block_size), "");
    for (size_t i = 0; i < ids.size(); i++) {
        EXPECT_EQ(vboard::board_state(ids[i]).accepted_reports, 0) << refused[i];
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A board already waiting when the Loader starts, and no file named yet:
// the board is found by the first polls all the same, and automatic mode
// cannot be switched on without a readable file.
TEST_F(LoaderTest, BoardPresentAtStartIsFoundWithoutAFile)
{
    client.close();
    loader.stop();
    int id = add_board("mike");
    ASSERT_GT(id, 0);
    std::string error;
    ASSERT_TRUE(loader.start(display, &error)) << error;
    ASSERT_TRUE(client.open(loader.port));
    Status s = expect_status([](const Status& st) { return st.number("online") == 1; }, 5000,
                             "the waiting board was not found");
    EXPECT_EQ(s.number("online_count"), 1);
    EXPECT_EQ(s.text("file"), "");
    EXPECT_EQ(s.number("readable"), 0);
    EXPECT_EQ(s.number("code_size"), 0xF800);
    EXPECT_EQ(client.command("auto:on"), "Err, file not readable");
    EXPECT_EQ(status().number("auto"), 0);
    EXPECT_EQ(vboard::board_state(id).accepted_reports, 0);
}

}  // namespace
}  // namespace e2e
