// The message boxes as the toolkit really shows them: the buttons a user
// sees in the box on the display, not the style the Loader asked for.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <glib-object.h>
#include <glib.h>
#include <wx/menu.h>

#include "gui_fixture.h"
#include "loader/loader_state.h"
#include "loader/main_frame.h"

// The few GTK calls the test needs (the toolkit is linked against GTK 3;
// its development headers are not needed for these).
extern "C" {
GList* gtk_window_list_toplevels(void);
const gchar* gtk_window_get_title(gpointer window);
GType gtk_window_get_type(void);
GType gtk_container_get_type(void);
GType gtk_button_get_type(void);
typedef void (*GtkCallback)(gpointer widget, gpointer data);
void gtk_container_forall(gpointer container, GtkCallback callback, gpointer data);
gboolean gtk_widget_get_visible(gpointer widget);
const gchar* gtk_button_get_label(gpointer button);
void gtk_button_clicked(gpointer button);
}

namespace {

bool is_a(gpointer object, GType type)
{
    return G_TYPE_CHECK_INSTANCE_TYPE(object, type);
}

void collect_buttons(gpointer widget, gpointer data)
{
    auto* buttons = static_cast<std::vector<gpointer>*>(data);
    if (is_a(widget, gtk_button_get_type())) {
        if (gtk_widget_get_visible(widget)) buttons->push_back(widget);
        return;
    }
    if (is_a(widget, gtk_container_get_type())) gtk_container_forall(widget, collect_buttons, data);
}

// Watches the display for a box with the caption; when it is up, notes the
// labels of its visible buttons and dismisses it by clicking the last one.
struct BoxWatch {
    std::string caption;
    bool seen = false;
    std::vector<std::string> labels;
    gint64 give_up_at = 0;
    guint source = 0;

    static gboolean look(gpointer data)
    {
        auto* watch = static_cast<BoxWatch*>(data);
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr && !watch->seen; w = w->next) {
            const gchar* title = gtk_window_get_title(w->data);
            if (title == nullptr || watch->caption != title || !gtk_widget_get_visible(w->data)) continue;
            std::vector<gpointer> buttons;
            gtk_container_forall(w->data, collect_buttons, &buttons);
            for (gpointer b : buttons) {
                const gchar* label = gtk_button_get_label(b);
                std::string text = label != nullptr ? label : "";
                text.erase(std::remove(text.begin(), text.end(), '_'), text.end());  // the mnemonic mark
                watch->labels.push_back(text);
            }
            watch->seen = true;
            if (!buttons.empty()) gtk_button_clicked(buttons.back());
        }
        g_list_free(windows);
        if (watch->seen || g_get_monotonic_time() > watch->give_up_at) {
            watch->source = 0;
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }

    explicit BoxWatch(const std::string& c) : caption(c)
    {
        give_up_at = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;  // a loaded machine
        source = g_timeout_add(50, look, this);
    }
    ~BoxWatch()
    {
        if (source != 0) g_source_remove(source);
    }
};

bool copy_file(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return in.good() && out.good();
}

}  // namespace

// A file built for a Bravo while a Lima waits: the box that refuses it has
// one button, Cancel; no OK that would read as "go ahead".
TEST_F(LoaderWindowTest, FileCompatibilityBoxShowsOnlyCancel)
{
    const std::string fixture = std::string(ZINTRA_FIXTURE_DIR) + "/avr_atmega32u4";
    ASSERT_TRUE(copy_file(fixture + ".hex", path("sketch.hex")));
    ASSERT_TRUE(copy_file(fixture + ".elf", path("sketch.elf")));
    store_settings({{"dir", folder()}, {"file", "sketch.hex"}});
    ASSERT_TRUE(start_loader());
    attach_board(0x1E);
    ASSERT_NE(connected_device, nullptr);
    auto_mode = true;

    BoxWatch watch("File Compatibility Error");
    wxCommandEvent program(wxEVT_MENU, ID_PROGRAM);
    main_frame->ProcessWindowEvent(program);  // returns once the box has gone

    ASSERT_TRUE(watch.seen) << "no \"File Compatibility Error\" box on the display";
    ASSERT_EQ(watch.labels.size(), 1u) << "buttons: " << ::testing::PrintToString(watch.labels);
    EXPECT_EQ(watch.labels[0], "Cancel");
    EXPECT_EQ(operation_state, 0);
    EXPECT_FALSE(auto_mode) << "the refusal switches automatic mode off";
    EXPECT_TRUE(logged("Incompatible file, showing warning dialog"));
    EXPECT_FALSE(logged("begin operation"));
}
