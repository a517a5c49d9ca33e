#include "remote/client.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

TEST(ClientGreeting, VersionsAndWhatIsNoGreeting)
{
    struct Case {
        const char* line;
        bool accepted;
        int major, minor;
    } cases[] = {
        {"Zintra Loader 1.21", true, 1, 21},
        {"Zintra Loader 1.5", true, 1, 5},
        {"Zintra Loader 2.0", true, 2, 0},
        {"Zintra Loader 1.21 extra", true, 1, 21},
        {"Zintra Loader  1.06", true, 1, 6},  // scanf-like: blanks before a number
        {"Zintra Loader 99999999999.1", true, INT_MAX, 1},
        {"Zintra Loader 1", false, 0, 0},
        {"Zintra Loader 1.", false, 0, 0},
        {"Zintra Loader .5", false, 0, 0},
        {"Zintra Loader", false, 0, 0},
        {"zintra loader 1.21", false, 0, 0},
        {"", false, 0, 0},
        {"Zintra Loader x.y", false, 0, 0},
    };
    for (const Case& c : cases) {
        loader_major = loader_minor = -7;
        EXPECT_EQ(check_greeting(c.line), c.accepted) << c.line;
        if (c.accepted) {
            EXPECT_EQ(loader_major, c.major) << c.line;
            EXPECT_EQ(loader_minor, c.minor) << c.line;
        }
    }
}

TEST(ClientStatus, SignedAndUnsignedValues)
{
    struct Case {
        const char* line;
        const char* key;
        int parsed;
        long long value;
    } signed_cases[] = {
        {"online:1", "online", 1, 1},
        {"online_count:3", "online", 0, 0},  // the number parse fails: falls through
        {"state:-2", "state", 1, -2},
        {"state", "state", 0, 0},            // nothing after the key
        {"state:", "state", 0, 0},
        {"stateX7", "state", 1, 7},          // the character after the key is not looked at
        {"readable:1\r", "readable", 1, 1},
        {"auto:99999999999", "auto", 1, INT_MAX},
        {"Auto:1", "auto", 0, 0},
    };
    for (const auto& c : signed_cases) {
        int value = 0;
        EXPECT_EQ(parse_status_value(c.line, c.key, &value), c.parsed) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
    unsigned count = 0;
    EXPECT_EQ(parse_status_value("online_count:4294967295", "online_count", &count), 1);
    EXPECT_EQ(count, 4294967295u);
    EXPECT_EQ(parse_status_value("offline_count:-1", "offline_count", &count), 1);
    EXPECT_EQ(count, 4294967295u);
    EXPECT_EQ(parse_status_value("offline_count:x", "offline_count", &count), 0);
}

TEST(ClientVersionRule, EachUtilityHasItsMinimum)
{
    struct Case {
        int major, minor;
        bool reboot_accepts, post_compile_accepts;
    } cases[] = {
        {1, 21, true, true}, {1, 6, true, true}, {1, 5, true, false}, {1, 2, true, false},
        {1, 1, false, false}, {0, 99, false, false}, {2, 0, true, true}, {-1, 50, false, false},
    };
    for (const Case& c : cases) {
        loader_major = c.major;
        loader_minor = c.minor;
        ASSERT_EQ(remote_client_use(&REBOOT_CLIENT), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(check_loader_version() == 0, c.reboot_accepts) << c.major << "." << c.minor;
        std::string reboot_output = testing::internal::GetCapturedStdout();
        ASSERT_EQ(remote_client_use(&POST_COMPILE_CLIENT), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(check_loader_version() == 0, c.post_compile_accepts) << c.major << "." << c.minor;
        std::string post_compile_output = testing::internal::GetCapturedStdout();
        if (!c.post_compile_accepts && c.major == 1 && c.minor == 5) {
            EXPECT_EQ(post_compile_output,
                      "Please upgrade Zintra Loader application.  Found version 1.05, but the minimum required is 1.06.\n");
        }
        EXPECT_EQ(reboot_output.empty(), c.reboot_accepts);
        EXPECT_EQ(post_compile_output.empty(), c.post_compile_accepts);
    }
}

}  // namespace
