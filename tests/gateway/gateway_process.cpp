/*
 * Runs the real gateway as a child process and watches it from outside, through /proc, its exit
 * status and two temporary files that take its standard output and error. A test calls start, then
 * wait_listening, which fills in the port that connect_client needs. The process id doubles as the
 * running state and goes back to -1 once the child has been reaped. Stopping also removes the two
 * files, so their text has to be read before that.
 */
#include "gateway_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace gw {

namespace {

using Clock = std::chrono::steady_clock;

// Each link in /proc/PID/fd tells what a descriptor refers to: socket:[12345] gives the inode
// 12345, while files and pipes do not match. A folder that cannot be opened gives an empty set.
std::set<unsigned long> socket_inodes_of(pid_t pid)
{
    std::set<unsigned long> inodes;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return inodes;
    while (dirent* entry = readdir(d)) {
        char target[256];
        std::string link = dir + "/" + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    closedir(d);
    return inodes;
}

// A runtime folder of this process's own for its gateways: a gateway marks
// the board it serves there, by the board's USB location, and the rigs of
// tests that run at once have boards at the same locations.
struct RuntimeFolder {
    std::string path;
    RuntimeFolder()
    {
        char path_template[] = "/tmp/zintra_gateway_run_XXXXXX";
        if (mkdtemp(path_template)) path = path_template;
    }
    ~RuntimeFolder()
    {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

// Made at the first call, shared by the gateways of this process and removed when the test program
// exits; empty when mkdtemp failed.
std::string own_runtime_folder()
{
    static RuntimeFolder folder;
    return folder.path;
}

// Joins two tables: the inodes of the process's sockets, and the rows of /proc/net/tcp, which hold
// port and inode but no process id. Gives 0 for "not yet", so that the caller can poll.
uint16_t listening_port_of(pid_t pid)
{
    // Before the exec the process still holds the test's descriptors.
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) return 0;
    exe[n] = 0;
    // The exe link holds a resolved path, so the expected one is resolved before the two are
    // compared.
    char* expected = realpath(ZINTRA_GATEWAY_PATH, nullptr);
    bool gateway = expected && std::string(exe) == expected;
    std::free(expected);
    if (!gateway) return 0;
    std::set<unsigned long> inodes = socket_inodes_of(pid);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        unsigned local_address = 0, local_port = 0, state = 0;
        unsigned long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %*d: %x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &local_address,
                        &local_port, &state, &inode) != 4)
            continue;
        // State 0x0A is a listening socket. The port is written in hexadecimal: 6F7D is 28541.
        if (state == 0x0A && inodes.count(inode)) return static_cast<uint16_t>(local_port);
    }
    return 0;
}

}  // namespace

