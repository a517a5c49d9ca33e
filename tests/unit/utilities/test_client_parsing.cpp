/*
 * Feeds tables of text lines and version pairs to the client's parsing functions and compares what
 * comes back. A greeting fills client.version, and check_loader_version judges that field against
 * a minimum that depends on the kind given to remote_client_start. The version test sets the field
 * by hand, so it does not rest on the greeting parser.
 */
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
        RemoteClient client;
        // No row expects -7, so an accepted greeting that leaves either number unwritten fails.
        // After a refused greeting the version is not examined.
        client.version = {-7, -7};
        EXPECT_EQ(check_greeting(client, c.line), c.accepted) << c.line;
        if (c.accepted) {
            EXPECT_EQ(client.version.major, c.major) << c.line;
            EXPECT_EQ(client.version.minor, c.minor) << c.line;
        }
    }
}

TEST(ClientStatus, SignedAndUnsignedValues)
{
    struct Case {
        const char* line;
        const char* key;
        bool parsed;
        long long value;
    } signed_cases[] = {
        {"online:1", "online", true, 1},
        {"online_count:3", "online", false, 0},  // the number parse fails: falls through
        {"state:-2", "state", true, -2},
        {"state", "state", false, 0},  // nothing after the key
        {"state:", "state", false, 0},
        {"stateX7", "state", true, 7},  // the character after the key is not looked at
        {"readable:1\r", "readable", true, 1},
        {"auto:99999999999", "auto", true, INT_MAX},
        {"Auto:1", "auto", false, 0},
    };
    for (const auto& c : signed_cases) {
        // Refused rows expect 0, this preset: a parse that fails must not leave some other number
        // behind.
        int value = 0;
        EXPECT_EQ(parse_status_value(c.line, c.key, &value), c.parsed) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
    unsigned count = 0;
    // 4294967295 is above INT_MAX, so the unsigned form must not be clamped as the signed one is
    // in the table.
    EXPECT_TRUE(parse_status_value("online_count:4294967295", "online_count", &count));
    EXPECT_EQ(count, 4294967295u);
    // A minus sign is taken for an unsigned value too and wraps: -1 becomes 4294967295.
    EXPECT_TRUE(parse_status_value("offline_count:-1", "offline_count", &count));
    EXPECT_EQ(count, 4294967295u);
    EXPECT_FALSE(parse_status_value("offline_count:x", "offline_count", &count));
}

TEST(ClientVersionRule, EachUtilityHasItsMinimum)
{
    // The major number decides first: 2.0 passes and 0.99 fails for both. Within major 1, reboot
    // needs minor 2 and post-compile needs minor 6.
    struct Case {
        int major, minor;
        bool reboot_accepts, post_compile_accepts;
    } cases[] = {
        {1, 21, true, true},  {1, 6, true, true},    {1, 5, true, false}, {1, 2, true, false},
        {1, 1, false, false}, {0, 99, false, false}, {2, 0, true, true},  {-1, 50, false, false},
    };
    for (const Case& c : cases) {
        RemoteClient reboot, post_compile;
        ASSERT_TRUE(remote_client_start(reboot, REBOOT_CLIENT));
        ASSERT_TRUE(remote_client_start(post_compile, POST_COMPILE_CLIENT));
        reboot.version = post_compile.version = {c.major, c.minor};
        // GoogleTest allows one stdout capture at a time, so the first is collected before the
        // second begins; that also keeps the two utilities' messages apart.
        testing::internal::CaptureStdout();
        EXPECT_EQ(check_loader_version(reboot), c.reboot_accepts) << c.major << "." << c.minor;
        std::string reboot_output = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        EXPECT_EQ(check_loader_version(post_compile), c.post_compile_accepts) << c.major << "." << c.minor;
        std::string post_compile_output = testing::internal::GetCapturedStdout();
        // The minor number is printed with two digits, so {1, 5} reads 1.05.
        if (!c.post_compile_accepts && c.major == 1 && c.minor == 5) {
            EXPECT_EQ(
                post_compile_output,
                "Please upgrade Zintra Loader application.  Found version 1.05, but the minimum required is 1.06.\n");
        }
        // Output is empty exactly when the version is accepted.
        EXPECT_EQ(reboot_output.empty(), c.reboot_accepts);
        EXPECT_EQ(post_compile_output.empty(), c.post_compile_accepts);
    }
}

}  // namespace
