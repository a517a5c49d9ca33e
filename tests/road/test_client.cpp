// The shared client against a scripted Loader on the fixed ports.
#include "fake_loader.h"
#include "remote/client.h"
#include "remote/ports.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace road {
namespace {

// Greets like the Loader, then runs `then` on the connection.
FakeLoader::Script greet_then(std::function<void(FakeConnection&)> then, std::string greeting = REMOTE_GREETING)
{
    // Both arguments are captured by value: the script runs after greet_then() has returned, so a
    // reference to either would dangle.
    return [then, greeting](FakeConnection& c) {
        c.send(greeting);
        then(c);
    };
}

// Holds the connection open until the client has gone.
void linger(FakeConnection& c)
{
    // A bounded read serves as the wait: its fifteen seconds outlast the 5000 ms that tests give
    // read_line(), so a failed read is not owed to the script closing first. A line from the
    // client would end it too.
    c.line(15000);
}

// connect() covers the common case of one fake on the first port. Tests of the port search call
// fake() themselves, since a port without a listener is a case there.
class ClientTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The client hangs up first because a script in linger() waits for that; dropping the
        // fakes then frees the fixed ports. Tests that loop over cases call this themselves, so it
        // must also work on a client not yet started.
        hang_up(client);
        fakes.clear();
    }
    FakeLoader& fake(uint16_t port)
    {
        // Held by pointer, so the reference returned stays good when the vector grows, until
        // fakes.clear(). The expectation is not fatal because an ASSERT_ needs a function that
        // returns void.
        fakes.push_back(std::make_unique<FakeLoader>());
        EXPECT_TRUE(fakes.back()->listen(port)) << "port " << port;
        return *fakes.back();
    }
    // A connection through find_loader to a fake on the first port.
    void connect(const RemoteClientProfile& profile, std::function<void(FakeConnection&)> then)
    {
        ASSERT_TRUE(remote_client_start(client, profile));
        // The fake has to listen before find_loader() looks. That call consumes the greeting, so
        // the first line a test reads afterwards is the first that `then` sent.
        fake(remote_ports[0]).serve(greet_then(then));
        ASSERT_TRUE(find_loader(client));
    }
    std::vector<std::unique_ptr<FakeLoader>> fakes;
    RemoteClient client;
};

struct GreetingCase {
    const char* greeting;
    bool reboot_accepts, post_compile_accepts;
};

TEST_F(ClientTest, GreetingsAndTheVersionRuleOfEachUtility)
{
    // The minimums are 1.02 for the reboot utility and 1.06 for post-compile. The part after the
    // dot is a whole number: 1.5 is shown as 1.05, so it passes the first and fails the second,
    // while 1.21 passes both. In 2.0 the major version outweighs the minor 0.
    const GreetingCase cases[] = {
        {"Zintra Loader 1.21\r\n", true, true},   {"Zintra Loader 1.21\n", true, true},
        {"Zintra Loader 1.5\r\n", true, false},   {"Zintra Loader 2.0\r\n", true, true},
        {"Zintra Loader 1.01\r\n", false, false},
    };
    for (const GreetingCase& c : cases) {
        for (const RemoteClientProfile* profile : {&REBOOT_CLIENT, &POST_COMPILE_CLIENT}) {
            SCOPED_TRACE(std::string(c.greeting) + (profile == &REBOOT_CLIENT ? " reboot" : " post-compile"));
            // A new client and fake for each pair; the fake leaves scope with the pass and frees
            // the port for the next.
            RemoteClient found;
            ASSERT_TRUE(remote_client_start(found, *profile));
            FakeLoader loader;
            ASSERT_TRUE(loader.listen(remote_ports[0]));
            loader.serve(greet_then(linger, c.greeting));
            ASSERT_TRUE(find_loader(found));
            testing::internal::CaptureStdout();
            bool accepted = check_loader_version(found);
            std::string said = testing::internal::GetCapturedStdout();
            EXPECT_EQ(accepted, profile == &REBOOT_CLIENT ? c.reboot_accepts : c.post_compile_accepts);
            if (!accepted) {
                EXPECT_TRUE(starts_with(said, "Please upgrade Zintra Loader application.  ")) << said;
            }
            hang_up(found);
        }
    }
}