// True says only that the fork worked. A failed exec shows later as exit status 127, a failed
// change of user as 126.
bool Gateway::start(const GatewayOptions& options)
{
    char path_template[] = "/tmp/zintra_gateway_stderr_XXXXXX";
    int err_fd = mkstemp(path_template);
    if (err_fd < 0) return false;
    stderr_path_ = path_template;
    char out_template[] = "/tmp/zintra_gateway_stdout_XXXXXX";
    int out_fd = mkstemp(out_template);
    if (out_fd < 0) return false;
    stdout_path_ = out_template;
    if (options.as_nobody && (fchown(err_fd, 65534, 65534) != 0 || fchown(out_fd, 65534, 65534) != 0)) return false;
    std::vector<std::string> arguments = options.arguments;
    // These pointers, like those in envp below, lead into strings that must stay unchanged until
    // the exec. All of it is built before the fork, so the child need not allocate.
    std::vector<const char*> argv = {ZINTRA_GATEWAY_PATH};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    std::vector<std::string> env = vboard::child_environment();
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const std::string& e) { return e.compare(0, 16, "XDG_RUNTIME_DIR=") == 0; }),
              env.end());
    // mkdtemp makes the folder for its owner alone, so a gateway run as user 65534 could not enter
    // it and gets no such variable.
    if (!options.as_nobody && !own_runtime_folder().empty()) env.push_back("XDG_RUNTIME_DIR=" + own_runtime_folder());
    if (options.open_files_limit > 0) {
        // A sanitized gateway's leak check at exit needs descriptors of its
        // own (it reads /proc/PID/task); one held to a few has none left and
        // the check fails whatever the gateway did.  Address errors and
        // undefined behaviour are still reported.
        auto asan = std::find_if(env.begin(), env.end(),
                                 [](const std::string& e) { return e.compare(0, 13, "ASAN_OPTIONS=") == 0; });
        if (asan == env.end()) {
            env.push_back("ASAN_OPTIONS=detect_leaks=0");
        } else {
            *asan += ":detect_leaks=0";
        }
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    // Opened here: the child calls nothing the rig's preloaded libraries
    // wrap, since another thread of the test may hold their locks at the fork.
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid = fork();
    if (pid < 0) {
        if (null_fd >= 0) close(null_fd);
        return false;
    }
    if (pid == 0) {
        // dup2 leaves the new descriptors without the close-on-exec flag, so 0 to 2 survive the
        // exec. It has to come before close_range, which closes the originals.
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // Nothing of the test's own (a listener of its own above all) may
        // reach the gateway.
        close_range(3, ~0U, 0);
        // In a group of its own, the gateway does not get signals meant for the test's group, such
        // as an interrupt from the terminal.
        setpgid(0, 0);
        if (options.open_files_limit > 0) {
            rlimit limit{static_cast<rlim_t>(options.open_files_limit), static_cast<rlim_t>(options.open_files_limit)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // The group goes first: once the user is no longer root, it could not be changed.
        if (options.as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
        execve(ZINTRA_GATEWAY_PATH, const_cast<char**>(argv.data()), envp.data());
        // Unlike exit, _exit runs no exit handlers and flushes no buffers copied from the test.
        _exit(127);
    }
    if (null_fd >= 0) close(null_fd);
    close(err_fd);
    close(out_fd);
    return true;
}

uint16_t Gateway::wait_listening(int wait_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (Clock::now() < deadline) {
        port = listening_port_of(pid);
        if (port != 0) return port;
        // A gateway that has ended will never listen, so the rest of the wait is spared.
        if (!running()) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// The call that finds the child ended also reaps it, so its status is kept here for wait_exit. The
// id is dropped because the system may give it to another process. Death by a signal counts as -1.
bool Gateway::running()
{
    if (pid <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0) return true;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid = -1;
    return false;
}

int Gateway::wait_exit(int wait_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (Clock::now() < deadline) {
        if (!running()) return exit_status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop();
    return -1;
}

// A second call, as from the destructor after a teardown, finds no process and empty paths and
// does nothing.
void Gateway::stop()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    for (std::string* path : {&stderr_path_, &stdout_path_}) {
        if (path->empty()) continue;
        unlink(path->c_str());
        path->clear();
    }
}

// The kernel names in wchan the function a process sleeps in; a name with "poll" in it means the
// gateway is back in its wait.
bool Gateway::wait_idle(int wait_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    std::string path = "/proc/" + std::to_string(pid) + "/wchan";
    while (Clock::now() < deadline) {
        std::ifstream in(path);
        std::string where;
        std::getline(in, where);
        if (where.find("poll") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::string Gateway::output()
{
    std::ifstream in(stdout_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Gateway::wait_error_output(const std::string& text, size_t times, int wait_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        std::string log = error_output();
        size_t found = 0;
        // Going on one character after each hit counts overlapping ones too: "aa" is found twice
        // in "aaa".
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
        if (found >= times) return true;
        // Checked after the log was read, so even a wait of 0 looks once.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Gateway::error_output()
{
    std::ifstream in(stderr_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int connect_client(uint16_t port)
{
    int fd = connect_loopback(port);
    if (fd < 0) return -1;
    if (read_exact(fd, GREETING.size()) != GREETING) {
        close(fd);
        return -1;
    }
    return fd;
}

// Byte 0 of a report is not payload, and the first zero after it begins the padding: 0, 'a', 'b',
// 0, 0 gives "ab".
std::string board_serial_output(int board)
{
    std::string text;
    for (const std::vector<uint8_t>& report : vboard::board_state(board).hid_output) {
        for (size_t i = 1; i < report.size() && report[i] != 0; ++i) text += static_cast<char>(report[i]);
    }
    return text;
}

// Counts from the board's first report, not from this call: after 3 bytes, waiting for one more
// takes a count of 4.
bool wait_board_output(int board, size_t count, int wait_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (Clock::now() < deadline) {
        if (board_serial_output(board).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::vector<uint8_t> bytes_of(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace gw
