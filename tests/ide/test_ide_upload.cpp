// Debian's Arduino IDE uploads a sketch through the board platform of
// packaging/ide/arduino: it compiles the sketch for the Zintra Bravo with
// the Arduino AVR core, runs the platform's upload recipe, and the real
// utilities and Loader program a running serial board of the virtual rig.
//
// The IDE is slow to start and to compile, so the cases share one process:
// one X server, one rig, one sketchbook and one build folder, which the
// second upload finds already built.  The first upload starts the Loader
// (none runs yet); the second finds it running.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <thread>

#include "remote/ports.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/road/road_support.h"
#include "tests/vboard/vboard.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const SKETCH =
    "void setup() { pinMode(LED_BUILTIN, OUTPUT); Serial.begin(9600); }\n"
    "void loop() {\n"
    "  digitalWrite(LED_BUILTIN, HIGH); delay(200);\n"
    "  digitalWrite(LED_BUILTIN, LOW); delay(200);\n"
    "  Serial.println(\"zintra\");\n"
    "}\n";

// A running serial Bravo: 16C0:0483 on a ttyACM node, back to running after
// it was programmed (the sketch runs in the simulator up to the cycle bound).
// It leaves the bus a while after the 134-baud request, so that the port's
// restore after the held rate still reaches it.
const char* const RUNNING_BRAVO = "bravo,start=running,avr_cycles=200000,leave_ms=1000";

bool has_event(const vboard::BoardState& st, const std::string& word)
{
    return std::any_of(st.events.begin(), st.events.end(),
                       [&](const std::string& e) { return e.compare(0, word.size(), word) == 0; });
}

std::string board_record(int board)
{
    std::string text;
    for (const std::string& e : vboard::board_state(board).events) text += e + "\n";
    return text;
}

struct IdeRun {
    int status = -1;  // -1: killed at the time limit
    double seconds = 0;
};

// Everything the cases share.
struct Session {
    e2e::XServer x;
    std::string error;
    road::TempDir temp;
    std::string sketchbook, sketch, build, home, tools, loader_pid_file;
    std::vector<std::string> env;
    int runs = 0;
};

Session* session = nullptr;

