// zintra_reboot against a scripted Loader, on virtual boards.
#include "utility_test.h"

#include "remote/ports.h"
#include "tests/vboard/vboard.h"

#include <algorithm>
#include <mutex>

namespace road {
namespace {

const std::string NOTICE = "This error should never happen.  Please report this to ";

std::string repeated(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; i++) out += text;
    return out;
}

bool has_event(int board, const std::string& word)
{
    vboard::BoardState st = vboard::board_state(board);
    return std::any_of(st.events.begin(), st.events.end(),
                       [&](const std::string& e) { return e.compare(0, word.size(), word) == 0; });
}

// Positions of the lines in the output, in order; -1 for a missing one.
std::vector<size_t> positions(const std::string& output, const std::vector<std::string>& lines)
{
    std::vector<size_t> at;
    for (const std::string& line : lines) at.push_back(output.find(line));
    return at;
}

// A Loader in automatic mode that counts the board online once it is in its
// bootloader, as the real one's poll would.
void serve_as_loader_that_finds(FakeLoader& loader, int board)
{
    loader.state.auto_mode = 1;
    loader.state.before_status = [board](FakeState& s) {
        if (s.online_count == 0 && vboard::board_state(board).mode == vboard::Mode::bootloader) s.online_count = 1;
    };
    loader.serve_like_loader();
}

using RebootTest = UtilityTest;

TEST_F(RebootTest, WithoutCandidatesItPollsFiftyTimesAndAsksForTheButton)
{
    FakeLoader& loader = fake();
    loader.state.auto_mode = 1;
    loader.serve_like_loader();
    RunResult r = reboot();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output,
              "Zintra did not respond to a USB-based request to automatically reboot.\n"
              "Please press the PROGRAM MODE BUTTON on your Zintra to upload your sketch.\n");
    // Nothing but the first reading and the fifty polls.
    EXPECT_EQ(loader.received(), repeated("status\n", 51));
}

struct OnlineCase {
    int auto_mode;
    std::string expected_commands;
};

