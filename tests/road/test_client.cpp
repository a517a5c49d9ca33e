// The shared client against a scripted Loader on the fixed ports.
#include "fake_loader.h"
#include "remote/client.h"
#include "remote/ports.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace road {
namespace {

// Greets like the Loader, then runs `then` on the connection.
FakeLoader::Script greet_then(std::function<void(FakeConnection&)> then, std::string greeting = REMOTE_GREETING) {
    return [then, greeting](FakeConnection& c) {
        c.send(greeting);
        then(c);
    };
}


// Holds the connection open until the client has gone.
void linger(FakeConnection& c) { c.line(15000); }

class ClientTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (connection) plat_tcp_close(connection);
        connection = nullptr;
        fakes.clear();
    }
    FakeLoader& fake(uint16_t port) {
        fakes.push_back(std::make_unique<FakeLoader>());
        EXPECT_TRUE(fakes.back()->listen(port)) << "port " << port;
        return *fakes.back();
    }
    // A connection through find_loader to a fake on the first port.
    void connect(const RemoteClientProfile& profile, std::function<void(FakeConnection&)> then) {
        ASSERT_EQ(remote_client_use(&profile), 0);
        fake(remote_ports[0]).serve(greet_then(then));
        ASSERT_EQ(find_loader(&connection), LOADER_FOUND);
    }
    std::vector<std::unique_ptr<FakeLoader>> fakes;
    plat_tcp* connection = nullptr;
};

struct GreetingCase {
    const char* greeting;
    bool reboot_accepts, post_compile_accepts;
};

TEST_F(ClientTest, GreetingsAndTheVersionRuleOfEachUtility) {
    const GreetingCase cases[] = {
        {"Zintra Loader 1.21\r\n", true, true},
        {"Zintra Loader 1.21\n", true, true},
        {"Zintra Loader 1.5\r\n", true, false},
        {"Zintra Loader 2.0\r\n", true, true},
        {"Zintra Loader 1.01\r\n", false, false},
    };
    for (const GreetingCase& c : cases) {
        for (const RemoteClientProfile* profile : {&REBOOT_CLIENT, &POST_COMPILE_CLIENT}) {
            SCOPED_TRACE(std::string(c.greeting) + (profile == &REBOOT_CLIENT ? " reboot" : " post-compile"));
            ASSERT_EQ(remote_client_use(profile), 0);
            FakeLoader loader;
            ASSERT_TRUE(loader.listen(remote_ports[0]));
            loader.serve(greet_then(linger, c.greeting));
            plat_tcp* found = nullptr;
            ASSERT_EQ(find_loader(&found), LOADER_FOUND);
            testing::internal::CaptureStdout();
            bool accepted = check_loader_version() == 0;
            std::string said = testing::internal::GetCapturedStdout();
            EXPECT_EQ(accepted, profile == &REBOOT_CLIENT ? c.reboot_accepts : c.post_compile_accepts);
            if (!accepted) {
                EXPECT_TRUE(starts_with(said, "Please upgrade Zintra Loader application.  ")) << said;
            }
            plat_tcp_close(found);
        }
    }
}

TEST_F(ClientTest, NoGreetingIsNoLoader) {
    ASSERT_EQ(remote_client_use(&REBOOT_CLIENT), 0);
    fake(remote_ports[0]).serve(greet_then(linger, "Zintra Loadr 1.21\r\n"));
    fake(remote_ports[1]).serve(greet_then(linger, "SSH-2.0-OpenSSH\r\n"));
    EXPECT_EQ(find_loader(&connection), LOADER_NOT_FOUND);
    EXPECT_EQ(fakes[0]->connections(), 1);
    EXPECT_EQ(fakes[1]->connections(), 1);
}

TEST_F(ClientTest, RebootUtilityPassesOverASilentPortAndAnEmptyOne) {
    ASSERT_EQ(remote_client_use(&REBOOT_CLIENT), 0);
    fake(remote_ports[0]).stay_silent();  // connections wait in its backlog, unanswered
    // Nothing on the second port; the Loader on the third.
    FakeLoader& loader = fake(remote_ports[2]);
    loader.serve_like_loader();
    ASSERT_EQ(find_loader(&connection), LOADER_FOUND);
    EXPECT_EQ(loader.connections(), 1);
    ASSERT_EQ(read_status(connection), 0);  // the connection kept is the Loader's
}

TEST_F(ClientTest, PostCompileStopsAtTheFirstPortNobodyListensOn) {
    ASSERT_EQ(remote_client_use(&POST_COMPILE_CLIENT), 0);
    FakeLoader& loader = fake(remote_ports[1]);
    loader.serve_like_loader();
    EXPECT_EQ(find_loader(&connection), LOADER_NOT_FOUND);
    EXPECT_EQ(loader.connections(), 0);
}

TEST_F(ClientTest, PostCompileGoesOnAfterAPortThatAnsweredWrongly) {
    ASSERT_EQ(remote_client_use(&POST_COMPILE_CLIENT), 0);
    fake(remote_ports[0]).serve(greet_then(linger, "hello\r\nZintra"));  // leftovers must not reach port 2
    FakeLoader& loader = fake(remote_ports[1]);
    loader.serve_like_loader();
    ASSERT_EQ(find_loader(&connection), LOADER_FOUND);
    EXPECT_EQ(loader_minor, 21);
}

