// The board picture, result pictures and the redraw timer.
#include <wx/statbmp.h>
#include <wx/timer.h>

#include "embedded_images.h"
#include "firmware/board_models.h"
#include "gui_fixture.h"
#include "loader/loader_state.h"
#include "loader/main_frame.h"
#include "loader/picture_choice.h"
#include "platform/settings_store.h"

namespace {

// Hands the frame a timer event directly, so the redraw handler has run by the time this returns
// and no test waits out an interval. It neither starts nor stops the timer itself.
void fire_redraw_timer()
{
    wxTimerEvent event(*redraw_timer);
    main_frame->ProcessWindowEvent(event);
}

}  // namespace

TEST(PictureChoice, GroupByCodeSize)
{
    // The sizes 12345, 0 and -1 fall back to the group at 15, the same group that 64512 and 130048
    // get.
    const struct {
        int32_t code_size;
        int first;
    } cases[] = {
        {15872, 10}, {32256, 20},  {63488, 35}, {131072, 25}, {262144, 30}, {524288, 30},
        {64512, 15}, {130048, 15}, {12345, 15}, {0, 15},      {-1, 15},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(picture_group_first_index(c.code_size), c.first) << c.code_size;
        // The states run from 10 (PICTURE_READY) to 14 (PICTURE_REBOOTED), and a group holds its
        // five pictures in that order. PICTURE_COMPLETE is 12, so with 32256 bytes it gives 20 +
        // 12 - 10 = 22.
        for (int state = PICTURE_READY; state <= PICTURE_REBOOTED; ++state)
            EXPECT_EQ(picture_image_index(state, c.code_size), c.first + state - PICTURE_READY) << c.code_size;
    }
    // A state outside 10 to 14 gives the picture at 9 even for a known code size; 9 and 15 are the
    // values just beyond either end.
    for (int state : {0, 8, 9, 15, -3, 100}) EXPECT_EQ(picture_image_index(state, 32256), 9) << state;
}

TEST_F(LoaderWindowTest, PicturesHaveTheirSizesAndAreAllDifferent)
{
    ASSERT_TRUE(start_loader());
    // Images 0 to 8 are the small ones, 9 is the picture without a board, and 10 to 39 are six
    // groups of five.
    for (int i = 0; i < 40; ++i) {
        wxBitmap bitmap = load_image(i);
        ASSERT_TRUE(bitmap.IsOk()) << i;
        wxSize expected = i >= 9                                   ? wxSize(180, 106)
                          : (i == 0 || i == 2 || i == 4 || i == 8) ? wxSize(16, 16)
                                                                   : wxSize(24, 24);
        EXPECT_EQ(bitmap.GetSize(), expected) << i;
        // An 8-bit RGBA file: bit depth and colour type of its header chunk.
        ASSERT_GT(embedded_images[i].size, 26u);
        // Offset 24 follows the 8-byte PNG signature, the chunk's length and type (8 bytes) and
        // the width and height (8 bytes). The size check above must stay an ASSERT, as it guards
        // these two reads.
        EXPECT_EQ(embedded_images[i].data[24], 8) << i;
        EXPECT_EQ(embedded_images[i].data[25], 6) << i;
        for (int j = 0; j < i; ++j) {
            // Bitmaps of different sizes differ already, so pixels are compared between equal
            // sizes.
            if (bitmap.GetSize() == load_image(j).GetSize()) {
                EXPECT_FALSE(same_pixels(bitmap, load_image(j))) << i << " " << j;
            }
        }
    }
    // 40 is the first index past the end; such an index yields an invalid bitmap, not a failure.
    EXPECT_FALSE(load_image(40).IsOk());
    EXPECT_FALSE(load_image(1000).IsOk());
}

TEST_F(LoaderWindowTest, WindowIsExactlyThePictureAndStartsWithNoBoard)
{
    ASSERT_TRUE(start_loader());
    EXPECT_EQ(shown_image_index(), 9);
    EXPECT_EQ(picture_control->GetName(), "staticBitmap");
    EXPECT_EQ(picture_control->GetSize(), wxSize(180, 106));
    EXPECT_EQ(main_frame->GetClientSize(), wxSize(180, 106));
    EXPECT_FALSE(redraw_timer->IsRunning());
    EXPECT_FALSE(main_frame->HasFlag(wxRESIZE_BORDER));
    EXPECT_FALSE(main_frame->HasFlag(wxMAXIMIZE_BOX));
}