// A board already in bootloader mode is handed to automatic mode; the
// running board beside it is left alone.
TEST_F(RebootTest, ABoardAlreadyInItsBootloaderGetsNoRequest)
{
    int running = add_board("bravo,start=running");
    ASSERT_GT(running, 0);
    for (const OnlineCase& c : {OnlineCase{1, "status\nauto:off\nauto:on\n"}, OnlineCase{0, "status\nauto:on\n"}}) {
        SCOPED_TRACE(c.auto_mode ? "automatic mode on" : "automatic mode off");
        fakes.clear();
        FakeLoader& loader = fake();
        loader.state.online = 1;
        loader.state.online_count = 1;
        loader.state.auto_mode = c.auto_mode;
        loader.serve_like_loader();
        RunResult r = reboot({"-v"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(loader.received(), c.expected_commands);
        EXPECT_EQ(contains(r.output, "send: auto:off\n"), c.auto_mode == 1) << r.output;
        EXPECT_TRUE(contains(r.output, "send: auto:on\n")) << r.output;
        EXPECT_FALSE(contains(r.output, "do_reset")) << r.output;
    }
    EXPECT_TRUE(vboard::board_state(running).termios_bauds.empty());
}

// Serial 1, HID 1, serial 2: only the third answers.  Each request is
// followed by its polls before the next candidate is asked.
TEST_F(RebootTest, CandidatesAreAskedInTurnUntilOneAnswers)
{
    // Enumerated before the HID candidate: were it taken, it would be asked
    // in the candidate's place.
    int other_page = add_board("hid,vid=0x16C0,pid=0x0486,page=0xFF00");
    int s1 = add_board("tty,vid=0x16C0,pid=0x0483");              // a port of the family that does not react
    int h1 = add_board("hid,vid=0x16C0,pid=0x0482,page=0xFFC9");  // refuses the feature report
    int s2 = add_board("lima,start=running,run=serial");
    int foreign = add_board("tty,vid=0x0403,pid=0x6001");
    ASSERT_GT(s1, 0);
    ASSERT_GT(foreign, 0);
    const std::string s1_tty = vboard::board_state(s1).tty, s2_tty = vboard::board_state(s2).tty;
    FakeLoader& loader = fake();
    // Which status block first showed the board: the utility must stop at
    // that one, however long the board took to get there.
    int statuses = 0, shown_in = 0;
    loader.state.before_status = [s2, &statuses, &shown_in](FakeState& s) {
        statuses++;
        if (s.online_count == 0 && vboard::board_state(s2).mode == vboard::Mode::bootloader) {
            s.online_count = 1;
            shown_in = statuses;
        }
    };
    loader.serve_like_loader();
    RunResult r = reboot({"-v"}, 60000);
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<size_t> at =
        positions(r.output, {"do_reset (serial) " + s1_tty, "do_reset (hid)\n", "error sending reboot command\n",
                             "do_reset (serial) " + s2_tty, "Success\n"});
    for (size_t i = 0; i < at.size(); i++) ASSERT_NE(at[i], std::string::npos) << i << "\n" << r.output;
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << r.output;
    // Forty-one polls after each of the first two requests.
    EXPECT_TRUE(contains(r.output.substr(at[0], at[1] - at[0]), "status read, retry 40\n"));
    EXPECT_FALSE(contains(r.output.substr(at[0], at[1] - at[0]), "status read, retry 41\n"));
    // The board answered the third request while it was waited for, and
    // the first status that counted it online ended the run.
    const std::string after_last_request = r.output.substr(at[3]);
    EXPECT_TRUE(contains(after_last_request, "status read, retry 0\n")) << r.output;
    EXPECT_FALSE(contains(after_last_request, "did not respond")) << r.output;
    {
        std::lock_guard<std::mutex> hold(loader.state_lock);
        EXPECT_GT(shown_in, 0) << "the board never reached its bootloader";
        EXPECT_EQ(statuses, shown_in) << "status blocks read after the one that showed the board";
    }
    EXPECT_EQ(loader.received().find("auto:on\n"), 7u) << "automatic mode goes on right after the first status";

    // The port that did not react was set to 134 baud and back.
    vboard::BoardState first = vboard::board_state(s1);
    ASSERT_EQ(first.termios_bauds.size(), 2u);
    EXPECT_EQ(first.termios_bauds[0], 134);
    EXPECT_EQ(first.termios_bauds[1], 9600);
    EXPECT_TRUE(has_event(h1, "refused feature report"));
    EXPECT_TRUE(has_event(s2, "entering bootloader: 134 baud"));
    EXPECT_FALSE(has_event(other_page, "refused feature report")) << "another usage page is no candidate";
    EXPECT_TRUE(vboard::board_state(foreign).termios_bauds.empty());
}

// A board whose firmware looks at the line settings now and then sees the
// request only when 134 baud stands a while; the port is set back after it.
TEST_F(RebootTest, The134BaudRequestStandsLongEnoughToBeSeen)
{
    int board = add_board("bravo,start=running,baud_hold_ms=10,leave_ms=1000,avr_cycles=200000");
    ASSERT_GT(board, 0);
    serve_as_loader_that_finds(fake(), board);
    RunResult r = reboot({"-v"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "Success\n")) << r.output;
    EXPECT_TRUE(has_event(board, "entering bootloader: 134 baud"));
    EXPECT_EQ(vboard::board_state(board).termios_bauds, (std::vector<int>{134, 9600}));
}

TEST_F(RebootTest, ARunningHidBoardGetsTheGuardedFeatureReport)
{
    int board = add_board("kilo,start=running,run=hid");
    ASSERT_GT(board, 0);
    serve_as_loader_that_finds(fake(), board);
    RunResult r = reboot({"-v", "ignored"});
    EXPECT_EQ(r.status, 0) << r.output;
    vboard::BoardState st = vboard::board_state(board);
    ASSERT_EQ(st.feature_reports.size(), 1u);
    EXPECT_EQ(st.feature_reports[0].size(), 5u);
    EXPECT_TRUE(has_event(board, "feature reboot guard"));
    EXPECT_FALSE(contains(r.output, "error sending"));
}

// The board was counted online between the first reading and the first
// poll (it entered its bootloader on its own, or the request went fast): the
// first poll, which follows the request at once, already ends the run.
TEST_F(RebootTest, AFirstPollThatAlreadyShowsTheBoardEndsTheRun)
{
    int board = add_board("lima,start=running,run=serial");
    ASSERT_GT(board, 0);
    FakeLoader& loader = fake();
    loader.state.auto_mode = 1;
    int blocks = 0;
    loader.state.before_status = [&blocks](FakeState& s) {
        if (++blocks == 2) s.online_count = 1;
    };
    loader.serve_like_loader();
    RunResult r = reboot({"-v"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(loader.received(), "status\nstatus\n");
    std::vector<size_t> at = positions(r.output, {"do_reset (serial)", "status read, retry 0\n", "Success\n"});
    for (size_t i = 0; i < at.size(); i++) ASSERT_NE(at[i], std::string::npos) << i << "\n" << r.output;
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << r.output;
    EXPECT_FALSE(contains(r.output, "retry 1")) << r.output;
}

TEST_F(RebootTest, OnlyAnExactFirstMinusVIsVerbose)
{
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-V"}, {"x", "-v"}, {"-verbose"}, {"-v "}}) {
        fakes.clear();
        FakeLoader& loader = fake();
        loader.state.before_status = [](FakeState& s) { s.online_count++; };
        loader.serve_like_loader();
        RunResult r = reboot(arguments);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "") << arguments[0];
    }
}

struct RebootRefusal {
    const char* name;
    std::function<void(FakeState&)> setup;
    std::string expected_output;
};

TEST_F(RebootTest, EachRefusalHasItsMessageAndStatusOne)
{
    const RebootRefusal cases[] = {
        {"old Loader", [](FakeState& s) { s.greeting = "Zintra Loader 1.01\r\n"; },
         "Please upgrade Zintra Loader application.  Found version 1.01, but the minimum required is 1.02.\n"},
        {"unreadable", [](FakeState& s) { s.readable = 0; },
         "Zintra Loader is unable to read your compiled sketch (r)  " + NOTICE},
        {"busy", [](FakeState& s) { s.state = 1; },
         "Zintra Loader is currently busy with another operation (r).  Please try again in a few seconds, or "
         "restart Zintra Loader.\n"},
    };
    for (const RebootRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        fakes.clear();
        FakeLoader& loader = fake();
        c.setup(loader.state);
        loader.serve_like_loader();
        RunResult r = reboot();
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(starts_with(r.output, c.expected_output)) << r.output;
    }
}

TEST_F(RebootTest, AVersionTheOtherUtilityRefusesIsAcceptedHere)
{
    FakeLoader& loader = fake();
    loader.state.greeting = "Zintra Loader 1.5\r\n";
    loader.state.before_status = [](FakeState& s) { s.online_count++; };
    loader.serve_like_loader();
    RunResult r = reboot({"-v"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "found Zintra Loader, version 1.05\n")) << r.output;
}

// Status blocks that come a second late still count; seven seconds is
// beyond the wait for one, and the run fails as a broken status does.
TEST_F(RebootTest, AStatusLateBySecondsIsWaitedForUpToItsLimit)
{
    int statuses = 0;
    {
        SCOPED_TRACE("one second late");
        FakeLoader& loader = fake();
        loader.state.auto_mode = 1;
        loader.state.status_delay_ms = 1000;
        loader.state.before_status = [&statuses](FakeState& s) {
            if (++statuses == 2) s.online_count++;  // a board came online after the request
        };
        loader.serve_like_loader();
        RunResult r = reboot({"-v"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(contains(r.output, "status read, retry 0\nSuccess\n")) << r.output;
    }
    {
        SCOPED_TRACE("seven seconds late");
        fakes.clear();
        FakeLoader& loader = fake();
        loader.state.auto_mode = 1;
        loader.state.status_delay_ms = 7000;
        loader.serve_like_loader();
        RunResult r = reboot();
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(starts_with(r.output, "Error reading Zintra Loader status!  (tr)" + NOTICE)) << r.output;
    }
}

struct BrokenRebootLoader {
    const char* name;
    FakeLoader::Script script;
    std::string expected_output;
};

TEST_F(RebootTest, ALoaderThatMisbehavesEndsTheRunWithStatusOne)
{
    const BrokenRebootLoader cases[] = {
        {"garbage instead of a greeting", [](FakeConnection& c) { c.send("\xff\xfe\x01garbage\n"); },
         "Unable find Zintra Loader.  Is the Zintra Loader application running?\n"},
        {"closes during the polls",
         [](FakeConnection& c) {
             c.send(REMOTE_GREETING);
             c.line();
             c.send(status_block(FakeState{}));  // automatic mode off
             c.line();
             c.send("Ok\r\n");
             c.line();
             c.send("dir:/x/\nfile:");
         },
         "Error reading Zintra Loader status!  (tr)" + NOTICE},
        {"refuses automatic mode",
         [](FakeConnection& c) {
             c.send(REMOTE_GREETING);
             c.line();
             c.send(status_block(FakeState{}));
             c.line();
             c.send("Err, file not readable\r\n");
             c.line(3000);
         },
         "Unable to configure Zintra Loader to Auto mode!  " + NOTICE},
    };
    for (const BrokenRebootLoader& c : cases) {
        SCOPED_TRACE(c.name);
        fakes.clear();
        fake().serve(c.script);
        RunResult r = reboot();
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(starts_with(r.output, c.expected_output)) << r.output;
    }
}

}  // namespace
}  // namespace road
