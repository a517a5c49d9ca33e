/*
 * Starts one virtual rig around the whole test run and gives each test its own tools folder,
 * scripted Loaders and boards. The utilities run as child processes whose environment comes from
 * the rig, so it must be up before they start.
 */
#include "utility_test.h"

#include "remote/ports.h"
#include "tests/vboard/vboard.h"

namespace road {

namespace {

class RigEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(vboard::rig_start(&error)) << error;
    }
    void TearDown() override
    {
        // GoogleTest calls this even when SetUp failed, so the rig may not be running.
        if (vboard::rig_running()) vboard::rig_stop();
    }
};

// Registered during static initialization, before the tests run; GoogleTest owns the object and
// deletes it.
const ::testing::Environment* const rig_environment = ::testing::AddGlobalTestEnvironment(new RigEnvironment);

}  // namespace

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

void UtilityTest::SetUp()
{
    // With an empty path, tools would become "/tools" at the filesystem root.
    ASSERT_FALSE(temp.path().empty());
    tools = temp.path() + "/tools";
    ASSERT_TRUE(make_tools_dir(tools));
}

void UtilityTest::TearDown()
{
    for (int id : boards) vboard::board_remove(id);
    fakes.clear();
}

FakeLoader& UtilityTest::fake(int index)
{
    // Held by pointer, so references returned earlier stay valid when the vector grows.
    fakes.push_back(std::make_unique<FakeLoader>());
    EXPECT_TRUE(fakes.back()->listen(remote_ports[index]));
    return *fakes.back();
}

RunResult UtilityTest::post_compile(const std::vector<std::string>& arguments, int timeout_ms)
{
    std::vector<std::string> argv = {ZINTRA_POST_COMPILE_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv, vboard::child_environment(), timeout_ms);
}

RunResult UtilityTest::reboot(const std::vector<std::string>& arguments, int timeout_ms)
{
    std::vector<std::string> argv = {ZINTRA_REBOOT_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv, vboard::child_environment(), timeout_ms);
}

int UtilityTest::add_board(const std::string& description)
{
    std::string error;
    int id = vboard::board_add(description, &error);
    EXPECT_GT(id, 0) << description << ": " << error;
    // Only ids above 0 are kept for TearDown; a failed add is still returned to the caller.
    if (id > 0) boards.push_back(id);
    return id;
}

}  // namespace road