TEST_F(ClientTest, NoGreetingIsNoLoader)
{
    ASSERT_TRUE(remote_client_start(client, REBOOT_CLIENT));
    // One letter short of the real greeting, so a loose comparison would let it through. The
    // counts below show that the search went on and asked each fake just once.
    fake(remote_ports[0]).serve(greet_then(linger, "Zintra Loadr 1.21\r\n"));
    fake(remote_ports[1]).serve(greet_then(linger, "SSH-2.0-OpenSSH\r\n"));
    EXPECT_FALSE(find_loader(client));
    EXPECT_EQ(client.error, ClientError::no_loader);
    EXPECT_EQ(fakes[0]->connections(), 1);
    EXPECT_EQ(fakes[1]->connections(), 1);
}

TEST_F(ClientTest, RebootUtilityPassesOverASilentPortAndAnEmptyOne)
{
    ASSERT_TRUE(remote_client_start(client, REBOOT_CLIENT));
    fake(remote_ports[0]).stay_silent();  // connections wait in its backlog, unanswered
    // Nothing on the second port; the Loader on the third.
    FakeLoader& loader = fake(remote_ports[2]);
    loader.serve_like_loader();
    ASSERT_TRUE(find_loader(client));
    EXPECT_EQ(loader.connections(), 1);
    ASSERT_TRUE(read_status(client));  // the connection kept is the Loader's
}

TEST_F(ClientTest, PostCompileStopsAtTheFirstPortNobodyListensOn)
{
    ASSERT_TRUE(remote_client_start(client, POST_COMPILE_CLIENT));
    // The first port has no listener, which ends the search for this profile. Zero connections
    // below show that the Loader was never tried.
    FakeLoader& loader = fake(remote_ports[1]);
    loader.serve_like_loader();
    EXPECT_FALSE(find_loader(client));
    EXPECT_EQ(client.error, ClientError::no_loader);
    EXPECT_EQ(loader.connections(), 0);
}

TEST_F(ClientTest, PostCompileGoesOnAfterAPortThatAnsweredWrongly)
{
    ASSERT_TRUE(remote_client_start(client, POST_COMPILE_CLIENT));
    // "Zintra" has no line feed and may still be buffered when the client moves on; kept, it would
    // turn the next greeting into "ZintraZintra Loader 1.21".
    fake(remote_ports[0]).serve(greet_then(linger, "hello\r\nZintra"));  // leftovers must not reach port 2
    FakeLoader& loader = fake(remote_ports[1]);
    loader.serve_like_loader();
    ASSERT_TRUE(find_loader(client));
    EXPECT_EQ(client.version.minor, 21);
}

TEST_F(ClientTest, TwoLinesInOneSegmentNeedNoSecondWait)
{
    connect(REBOOT_CLIENT, [](FakeConnection& c) {
        // One send, so the first read may take in both lines and must keep the second.
        c.send("Ok\r\nErr, not idle\r\n");
        linger(c);
    });
    char line[256];
    ASSERT_TRUE(read_line(client, line, sizeof line, 5000));
    EXPECT_STREQ(line, "Ok");
    // No time to wait at all: the line must come from the buffer.
    ASSERT_TRUE(read_line(client, line, sizeof line, 0));
    EXPECT_STREQ(line, "Err, not idle");
    EXPECT_FALSE(read_line(client, line, sizeof line, 0));
}

