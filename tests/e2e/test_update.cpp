// Outdated bootloaders of the two updatable models: replaced before the
// program in the same operation, and not tried again after an update that
// did not take.
#include "loader_test.h"

#include <algorithm>
#include "tests/support/test_names.h"

namespace e2e {
namespace {

int count_events(const vboard::BoardState& st, const std::string& word)
{
    return static_cast<int>(std::count_if(st.events.begin(), st.events.end(),
                                          [&](const std::string& e) { return e.compare(0, word.size(), word) == 0; }));
}

const ModelRow& row(const std::string& name)
{
    for (const ModelRow& r : model_rows()) {
        if (name == r.name) return r;
    }
    throw std::runtime_error("no model " + name);
}

class UpdateTest : public LoaderTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UpdateTest, OldBootloaderIsUpdatedThenProgrammedInOneOperation)
{
    const ModelRow& model = row(GetParam());
    const Image image = sparse_image(model, 0x42);
    use_image("sketch.hex", image);
    int id = add_board(std::string(model.name) + ",version=1.01,update_ms=300");
    ASSERT_GT(id, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    ASSERT_EQ(client.command("auto:on"), "Ok");
    expect_programmed_and_rebooted(id);

    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(st.version, 102) << "the bootloader was not updated";
    EXPECT_EQ(count_events(st, "update trigger"), 1);
    EXPECT_EQ(count_events(st, "refused"), 0);
    // The updater's own blocks stay where the program has none.
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, model.block_size, -1), "");
    Status s = status();
    // The board left for the update and came back inside the operation; the
    // presence poll saw none of that.
    EXPECT_EQ(s.number("online_count"), 1);
    EXPECT_EQ(s.number("offline_count"), 0);
    EXPECT_EQ(s.number("auto"), 1);
}

// An update after which the board still reports 1.01 is not retried: the
// board, back in bootloader mode 2 s after each reboot (well after the
// one-second safety window), is programmed again without another update.
TEST_P(UpdateTest, UpdateThatDidNotTakeIsNotRetried)
{
    const ModelRow& model = row(GetParam());
    const Image image = sparse_image(model, 0x24);
    use_image("sketch.hex", image);
    int id = add_board(std::string(model.name) +
                       ",version=1.01,update_ms=300,update_version=1.01,after_reboot=bootloader,back_ms=2000");
    ASSERT_GT(id, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    ASSERT_EQ(client.command("auto:on"), "Ok");

    // The first operation updates and programs; the board's return after
    // the reboot starts the second, which only programs.
    const uint32_t last_block =
        static_cast<uint32_t>((0x40000 < model.code_size ? 0x40000 : model.code_size) / model.block_size) - 1;
    ASSERT_TRUE(vboard::wait_for(
        id, [&](const vboard::BoardState& st) { return st.block_writes.at(last_block) >= 2; }, 30000))
        << "the board was not programmed a second time";
    // Stop the cycle: automatic mode can only go off between operations.
    ASSERT_TRUE(wait_until([&] { return client.command("auto:off") == "Ok"; }, 10000, 20));

    Status s = expect_status([](const Status& st) { return st.number("state") == 0 && st.number("online") == 1; }, 5000,
                             "the board did not come back to rest");
    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(st.version, 101);
    EXPECT_EQ(count_events(st, "update trigger"), 1) << "the update was tried again";
    EXPECT_GE(s.number("online_count"), 2);
    EXPECT_EQ(s.number("offline_count"), 0);
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, model.block_size, -1), "");
}

INSTANTIATE_TEST_SUITE_P(Updatable, UpdateTest, ::testing::Values("kilo", "mike"), NamedByText());

}  // namespace
}  // namespace e2e
