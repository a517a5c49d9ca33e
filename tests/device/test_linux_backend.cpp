// The parts of the Linux backend that need no devices: starting and
// replacing programs, sleeping, the clock.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/zintra-backend-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir()
    {
        std::string command = "rm -rf '" + path + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
    std::string path;
};

// A program that reports how it was started into $ZINTRA_PROBE_OUT: its
// arguments, where its standard input comes from, its pid and session, where
// its standard output and error go, and how many of its descriptors are open
// on a file named zintra-marker.
std::string write_probe(const std::string& dir)
{
    std::string script = dir + "/probe";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
           "o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
           "m=$(ls -l /proc/$$/fd | grep -c zintra-marker)\n"
           "{ echo \"$0\"; echo \"$#\"; readlink /proc/$$/fd/0; echo $$; cut -d' ' -f6 /proc/$$/stat; "
           "echo \"$o\"; echo \"$e\"; echo \"$m\"; } > \"$ZINTRA_PROBE_OUT.tmp\"\n"
           "mv \"$ZINTRA_PROBE_OUT.tmp\" \"$ZINTRA_PROBE_OUT\"\n";
    out.close();
    chmod(script.c_str(), 0755);
    return script;
}

std::vector<std::string> wait_for_lines(const std::string& file)
{
    // The probe renames its file into place when done; wait for that event.
    for (int i = 0; i < 1000; ++i) {
        std::ifstream in(file);
        if (in) {
            std::vector<std::string> lines;
            std::string line;
            while (std::getline(in, line)) lines.push_back(line);
            return lines;
        }
        plat_sleep_ms(10);
    }
    return {};
}

TEST(LinuxProcess, DetachedStartHasItsOwnSessionAndNoInput)
{
    TempDir dir;
    std::string probe = write_probe(dir.path);
    std::string out = dir.path + "/started";
    setenv("ZINTRA_PROBE_OUT", out.c_str(), 1);
    // A descriptor of ours without close-on-exec, like the pipe of a build
    // tool that waits for its end: the started program must not hold it.
    int inherited = open((dir.path + "/zintra-marker").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GT(inherited, 2);
    ASSERT_EQ(plat_start_detached(probe), PLAT_OK);
    close(inherited);
    std::vector<std::string> lines = wait_for_lines(out);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], probe);
    EXPECT_EQ(lines[1], "0");  // no arguments
    EXPECT_EQ(lines[2], "/dev/null");
    EXPECT_EQ(lines[3], lines[4]);  // a session leader: session id = its pid
    EXPECT_NE(lines[4], std::to_string(getsid(0)));
    EXPECT_EQ(lines[5], "/dev/null");
    EXPECT_EQ(lines[6], "/dev/null");
    EXPECT_EQ(lines[7], "0");
}

TEST(LinuxProcess, StartingAMissingProgramFails)
{
    EXPECT_EQ(plat_start_detached("/nonexistent/zintra"), PLAT_ERROR);
    TempDir dir;
    std::string not_executable = dir.path + "/plain";
    std::ofstream(not_executable) << "data\n";
    EXPECT_EQ(plat_start_detached(not_executable), PLAT_ERROR);
}

TEST(LinuxProcess, ReplaceRunsTheProgramWithItsPathOnly)
{
    TempDir dir;
    std::string probe = write_probe(dir.path);
    std::string out = dir.path + "/replaced";
    setenv("ZINTRA_PROBE_OUT", out.c_str(), 1);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        plat_exec_replace(probe);
        _exit(42);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> lines = wait_for_lines(out);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], probe);
    EXPECT_EQ(lines[1], "0");
    EXPECT_EQ(lines[3], std::to_string(child));  // the same process
}

TEST(LinuxProcess, ReplaceWithAMissingProgramReturns)
{
    EXPECT_EQ(plat_exec_replace("/nonexistent/zintra_reboot"), PLAT_ERROR);
}

// Compared with the system clock read just before and just after, to the
// 100 ns. Not with std::time(): it reads the kernel's coarse clock, which
// lags the fine one by up to a tick and can still show the previous second
// after the fine clock has passed into the next.
unsigned long long system_clock_100ns()
{
    using Units = std::chrono::duration<unsigned long long, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Units>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(LinuxProcess, ClockCountsHundredsOfNanosecondsSinceTheEpoch)
{
    unsigned long long before = system_clock_100ns();
    unsigned long long now = plat_time_100ns();
    unsigned long long after = system_clock_100ns();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(LinuxProcess, SleepWaitsAtLeastAsLongAsAsked)
{
    auto start = std::chrono::steady_clock::now();
    plat_sleep_ms(30);
    auto slept = std::chrono::steady_clock::now() - start;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(slept).count(), 30);
    plat_sleep_ms(0);
    plat_sleep_ms(-5);
}

}  // namespace
