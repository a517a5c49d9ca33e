/*
 * Starts the shared X server and board rig on the first request and keeps both until the test
 * program ends, while each test gets its own Loader and connection. SetUp goes from display to
 * Loader to client, each step needing the one before, and TearDown releases them along with the
 * boards the test added. The helpers mostly record a failure and carry on, so a test can go on
 * running after one has failed.
 */
#include "loader_test.h"

#include <cstdio>

namespace e2e {

namespace {

// `started` means a start was attempted, not that it worked; a non-empty `error` marks the session
// as failed for the rest of the process.
struct Session {
    XServer x;
    bool started = false;
    std::string error;
};

Session& session()
{
    static Session s;
    return s;
}

class SessionEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (vboard::rig_running()) vboard::rig_stop();
        session().x.stop();
    }
};

// GoogleTest takes ownership of the environment. Registering it from a static initializer gets it
// in before the tests run, with no custom main().
const ::testing::Environment* const session_environment = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

}  // namespace

std::string session_display(std::string* error)
{
    Session& s = session();
    if (!s.started) {
        // Set before the attempt, so a failed start is not repeated: later tests get the stored
        // error at once.
        s.started = true;
        if (!s.x.start(&s.error)) return *error = s.error, "";
        if (!vboard::rig_start(&s.error)) {
            s.error = "rig: " + s.error;
            return *error = s.error, "";
        }
    }
    if (!s.error.empty()) {
        *error = s.error;
        return "";
    }
    return s.x.display;
}

void LoaderTest::SetUp()
{
    std::string error;
    display = session_display(&error);
    // A failed ASSERT here skips the test body, but TearDown still runs, possibly with no Loader
    // or connection.
    ASSERT_FALSE(display.empty()) << error;
    ASSERT_TRUE(loader.start(display, &error)) << error;
    std::string greeting;
    ASSERT_TRUE(client.open(loader.port, &greeting)) << "greeting: " << greeting;
}

void LoaderTest::TearDown()
{
    for (int id : boards) vboard::board_unplug(id);
    client.close();
    // Printed before loader.stop(), which removes the Loader's private folder.
    if (HasFailure()) {
        std::printf("--- Loader output\n%s--- message boxes\n", read_file(loader.log_path).c_str());
        for (const DialogRecord& d : loader.dialogs()) std::printf("%s\n--\n", d.text.c_str());
        for (int id : boards) {
            vboard::BoardState st = vboard::board_state(id);
            std::printf("--- board %d (%s) record\n", id, st.model_name.c_str());
            for (const std::string& e : st.events) std::printf("%s\n", e.c_str());
        }
    }
    loader.stop();
}

int LoaderTest::add_board(const std::string& description)
{
    std::string error;
    int id = vboard::board_add(description, &error);
    // EXPECT, because ASSERT cannot be used in a function that returns a value; only ids above 0
    // are kept for unplugging.
    EXPECT_GT(id, 0) << description << ": " << error;
    if (id > 0) boards.push_back(id);
    return id;
}

void LoaderTest::use_image(const std::string& name, const Image& image)
{
    ASSERT_TRUE(write_file(loader.work_dir + name, hex_text(image)));
    ASSERT_EQ(loader.use_file(client, name), "Ok");
}

Status LoaderTest::status()
{
    Status s;
    EXPECT_TRUE(client.status(&s)) << "no status block";
    return s;
}

namespace {

std::string describe(const Status& s)
{
    std::string out;
    for (const auto& [key, value] : s.fields) out += key + ":" + value + " ";
    return out;
}

}  // namespace

Status LoaderTest::expect_status(const std::function<bool(const Status&)>& pred, int timeout_ms, const char* what)
{
    Status last;
    EXPECT_TRUE(client.wait_status(pred, timeout_ms, &last)) << what << "; last status: " << describe(last);
    return last;
}

void LoaderTest::expect_programmed_and_rebooted(int board, int timeout_ms)
{
    // Each of the two waits has the full timeout_ms, so the default 20000 allows up to 40 seconds
    // in all.
    EXPECT_TRUE(vboard::wait_for(
        board, [](const vboard::BoardState& st) { return st.mode != vboard::Mode::bootloader; }, timeout_ms))
        << "the board was not rebooted";
    expect_status([](const Status& s) { return s.number("state") == 0 && s.number("online") == 0; }, timeout_ms,
                  "the operation did not end with the board gone");
}

std::string LoaderTest::answer_box(const std::string& caption, const std::string& key, int timeout_ms)
{
    unsigned long window = wait_window(display, caption, timeout_ms);
    EXPECT_NE(window, 0u) << "no \"" << caption << "\" box";
    if (window == 0) return "";
    EXPECT_TRUE(press_key(display, window, key));
    EXPECT_TRUE(wait_window_gone(display, caption, 5000)) << "the \"" << caption << "\" box stayed";
    std::vector<DialogRecord> shown = loader.dialogs();
    return shown.empty() ? "" : shown.back().text;
}

}  // namespace e2e
