// zintra_post_compile.exe under Wine with the real Loader: started from the
// tools folder when none runs, and handed the file when one does.
#include <gtest/gtest.h>

#include <string>

#include "loader_run.h"
#include "other_windows.h"
#include "tests/unit/firmware_image/hex_text.h"

namespace {

constexpr int LIMIT_MS = 60000;  // bounds a failure only

std::string folder_of(const std::string& path)
{
    return path.substr(0, path.find_last_of('\\'));
}

class PostCompileUnderWine : public ::testing::Test {
protected:
    void SetUp() override
    {
        loader_path = program_from_environment("ZINTRA_LOADER");
        post_compile_path = program_from_environment("ZINTRA_POST_COMPILE");
        ASSERT_FALSE(loader_path.empty());
        ASSERT_FALSE(post_compile_path.empty()) << "ZINTRA_POST_COMPILE names the zintra_post_compile.exe to test";
        clear_loader_settings();
        dir = working_folder();
        hex = dir + "\\wine_pc.hex";
        const std::string text = data_record(0, 16) + end_record;
        FILE* file = std::fopen(hex.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
        std::fclose(file);
        output = dir + "\\wine_pc.out";
    }
    void TearDown() override
    {
        loader.kill();
        std::remove(hex.c_str());
        std::remove(output.c_str());
        clear_loader_settings();
    }

    // One run of the utility; its exit status, or -1 when it did not end.
    long run_post_compile()
    {
        Process utility;
        const std::string arguments = "-path=" + dir + " -file=wine_pc -tools=" + folder_of(loader_path);
        if (!utility.start(post_compile_path, arguments, output)) return -1;
        DWORD status = 0;
        if (!utility.wait(LIMIT_MS, &status)) return -1;
        return static_cast<long>(status);
    }

    std::string loader_path, post_compile_path, dir, hex, output;
    Process loader;
};

}  // namespace

// With no Loader running, the utility starts zintra.exe from the tools
// folder and looks for it on the ports for about two seconds.  Under Wine
// the Loader refuses it: the utility waits for the greeting before it uses
// its socket, so Wine's TCP table names no owner for it (PID 0) and the
// Loader cannot tell that it is its own user's.  The utility therefore ends
// with the "Unable find" message (on a slow machine the Loader may not even
// listen within the two seconds; the message is the same), and the Loader
// it started stays.  A second run meets that Loader, is refused again, and
// starts another one, which ends at once (single instance).
const char UNABLE_FIND[] =
    "Opening Zintra Loader...\nUnable find Zintra Loader.  Is the Zintra Loader application running?\n";

TEST_F(PostCompileUnderWine, StartsTheLoaderFromTheToolsFolderWhichRefusesItUnderWine)
{
    ASSERT_EQ(find_top_window(0, "Zintra", false), nullptr) << "a Loader is running already";

    EXPECT_EQ(run_post_compile(), 1);
    EXPECT_EQ(console_output(output), UNABLE_FIND);

    HWND frame = nullptr;
    ASSERT_TRUE(wait_until([&] { return (frame = find_top_window(0, "Zintra", true)) != nullptr; }, LIMIT_MS))
        << "no Loader window";
    DWORD loader_id = 0;
    GetWindowThreadProcessId(frame, &loader_id);
    ASSERT_TRUE(loader.adopt(loader_id));
    EXPECT_EQ(loader.image_path(), loader_path) << "not the Loader of the tools folder";
    ASSERT_TRUE(wait_until([&] { return contains(log_text(loader_id), "Listening for remote control on port 3149"); },
                           LIMIT_MS));

    EXPECT_EQ(run_post_compile(), 1);
    EXPECT_EQ(console_output(output), UNABLE_FIND);
    const std::string log = log_text(loader_id);
    EXPECT_TRUE(contains(log, "remote connection refused, peer is not this user")) << log;
    EXPECT_FALSE(contains(log, "remote cmd:")) << log;
    EXPECT_EQ(count_top_windows(0, "Zintra"), 1) << "the second Loader did not end";
    EXPECT_TRUE(loader.running());
    EXPECT_EQ(loader_setting("file"), "-");
}
