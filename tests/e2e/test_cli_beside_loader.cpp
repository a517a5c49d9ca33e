// zintra_cli beside a running Loader: a board the Loader holds is not
// written behind its back; the command says so and leaves it to the Loader.
#include "loader_test.h"

#include <chrono>
#include <sys/wait.h>
#include <thread>

namespace e2e {
namespace {

// Runs zintra_cli under the rig to its end; its exit status, -1 if it had
// to be killed.  Its output goes to `log`.
int run_cli(const std::vector<std::string>& args, const std::string& log)
{
    std::vector<std::string> argv = {ZINTRA_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn(argv, vboard::child_environment(), log);
    if (pid < 0) return -1;
    auto start = std::chrono::steady_clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
            terminate(pid);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LoaderTest, CommandLineLeavesTheLoadersBoardAlone)
{
    const ModelRow lima{"lima", 0x40000, 1024, false};
    const Image image = sparse_image(lima, 0x2B);
    use_image("sketch.hex", image);
    int id = add_board("lima");
    ASSERT_GT(id, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");

    const std::string log = loader.root + "/cli.log";
    EXPECT_EQ(run_cli({"--no-wait", loader.work_dir + "sketch.hex"}, log), 7);
    EXPECT_NE(read_file(log).find("open in another program"), std::string::npos) << read_file(log);
    EXPECT_EQ(vboard::board_state(id).accepted_reports, 0);
    // The Loader still has its board, and programs it.
    Status s = status();
    EXPECT_EQ(s.number("online"), 1);
    EXPECT_EQ(s.number("offline_count"), 0);
    ASSERT_EQ(client.command("auto:on"), "Ok");
    expect_programmed_and_rebooted(id);
    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, lima.block_size), "");
}

}  // namespace
}  // namespace e2e