class IdeUpload : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        session = new Session;
        Session& s = *session;
        if (!s.x.start(&s.error)) return;
        if (!vboard::rig_start(&s.error)) return;
        const std::string root = s.temp.path();
        s.sketchbook = root + "/sketchbook";
        s.sketch = root + "/Blink/Blink.ino";
        s.build = root + "/build";
        s.home = root + "/home";
        s.tools = root + "/tools";
        s.loader_pid_file = root + "/loader.pid";
        const std::string platform = s.sketchbook + "/hardware/zintra/avr";
        std::error_code error;
        for (const std::string& dir : {platform, root + "/Blink", s.build, s.home, root + "/tmp", root + "/run"}) {
            std::filesystem::create_directories(dir, error);
        }
        // The platform as it is shipped, and the local file that says where
        // the programs are, as the README tells a user to write it.
        for (const char* name : {"boards.txt", "platform.txt"}) {
            std::filesystem::copy_file(std::string(ZINTRA_IDE_PLATFORM_DIR) + "/" + name, platform + "/" + name, error);
            if (error) {
                s.error = std::string("cannot copy ") + name + ": " + error.message();
                return;
            }
        }
        e2e::write_file(platform + "/platform.local.txt", "tools.zintra.path=" + s.tools + "\n");
        e2e::write_file(s.sketch, SKETCH);
        // The Loader in the tools folder records its process id, so that
        // the suite can end the one the IDE's upload started.
        if (!road::make_tools_dir(s.tools, ZINTRA_LOADER_PATH, s.loader_pid_file)) {
            s.error = "cannot make the tools folder";
            return;
        }
        s.env = vboard::child_environment();
        road::set_env(&s.env, "HOME", s.home);
        road::set_env(&s.env, "XDG_CONFIG_HOME", root + "/config");
        road::set_env(&s.env, "TMPDIR", root + "/tmp");
        road::set_env(&s.env, "XDG_RUNTIME_DIR", root + "/run");
        e2e::set_toolkit_environment(&s.env, s.x.display);
    }

    static void TearDownTestSuite()
    {
        if (!session) return;
        pid_t loader = static_cast<pid_t>(std::atoi(e2e::read_file(session->loader_pid_file).c_str()));
        if (loader > 0) {
            kill(loader, SIGTERM);
            e2e::wait_until([&] { return kill(loader, 0) != 0; }, 5000);
            if (kill(loader, 0) == 0) kill(loader, SIGKILL);
        }
        if (vboard::rig_running()) vboard::rig_stop();
        session->x.stop();
        delete session;
        session = nullptr;
    }

    void SetUp() override
    {
        if (!session->error.empty()) FAIL() << session->error;
        ASSERT_EQ(system("command -v arduino >/dev/null"), 0) << "arduino is not installed (scripts/setup installs it)";
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::printf("--- IDE output\n%s", e2e::read_file(log_path()).c_str());
            for (int id : vboard::board_ids()) std::printf("--- board %d record\n%s", id, board_record(id).c_str());
        }
        for (int id : vboard::board_ids()) vboard::board_remove(id);
    }

    std::string log_path() const { return session->temp.path() + "/ide-" + std::to_string(session->runs) + ".log"; }

    // The IDE's own command line: compile, then the platform's upload recipe.
    IdeRun upload()
    {
        Session& s = *session;
        s.runs++;
        const std::vector<std::string> argv = {"arduino", "--upload",
                                               "--board", "zintra:avr:bravo",
                                               "--port",  "/dev/ttyACM0",
                                               "--pref",  "sketchbook.path=" + s.sketchbook,
                                               "--pref",  "build.path=" + s.build,
                                               s.sketch};
        IdeRun run;
        const Clock::time_point start = Clock::now();
        pid_t pid = e2e::spawn(argv, s.env, log_path());
        if (pid < 0) return run;
        int wstatus = 0;
        bool ended = e2e::wait_until([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; }, 240000, 50);
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ended) {
            kill(-pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            return run;
        }
        if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
        std::printf("the IDE took %.1f s\n", run.seconds);
        return run;
    }

    bool loader_listens()
    {
        e2e::Client client;
        std::string greeting;
        return client.open(remote_ports[0], &greeting) && greeting == REMOTE_GREETING;
    }

    // The board asked by 134 baud, programmed with the HEX file the IDE
    // built, and running it.
    void expect_uploaded(int board)
    {
        ASSERT_TRUE(vboard::wait_mode(board, vboard::Mode::running, 30000)) << "the board did not run again";
        vboard::BoardState st = vboard::board_state(board);
        EXPECT_TRUE(has_event(st, "entering bootloader: 134 baud"));
        EXPECT_EQ(st.termios_bauds, (std::vector<int>{134, 9600})) << "the port's rate was not put back";
        e2e::Image built;
        ASSERT_TRUE(e2e::read_hex(session->build + "/Blink.ino.hex", &built)) << "the IDE left no HEX file";
        ASSERT_TRUE(built.block_has_data(0, 0x100)) << "the HEX file holds no program";
        EXPECT_EQ(e2e::compare_flash(built, st.flash, st.block_writes, st.block_size), "");
        EXPECT_FALSE(has_event(st, "refused")) << "a report was refused";
    }
};

TEST_F(IdeUpload, WithoutALoaderTheUploadStartsOneAndProgramsTheRunningBoard)
{
    ASSERT_FALSE(loader_listens()) << "a Loader runs already";
    int board = vboard::board_add(RUNNING_BRAVO);
    ASSERT_GT(board, 0);
    IdeRun run = upload();
    ASSERT_NE(run.status, -1) << "the IDE did not end within 240 s";
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(e2e::read_file(log_path()).find("Opening Zintra Loader..."), std::string::npos);
    expect_uploaded(board);
    EXPECT_TRUE(loader_listens()) << "the Loader the upload started does not run";
}

TEST_F(IdeUpload, WithTheLoaderRunningTheUploadProgramsAFreshBoard)
{
    if (!loader_listens()) {
        // Run alone: a Loader from the tools folder, as the first case leaves it.
        e2e::spawn({session->tools + "/zintra"}, session->env, session->temp.path() + "/loader.log");
        ASSERT_TRUE(e2e::wait_until([&] { return loader_listens(); }, 30000, 100)) << "the Loader did not start";
    }
    const std::string pid_before = e2e::read_file(session->loader_pid_file);
    int board = vboard::board_add(RUNNING_BRAVO);
    ASSERT_GT(board, 0);
    IdeRun run = upload();
    ASSERT_NE(run.status, -1) << "the IDE did not end within 240 s";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(e2e::read_file(log_path()).find("Opening Zintra Loader..."), std::string::npos);
    expect_uploaded(board);
    EXPECT_EQ(e2e::read_file(session->loader_pid_file), pid_before) << "a second Loader was started";
}

}  // namespace