TEST_F(ClientTest, ALongLineIsCutAndTheNextOneIsIntact)
{
    for (const RemoteClientProfile* profile : {&REBOOT_CLIENT, &POST_COMPILE_CLIENT}) {
        SCOPED_TRACE(profile == &REBOOT_CLIENT ? "reboot" : "post-compile");
        TearDown();
        connect(*profile, [](FakeConnection& c) {
            // The caller's 2048 bytes hold 2047 characters and the terminator. The other 953 are
            // dropped with their line end, so the next read starts at "state:0" and not in the
            // rest of the long line.
            c.send(std::string(3000, 'x') + "\r\nstate:0\n");
            linger(c);
        });
        std::vector<char> line(2048);
        ASSERT_TRUE(read_line(client, line.data(), line.size(), 5000));
        EXPECT_EQ(std::string(line.data()), std::string(2047, 'x'));
        ASSERT_TRUE(read_line(client, line.data(), line.size(), 5000));
        EXPECT_STREQ(line.data(), "state:0");
    }
}

TEST_F(ClientTest, AFullBufferWithoutALineFeedEndsTheReadInsteadOfSpinning)
{
    connect(POST_COMPILE_CLIENT, [](FakeConnection& c) {
        // A hundred bytes more than the receive buffer holds: it fills, no line is complete and
        // there is no room to receive more, so the read has to give up.
        c.send(std::string(POST_COMPILE_CLIENT.receive_buffer_size + 100, 'y'));
        linger(c);
    });
    char line[80];
    EXPECT_FALSE(read_line(client, line, sizeof line, 5000));
}

TEST_F(ClientTest, APeerThatClosesEndsTheRead)
{
    connect(REBOOT_CLIENT, [](FakeConnection& c) { c.send("partial"); });
    char line[256];
    // The fragment has no line feed, so it is not handed out as a line, on a repeated read either.
    EXPECT_FALSE(read_line(client, line, sizeof line, 5000));
    EXPECT_FALSE(read_line(client, line, sizeof line, 5000));
}

TEST_F(ClientTest, StatusLinesInAnyOrderAndUnknownOnesSkipped)
{
    connect(REBOOT_CLIENT, [](FakeConnection& c) {
        c.line();
        // online_count comes ahead of online, so a key matched by its first letters alone would
        // put 7 into online. One line ends with a carriage return as well and must read the same.
        c.send("online_count:7\nbogus:3\nstate:0\nonline:1\ncode_size:1\nreadable:1\r\noffline_count:2\nauto:1\nEOT\n");
        c.line();
        c.send("online_count:8\nEOT\n");  // a block with lines missing
        linger(c);
    });
    client.status = LoaderStatus();
    ASSERT_TRUE(read_status(client));
    EXPECT_EQ(client.status.online_count, 7u);
    EXPECT_EQ(client.status.online, 1);  // not taken from "online_count"
    EXPECT_EQ(client.status.offline_count, 2u);
    EXPECT_EQ(client.status.readable, 1);
    EXPECT_EQ(client.status.auto_mode, 1);
    EXPECT_EQ(client.status.state, 0);
    ASSERT_TRUE(read_status(client));
    // read_status() leaves fields that the block does not name as they were; a caller that wants
    // no old values resets status first, as above.
    EXPECT_EQ(client.status.online_count, 8u);
    EXPECT_EQ(client.status.online, 1);  // kept
}

struct PiecesCase {
    const char* name;
    std::vector<std::string> pieces;
};

