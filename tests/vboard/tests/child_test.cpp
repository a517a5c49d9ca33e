// Programs started with child_environment() see the rig like the test does.
#include "tests/vboard/tests/rig_helpers.h"

#include <fcntl.h>
#include <sys/wait.h>

using namespace rigtest;

namespace {

// Runs `script` with /bin/sh under the rig; returns its exit status and output.
int run_child(const std::string& script, std::string* output)
{
    std::vector<std::string> env = vboard::child_environment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        // Only calls the rig's preloaded libraries leave alone (close is
        // theirs): another thread of this process may hold their locks.
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        execve("/bin/sh", const_cast<char**>(argv), envp.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    char buffer[512];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Rig, ChildSeesSysfsAndReachesTheBoard)
{
    int id = add("bravo");
    std::string out;
    // The write from python, not a shell redirection: umockdev follows the
    // descriptor open() returned, and a shell dup()s it to another number.
    int status = run_child(
        "cat /sys/class/hidraw/hidraw0/device/../../idProduct; "
        "python3 -c \"import os; os.write(os.open('/dev/hidraw0', os.O_RDWR), b'AB')\" "
        "|| echo refused",
        &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.substr(0, 5), "0478\n") << out;
    EXPECT_NE(out.find("Broken pipe"), std::string::npos) << out;  // EPIPE: the two-byte report was refused
    EXPECT_NE(out.find("refused"), std::string::npos) << out;
    vboard::BoardState s = vboard::board_state(id);
    EXPECT_TRUE(has_event(s, "refused length 2, expected 131")) << (s.events.empty() ? "" : s.events.back());
    EXPECT_EQ(s.opens, 1);
}

TEST_F(Rig, ChildIsDeniedANoAccessNode)
{
    add("lima,noaccess=1");
    std::string out;
    EXPECT_NE(run_child("exec 3<>/dev/hidraw0", &out), 0);
    EXPECT_NE(out.find("ermission denied"), std::string::npos) << out;
}

}  // namespace