TEST_F(ClientTest, TwoLinesInOneSegmentNeedNoSecondWait) {
    connect(REBOOT_CLIENT, [](FakeConnection& c) {
        c.send("Ok\r\nErr, not idle\r\n");
        linger(c);
    });
    char line[256];
    ASSERT_EQ(read_line(connection, line, sizeof line, 5000), 1);
    EXPECT_STREQ(line, "Ok");
    // No time to wait at all: the line must come from the buffer.
    ASSERT_EQ(read_line(connection, line, sizeof line, 0), 1);
    EXPECT_STREQ(line, "Err, not idle");
    EXPECT_EQ(read_line(connection, line, sizeof line, 0), 0);
}

TEST_F(ClientTest, ALongLineIsCutAndTheNextOneIsIntact) {
    for (const RemoteClientProfile* profile : {&REBOOT_CLIENT, &POST_COMPILE_CLIENT}) {
        SCOPED_TRACE(profile == &REBOOT_CLIENT ? "reboot" : "post-compile");
        TearDown();
        connect(*profile, [](FakeConnection& c) {
            c.send(std::string(3000, 'x') + "\r\nstate:0\n");
            linger(c);
        });
        std::vector<char> line(2048);
        ASSERT_EQ(read_line(connection, line.data(), line.size(), 5000), 1);
        EXPECT_EQ(std::string(line.data()), std::string(2047, 'x'));
        ASSERT_EQ(read_line(connection, line.data(), line.size(), 5000), 1);
        EXPECT_STREQ(line.data(), "state:0");
    }
}

TEST_F(ClientTest, AFullBufferWithoutALineFeedEndsTheReadInsteadOfSpinning) {
    connect(POST_COMPILE_CLIENT, [](FakeConnection& c) {
        c.send(std::string(POST_COMPILE_CLIENT.receive_buffer_size + 100, 'y'));
        linger(c);
    });
    char line[80];
    EXPECT_EQ(read_line(connection, line, sizeof line, 5000), 0);
}

TEST_F(ClientTest, APeerThatClosesEndsTheRead) {
    connect(REBOOT_CLIENT, [](FakeConnection& c) { c.send("partial"); });
    char line[256];
    EXPECT_EQ(read_line(connection, line, sizeof line, 5000), 0);
    EXPECT_EQ(read_line(connection, line, sizeof line, 5000), 0);
}

TEST_F(ClientTest, StatusLinesInAnyOrderAndUnknownOnesSkipped) {
    connect(REBOOT_CLIENT, [](FakeConnection& c) {
        c.line();
        c.send("online_count:7\nbogus:3\nstate:0\nonline:1\ncode_size:1\nreadable:1\r\noffline_count:2\nauto:1\nEOT\n");
        c.line();
        c.send("online_count:8\nEOT\n");  // a block with lines missing
        linger(c);
    });
    loader_status = LoaderStatus();
    ASSERT_EQ(read_status(connection), 0);
    EXPECT_EQ(loader_status.online_count, 7u);
    EXPECT_EQ(loader_status.online, 1);  // not taken from "online_count"
    EXPECT_EQ(loader_status.offline_count, 2u);
    EXPECT_EQ(loader_status.readable, 1);
    EXPECT_EQ(loader_status.auto_mode, 1);
    EXPECT_EQ(loader_status.state, 0);
    ASSERT_EQ(read_status(connection), 0);
    EXPECT_EQ(loader_status.online_count, 8u);
    EXPECT_EQ(loader_status.online, 1);  // kept
}

struct BrokenBlock {
    const char* name;
    std::function<void(FakeConnection&)> script;
};

TEST_F(ClientTest, AStatusBlockThatStopsShortIsAFailureWithItsMessage) {
    const BrokenBlock cases[] = {
        {"closed mid-block", [](FakeConnection& c) { c.line(); c.send("dir:/x/\nfile:a.hex\nreadable:1\nau"); }},
        {"silent", [](FakeConnection& c) { c.line(); linger(c); }},
        {"lines without end", [](FakeConnection& c) {
             c.line();
             std::string flood;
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
        EXPECT_EQ(read_status(connection), -1);
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(starts_with(said, "Error reading Zintra Loader status!  (tpc)This error")) << said;
    }
}

TEST_F(ClientTest, CommandsExpectExactlyOk) {
    connect(REBOOT_CLIENT, [](FakeConnection& c) {
        c.line();
        c.send("Ok\r\n");
        c.line();
        c.send("Ok, file unreadable\r\n");
        c.line();
        c.send("ok\r\n");
        linger(c);
    });
    EXPECT_TRUE(command_ok(connection, "auto:on\n", 256, 5000));
    EXPECT_FALSE(command_ok(connection, "file:x\n", 256, 5000));
    EXPECT_FALSE(command_ok(connection, "auto:off\n", 256, 5000));
}

}  // namespace
}  // namespace road