// A block that reaches the client in pieces (a loaded Loader, a small socket
// buffer) is read as the pieces come, whatever they cut: a line, a key, the
// line feed after "EOT".
TEST_F(ClientTest, AStatusBlockInPiecesIsReadAsItArrives)
{
    const std::string block =
        "dir:/w/"
        "\nfile:a.hex\nreadable:1\nauto:1\nonline:0\nonline_count:5\noffline_count:4\nstate:0\ncode_size:32256\nEOT\n";
    std::vector<std::string> bytes;
    for (char c : block) bytes.push_back(std::string(1, c));
    const PiecesCase cases[] = {
        {"byte by byte", bytes},
        {"inside a key",
         {"dir:/w/\nfile:a.hex\nreadable:1\nauto:1\nonline:0\nonli",
          "ne_count:5\noffline_count:4\nstate:0\ncode_size:32256\nEOT\n"}},
        {"inside a number",
         {"dir:/w/\nfile:a.hex\nreadable:1\nauto:1\nonline:0\nonline_count:", "5",
          "\noffline_count:4\nstate:0\ncode_size:32256\nEOT\n"}},
        {"before the last line feed", {block.substr(0, block.size() - 1), "\n"}},
    };
    for (const PiecesCase& p : cases) {
        SCOPED_TRACE(p.name);
        TearDown();
        const std::vector<std::string> pieces = p.pieces;
        connect(REBOOT_CLIENT, [pieces](FakeConnection& c) {
            c.line();
            for (const std::string& piece : pieces) {
                c.send(piece);
                // The pause lets a piece arrive by itself rather than merged with the next. The
                // block is 105 bytes, so byte by byte it gets 1 ms each; two or three pieces can
                // afford 40 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds(pieces.size() > 10 ? 1 : 40));
            }
            linger(c);
        });
        client.status = LoaderStatus();
        ASSERT_TRUE(read_status(client));
        EXPECT_EQ(client.status.online_count, 5u);
        EXPECT_EQ(client.status.offline_count, 4u);
        EXPECT_EQ(client.status.readable, 1);
        EXPECT_EQ(client.status.auto_mode, 1);
        EXPECT_EQ(client.status.online, 0);
        // Nothing of the block is left over for the next reply.
        char line[256];
        EXPECT_FALSE(read_line(client, line, sizeof line, 0));
    }
}

struct BrokenBlock {
    const char* name;
    std::function<void(FakeConnection&)> script;
};

TEST_F(ClientTest, AStatusBlockThatStopsShortIsAFailureWithItsMessage)
{
    const BrokenBlock cases[] = {
        {"closed mid-block",
         [](FakeConnection& c) {
             c.line();
             c.send("dir:/x/\nfile:a.hex\nreadable:1\nau");
         }},
        {"silent",
         [](FakeConnection& c) {
             c.line();
             linger(c);
         }},
        {"lines without end",
         [](FakeConnection& c) {
             c.line();
             std::string flood;
             // 1200 lines of 11 bytes are 13200 bytes without an "EOT". The connection stays open,
             // so the client has to end the read by itself.
             for (int i = 0; i < 1200; i++) flood += "readable:1\n";
             c.send(flood);
             linger(c);
         }},
    };
    for (const BrokenBlock& b : cases) {
        SCOPED_TRACE(b.name);
        TearDown();
        connect(POST_COMPILE_CLIENT, b.script);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(read_status(client));
        EXPECT_EQ(client.error, ClientError::status_cut_short);
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(starts_with(said, "Error reading Zintra Loader status!  (tpc)This error")) << said;
    }
}

TEST_F(ClientTest, CommandsExpectExactlyOk)
{
    connect(REBOOT_CLIENT, [](FakeConnection& c) {
        c.line();
        c.send("Ok\r\n");
        c.line();
        c.send("Ok, file unreadable\r\n");
        c.line();
        c.send("ok\r\n");
        linger(c);
    });
    // Each command brings its own line feed, which the script's line() waits for. A reply that
    // only starts with "Ok" or differs in case is refused, and the connection stays in step: the
    // third command gets the third reply.
    EXPECT_TRUE(command_ok(client, "auto:on\n", 5000));
    EXPECT_FALSE(command_ok(client, "file:x\n", 5000));
    EXPECT_EQ(client.error, ClientError::not_ok);
    EXPECT_FALSE(command_ok(client, "auto:off\n", 5000));
    EXPECT_EQ(client.error, ClientError::not_ok);
}

}  // namespace
}  // namespace road
