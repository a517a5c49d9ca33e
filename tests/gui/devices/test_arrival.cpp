// Boards noticed through the system's device notices.  The fixture stops the
// poll timer, so a board found here was found because of its notice.
#include <algorithm>
#include <functional>
#include <string>

#include <wx/app.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include "../gui_fixture.h"
#include "bootloader/hid_access.h"
#include "loader/loader_state.h"
#include "loader/main_frame.h"
#include "tests/vboard/vboard.h"

namespace {

class DeviceNoticeTest : public LoaderWindowTest {
protected:
    void SetUp() override
    {
        LoaderWindowTest::SetUp();
        std::string error;
        ASSERT_TRUE(vboard::rig_start(&error)) << error;
    }
    void TearDown() override
    {
        if (connected_device != nullptr) hid_close(connected_device);
        connected_device = nullptr;
        if (main_frame != nullptr) close_loader();
        vboard::rig_stop();  // before the fixture removes the folder the rig lives in
        LoaderWindowTest::TearDown();
    }
    // Runs the event loop (idle steps included) until done() or about 10 s.
    bool run_until(const std::function<bool()>& done)
    {
        for (int i = 0; i < 2000 && !done(); ++i) {
            wxTheApp->Yield(true);
            wxTheApp->ProcessIdle();
            wxMilliSleep(5);
        }
        return done();
    }
    size_t position(const std::string& line) const
    {
        auto it = std::find(log_lines.begin(), log_lines.end(), line);
        return it == log_lines.end() ? std::string::npos : static_cast<size_t>(it - log_lines.begin());
    }
};

TEST_F(DeviceNoticeTest, BoardArrivingInAutomaticModeIsProgrammedWithoutAPoll)
{
    write_file(path("sketch.hex"), hex_text(0, 3000));
    store_settings({{"dir", folder()}, {"file", "sketch.hex"}});
    ASSERT_TRUE(start_loader());
    ASSERT_TRUE(file_readable);
    wxCommandEvent command(wxEVT_MENU, ID_AUTO);
    main_frame->ProcessWindowEvent(command);
    ASSERT_TRUE(auto_mode);
    ASSERT_FALSE(poll_timer->IsRunning());

    int id = vboard::board_add("lima,after_reboot=gone");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(run_until([&] { return vboard::board_state(id).accepted_reports >= 3 && operation_state == 0; }))
        << "the board was not programmed";
    const size_t notice = position("device change, checking now");
    const size_t online = position("Device came online, code_size = 262144");
    const size_t begin = position("begin operation");
    ASSERT_NE(notice, std::string::npos);
    ASSERT_NE(online, std::string::npos);
    ASSERT_NE(begin, std::string::npos);
    EXPECT_LT(notice, online);
    EXPECT_LT(online, begin);
    EXPECT_EQ(online_count, 1u);
    EXPECT_EQ(vboard::board_state(id).block_writes[0], 1);
}

// A board that leaves is noticed the same way, and counted once; the board's
// departure and its return are each one check however many notices they bring.
TEST_F(DeviceNoticeTest, DepartureAndReturnAreNoticedWithoutAPoll)
{
    ASSERT_TRUE(start_loader());
    int id = vboard::board_add("bravo");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(run_until([] { return connected_device != nullptr; }));
    ASSERT_TRUE(vboard::board_unplug(id));
    ASSERT_TRUE(run_until([] { return connected_device == nullptr; }));
    EXPECT_EQ(offline_count, 1u);
    ASSERT_TRUE(vboard::board_plug(id));
    ASSERT_TRUE(run_until([] { return connected_device != nullptr; }));
    EXPECT_EQ(online_count, 2u);
    EXPECT_EQ(count_logged("Device went offline"), 1);
    EXPECT_EQ(count_logged("Device came online, code_size = 32256"), 2);
}

}  // namespace