TEST_F(LoaderWindowTest, ShowPictureFollowsTheBoardFamily)
{
    ASSERT_TRUE(start_loader());
    const struct {
        uint16_t usage;
        int first;
    } boards[] = {
        {0x19, 10}, {0x1A, 15}, {0x1B, 20}, {0x1C, 15}, {0x1D, 25}, {0x1E, 30}, {0x1F, 30}, {0x20, 35}, {0x21, 30},
    };
    for (const auto& b : boards) {
        attach_board(b.usage);
        for (int state = PICTURE_READY; state <= PICTURE_REBOOTED; ++state) {
            show_picture(state);
            EXPECT_EQ(shown_image_index(), b.first + state - PICTURE_READY) << std::hex << b.usage << " " << state;
        }
        // An attached board does not matter for these states: the picture is 9 for each family.
        for (int state : {0, 9, 15}) {
            show_picture(state);
            EXPECT_EQ(shown_image_index(), 9) << state;
        }
    }
}

TEST_F(LoaderWindowTest, WithoutABoardTheRememberedFamilyIsShown)
{
    ASSERT_TRUE(start_loader());
    attach_board(0x1E);
    show_picture(PICTURE_READY);  // remembers the Lima
    attach_board(0);
    show_picture(PICTURE_REBOOTED);
    // The Lima's group starts at 30, so PICTURE_REBOOTED is 30 + 14 - 10 = 34 with no board
    // attached.
    EXPECT_EQ(shown_image_index(), 34);

    forget_remembered_code_size();
    settings_write_int("code_size", 12345);  // a size no family has
    show_picture(PICTURE_COMPLETE);
    // The fallback group gives 15 + 12 - 10 = 17; a Lima still remembered would give 32.
    EXPECT_EQ(shown_image_index(), 17);
}

TEST_F(LoaderWindowTest, ResultPictureStaysUntilTheRedrawTimer)
{
    ASSERT_TRUE(start_loader());
    attach_board(0x1B);
    operation_state = 1;
    end_operation(PICTURE_COMPLETE, 1500);
    EXPECT_EQ(operation_state, 0);
    EXPECT_EQ(shown_image_index(), 22);
    EXPECT_TRUE(redraw_timer->IsRunning());
    EXPECT_TRUE(redraw_timer->IsOneShot());
    EXPECT_EQ(redraw_timer->GetInterval(), 1500);
    EXPECT_TRUE(logged("end operation"));
    // The log names the state, 12, while the picture on show is image 22.
    EXPECT_TRUE(logged("redraw timer set, image 12 to show for 1500 ms"));

    attach_board(0);  // the board leaves while the result is on show
    EXPECT_EQ(shown_image_index(), 22);
    // Stopped so that the redraw below comes from the event sent by hand and not from the interval
    // running out.
    redraw_timer->Stop();
    fire_redraw_timer();
    EXPECT_TRUE(logged("redraw, image 9"));
    // With no board the redraw asks for state 9, so the remembered Bravo's family is not shown
    // here.
    EXPECT_EQ(shown_image_index(), 9);

    attach_board(0x1B);
    fire_redraw_timer();
    EXPECT_TRUE(logged("redraw, image 10"));
    EXPECT_EQ(shown_image_index(), 20);
}

TEST_F(LoaderWindowTest, RedrawTimerDuringAnOperationChangesNothing)
{
    ASSERT_TRUE(start_loader());
    attach_board(0x1D);
    // PICTURE_ERROR is 11, so the family at 25 shows image 26.
    end_operation(PICTURE_ERROR, 4000);
    EXPECT_EQ(shown_image_index(), 26);
    operation_state = 1;  // a new operation began within the result time
    clear_log();
    fire_redraw_timer();
    EXPECT_EQ(shown_image_index(), 26);
    // The log was cleared just before, so even a "redraw" line would fail this.
    EXPECT_TRUE(log_lines.empty());
}

TEST_F(LoaderWindowTest, EndOperationRestartsARunningRedrawTimer)
{
    ASSERT_TRUE(start_loader());
    attach_board(0x20);
    end_operation(PICTURE_ERROR, 4000);
    // Comes while the 4000 ms are still running: the later result replaces both the picture (35 +
    // 14 - 10 = 39) and the interval.
    end_operation(PICTURE_REBOOTED, 1200);
    EXPECT_EQ(shown_image_index(), 39);
    EXPECT_TRUE(redraw_timer->IsRunning());
    EXPECT_EQ(redraw_timer->GetInterval(), 1200);
}
