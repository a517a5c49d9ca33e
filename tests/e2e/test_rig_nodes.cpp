// The rig's device nodes as the Linux backend looks at them, from a plain
// program under the rig.  (umockdev's own realpath() overruns its caller's
// stack on these pty-backed nodes; the rig's preload must answer it.)
#include <gtest/gtest.h>

#include "loader_test.h"

namespace e2e {
namespace {

// A board node resolves to itself, as a character device does on a real
// system; the backend resolves nodes before it asks udev about them.
TEST(RigNodes, RealpathOfABoardNode)
{
    std::string error;
    ASSERT_FALSE(session_display(&error).empty()) << error;
    int id = vboard::board_add("lima", &error);
    ASSERT_GT(id, 0) << error;
    const std::string node = vboard::board_state(id).hidraw;
    ASSERT_FALSE(node.empty());
    std::vector<std::string> env = vboard::child_environment();
    std::vector<std::string> argv = {"env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(ZINTRA_E2E_REALPATH_PROBE);
    argv.push_back(node);
    int status = -1;
    std::string out = run_capture(argv, 10000, &status);
    EXPECT_EQ(status, 0) << "the probe died or failed (-1: killed by a signal)";
    EXPECT_EQ(out, node + "\n");
    vboard::board_unplug(id);
}

}  // namespace
}  // namespace e2e
