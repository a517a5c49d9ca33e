// zintra_post_compile against a scripted Loader.
#include "utility_test.h"

#include "remote/ports.h"

namespace road {
namespace {

// Runs zintra_post_compile as a process of its own against a scripted Loader and checks its exit
// status, its output and the text the Loader received. A successful run sends a comment, the
// directory, the file and a status request, then "auto:on" if the status shows automatic mode off;
// with "-reboot" the process then becomes the reboot utility, which makes a second connection. A
// fake's state is set before it serves, and loops over Loader cases drop the old fakes first so
// that the port is free again.
const std::string COMMENT = "comment: Velquin 1.22 - LINUX\n";
// Breaks off before the end of the sentence, so messages that contain it are compared with
// starts_with().
const std::string NOTICE = "This error should never happen (when using Arduino).  Please report this to ";

using PostCompileTest = UtilityTest;

TEST_F(PostCompileTest, HandsTheFileOverAndSwitchesAutomaticModeOn)
{
    FakeLoader& loader = fake();
    loader.serve_like_loader();
    RunResult r = post_compile({"-path=/home/u/build", "-file=sketch.ino"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    // The utility itself adds the final '/' to the directory and ".hex" to the file name.
    EXPECT_EQ(loader.received(), COMMENT + "dir:/home/u/build/\nfile:sketch.ino.hex\nstatus\nauto:on\n");
}

TEST_F(PostCompileTest, AutomaticModeAlreadyOnIsLeftAlone)
{
    FakeLoader& loader = fake();
    loader.state.auto_mode = 1;
    loader.serve_like_loader();
    // The quotes around the path are removed, and a '/' is added even after one that is already
    // there, hence "//" below. An empty -tools does no harm without -reboot.
    RunResult r = post_compile({"-file=a", "-path=\"/with space/\"", "-tools="});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(loader.received(), COMMENT + "dir:/with space//\nfile:a.hex\nstatus\n");
}

// A Loader busy for a second (reading a large file, a loaded machine)
// answers the status late: well within the wait for it.
TEST_F(PostCompileTest, AStatusOneSecondLateIsWaitedFor)
{
    FakeLoader& loader = fake();
    loader.state.status_delay_ms = 1000;
    loader.serve_like_loader();
    RunResult r = post_compile({"-path=/p", "-file=late"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(loader.received(), COMMENT + "dir:/p/\nfile:late.hex\nstatus\nauto:on\n");
}

// With automatic mode off and no board online, the utility switches
// automatic mode on itself before it becomes the reboot utility, which then
// finds it on.
TEST_F(PostCompileTest, RebootWithAutomaticModeOffAndNoBoardSwitchesItOnFirst)
{
    FakeLoader& loader = fake();
    // Runs before a status block goes out. On the reboot utility's connection the count rises with
    // each status, so its second reading is higher than its first and it stops there, after two
    // requests.
    loader.state.before_status = [&loader](FakeState& s) {
        if (loader.connections() >= 2 && s.auto_mode) s.online_count++;
    };
    loader.serve_like_loader();
    RunResult r = post_compile({"-path=/p", "-file=f", "-reboot", "-tools=" + tools});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(loader.connections(), 2);
    // Its own connection ends with "auto:on"; the reboot utility's begins
    // with a status and sends no "auto:on" of its own.
    const std::string own = COMMENT + "dir:/p/\nfile:f.hex\nstatus\nauto:on\n";
    const std::string all = loader.received();
    // Fatal, because substr() below throws when the text is shorter than `own`.
    ASSERT_EQ(all.compare(0, own.size(), own), 0) << all;
    EXPECT_EQ(all.substr(own.size()), "status\nstatus\n");
}

TEST_F(PostCompileTest, MissingFileOrPathPrintsTheUsage)
{
    // File and path are both required; -reboot and -tools do not make up for them.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"-path=/p"}, {"-file=f"}, {"-reboot", "-tools=/t"}}) {
        RunResult r = post_compile(arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(
            starts_with(r.output, "\nzintra_post_compile - inform the Zintra Loader of freshly compiled code\n"))
            << r.output;
        EXPECT_FALSE(contains(r.output, "-reboot"));
    }
}

struct Refusal {
    const char* name;
    std::function<void(FakeState&)> setup;
    std::string expected_output;
    std::string expected_received;  // what reached the Loader
};

TEST_F(PostCompileTest, EachRefusalHasItsMessageAndStatusOne)
{
    // What has been sent once the file is named. The old Loader is turned away before even the
    // comment, the unreadable file before "status", and the last two cases after it.
    const std::string handed = COMMENT + "dir:/p/\nfile:f.hex\n";
    const Refusal cases[] = {
        {"old Loader", [](FakeState& s) { s.greeting = "Zintra Loader 1.5\r\n"; },
         "Please upgrade Zintra Loader application.  Found version 1.05, but the minimum required is 1.06.\n", ""},
        {"file unreadable", [](FakeState& s) { s.file_reply = "Ok, file unreadable"; },
         "Zintra Loader could not find the file f\n", handed},
        {"not readable in the status", [](FakeState& s) { s.readable = 0; },
         "Zintra Loader is unable to read your compiled sketch (p) " + NOTICE, handed + "status\n"},
        {"busy", [](FakeState& s) { s.state = 3; },
         "Zintra Loader is currently busy with another operation (p).  Please try again in a few seconds, or "
         "restart Zintra Loader.\n",
         handed + "status\n"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        fakes.clear();
        FakeLoader& loader = fake();
        c.setup(loader.state);
        loader.serve_like_loader();
        // -reboot and the tools folder are given on purpose: a utility that went on after a
        // refusal would show up as a second connection.
        RunResult r = post_compile({"-path=/p", "-file=f", "-reboot", "-tools=" + tools});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(starts_with(r.output, c.expected_output)) << r.output;
        EXPECT_EQ(loader.received(), c.expected_received);
        EXPECT_EQ(loader.connections(), 1) << "the reboot utility must not run";
    }
}

struct BrokenLoader {
    const char* name;
    // Plays the whole connection, greeting included; the connection closes when it returns.
    FakeLoader::Script script;
    std::string expected_output;
};

TEST_F(PostCompileTest, ALoaderThatMisbehavesGetsTheMessageOfTheStepThatFailed)
{
    const BrokenLoader cases[] = {
        {"closes after the greeting", [](FakeConnection& c) { c.send(REMOTE_GREETING); },
         "Zintra Loader error responding to comment\n"},
        {"answers the comment with garbage",
         [](FakeConnection& c) {
             c.send(REMOTE_GREETING);
             c.line();
             c.send("\x01\xff garbage\r\n");
             // Keeps the connection open a while, so that the bad reply itself and not a close
             // causes the failure.
             c.line(3000);
         },
         "Zintra Loader error responding to comment\n"},
        {"never answers the directory",
         [](FakeConnection& c) {
             c.send(REMOTE_GREETING);
             c.line();
             c.send("Ok\r\n");
             c.line(3000);
         },
         "Zintra Loader could not find the directory /p\n"},
        {"closes in the middle of the status block",
         [](FakeConnection& c) {
             c.send(REMOTE_GREETING);
             c.line();
             c.send("Ok\r\n");
             c.line();
             c.line();
             // Two replies in one send, for the directory and the file; the utility must read them
             // as two lines.
             c.send("Ok\r\nOk\r\n");
             c.line();
             c.send("dir:/p/\nfile:f.hex\nreadable:1\n");
         },
         "Error reading Zintra Loader status!  (tpc)" + NOTICE},
        {"never ends the status block",
         [](FakeConnection& c) {
             c.send(REMOTE_GREETING);
             c.line();
             c.send("Ok\r\n");
             c.line();
             c.line();
             c.send("Ok\r\nOk\r\n");
             c.line();
             c.send("readable:1\n");
             c.line(4000);
         },
         "Error reading Zintra Loader status!  (tpc)" + NOTICE},
    };
    for (const BrokenLoader& c : cases) {
        SCOPED_TRACE(c.name);
        fakes.clear();
        fake().serve(c.script);
        RunResult r = post_compile({"-path=/p", "-file=f"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(starts_with(r.output, c.expected_output)) << r.output;
    }
}

TEST_F(PostCompileTest, OddArgumentsAreSentAsTheyAre)
{
    FakeLoader& loader = fake();
    loader.state.auto_mode = 1;
    loader.serve_like_loader();
    const std::string long_dir = "/" + std::string(10240, 'd');
    // A later -path replaces an earlier one, so the lone quote in the middle leaves no trace. The
    // directory has 10241 characters and must not be cut; the bytes \xff\xfe, which are not valid
    // UTF-8, pass unchanged.
    RunResult r = post_compile({"-path=" + long_dir, "-file=\xff\xfe sketch", "-path=\"", "-path=" + long_dir});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(loader.received(), COMMENT + "dir:" + long_dir + "/\nfile:\xff\xfe sketch.hex\nstatus\n");

    // `loader` refers to an object that is gone after this line; the second half has a fake of its
    // own, so received() starts empty.
    fakes.clear();
    FakeLoader& again = fake();
    again.state.auto_mode = 1;
    again.serve_like_loader();
    r = post_compile({"-path=\"", "-file=\"\""});  // too short to be unquoted
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(again.received(), COMMENT + "dir:\"/\nfile:\"\".hex\nstatus\n");
}

TEST_F(PostCompileTest, ALineFeedInANameIsRefusedBeforeTheLoaderIsAsked)
{
    FakeLoader& loader = fake();
    loader.serve_like_loader();
    // Commands end at a line feed, so the rest of such a name would reach the Loader as a command
    // of its own, here "auto:off" or "status.hex". Zero connections below show that the arguments
    // are checked before the Loader is contacted.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-path=/p\nauto:off", "-file=f"}, {"-path=/p", "-file=f\nstatus"}}) {
        RunResult r = post_compile(arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.output, "line feed")) << r.output;
    }
    EXPECT_EQ(loader.connections(), 0);
}

TEST_F(PostCompileTest, WithoutALoaderItNeedsTheToolsDirectoryToStartOne)
{
    // No fake listens, so the utility tries to start a Loader, and for that it needs -tools.
    RunResult r = post_compile({"-path=/p", "-file=f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(starts_with(r.output, "Opening Zintra Loader...\nTools directory is unknown!\n\n" + NOTICE))
        << r.output;
    EXPECT_TRUE(contains(r.output, "Usage:")) << r.output;

    // The tools folder has no Loader in it.
    r = post_compile({"-path=/p", "-file=f", "-tools=" + tools + "/"});
    EXPECT_EQ(r.status, 1);
    // The trailing '/' of -tools is not doubled in the path, unlike the one of -path.
    EXPECT_EQ(r.output, "Opening Zintra Loader...\nCould not start Zintra Loader application! (r=1)\n  attempted: " +
                            tools + "/zintra\n");
}

TEST_F(PostCompileTest, ALoaderThatStartsButNeverListensIsGivenUpAfterTheTries)
{
    // A tools folder of its own, since the shared one has no Loader. /bin/true starts and exits at
    // once, so the start succeeds but nothing ever listens.
    TempDir other;
    const std::string dir = other.path() + "/tools";
    ASSERT_TRUE(make_tools_dir(dir, "/bin/true", other.path() + "/pid"));
    RunResult r = post_compile({"-path=/p", "-file=f", "-tools=" + dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output,
              "Opening Zintra Loader...\nUnable find Zintra Loader.  Is the Zintra Loader application running?\n");
}

TEST_F(PostCompileTest, RebootWithoutToolsDirectoryIsAnErrorAfterTheHandOver)
{
    FakeLoader& loader = fake();
    loader.serve_like_loader();
    RunResult r = post_compile({"-path=/p", "-file=f", "-reboot"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(starts_with(r.output, "Tools directory is unknown!\n")) << r.output;
    // The missing folder matters only when the reboot utility is to be started; by then the Loader
    // has the file and automatic mode is on.
    EXPECT_EQ(loader.received(), COMMENT + "dir:/p/\nfile:f.hex\nstatus\nauto:on\n");
}

// With "-reboot" the process becomes the reboot utility, whose status the
// IDE gets: here the reboot utility finds the file unreadable.
TEST_F(PostCompileTest, TheRebootUtilitysStatusReachesTheCaller)
{
    for (int unreadable_for_reboot : {0, 1}) {
        SCOPED_TRACE(unreadable_for_reboot ? "reboot refuses" : "reboot succeeds");
        fakes.clear();
        FakeLoader& loader = fake();
        // The hook sees the statuses of both utilities. The connection count tells them apart, and
        // the first connection is left alone so that the hand-over succeeds.
        loader.state.before_status = [unreadable_for_reboot, &loader](FakeState& s) {
            if (loader.connections() < 2) return;
            // The reboot utility's connection: its second status sees a board.
            if (unreadable_for_reboot)
                s.readable = 0;
            else
                s.online_count++;
        };
        loader.serve_like_loader();
        RunResult r = post_compile({"-path=/p", "-file=f", "-reboot", "-tools=" + tools});
        EXPECT_EQ(r.status, unreadable_for_reboot ? 1 : 0) << r.output;
        EXPECT_EQ(loader.connections(), 2);
        if (unreadable_for_reboot) {
            // The "(r)" marks the reboot utility's message; post-compile's own has "(p)" in that
            // place.
            EXPECT_TRUE(starts_with(r.output, "Zintra Loader is unable to read your compiled sketch (r)  "))
                << r.output;
        } else {
            EXPECT_EQ(r.output, "");
        }
    }
}

}  // namespace
}  // namespace road
