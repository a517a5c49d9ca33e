/*
 * Runs the Loader on a virtual X server and drives it from outside through its remote-control
 * socket, its windows and its files. A test starts an XServer and passes its display to
 * Loader::start, which builds a scratch directory and an environment, spawns the program and looks
 * up the port it listens on; a Client then connects to that port for commands and status blocks.
 * Dialog texts come back through a log in the scratch directory, and windows are found and sent
 * keys with xdotool. Image and the HEX functions make firmware files with known contents, and
 * compare_flash holds a board's flash and write counters against them. The started programs are
 * children of the test process, so whichever call first sees one ended also reaps it and takes its
 * exit status.
 */
#include "e2e_fixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "remote/ports.h"
#include "tests/remote/socket_helpers.h"
#include "tests/vboard/vboard.h"

extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time neither shortens nor stretches a timeout.
long long ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Cuts at the first '=', so a value may hold more of them: "A=b=c" has the key "A". An entry
// without '=' is its own key.
std::string key_of(const std::string& entry)
{
    size_t eq = entry.find('=');
    return eq == std::string::npos ? entry : entry.substr(0, eq);
}

// Sets KEY=VALUE in an environment list, replacing an earlier value.
void set_env(std::vector<std::string>* env, const std::string& key, const std::string& value)
{
    for (std::string& entry : *env) {
        // Whole keys are compared, so setting DISPLAY leaves a longer name that starts the same
        // way alone.
        if (key_of(entry) == key) {
            entry = key + "=" + value;
            return;
        }
    }
    env->push_back(key + "=" + value);
}

// A key that is not there and a key with an empty value both give "".
std::string get_env(const std::vector<std::string>& env, const std::string& key)
{
    for (const std::string& entry : env) {
        if (key_of(entry) == key) return entry.substr(key.size() + 1);
    }
    return "";
}

// The pointers borrow from the strings given: that list must outlive the result and stay unchanged
// while it is in use. The closing nullptr is how posix_spawn finds the end of the arguments and of
// the environment.
std::vector<char*> c_strings(const std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Works for children of this process only. waitpid gives 0 while the child runs; the call that
// finds it ended reaps it, so its exit status cannot be fetched afterwards, and later calls get -1
// and also answer false.
bool process_alive(pid_t pid)
{
    if (pid <= 0) return false;
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

// Leaves out the two variables that would carry a preloaded library and a umockdev device tree
// from the test process into the child.
std::vector<std::string> plain_environment()
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
        std::string key = key_of(*e);
        if (key == "LD_PRELOAD" || key == "UMOCKDEV_DIR") continue;
        env.push_back(*e);
    }
    return env;
}

// Forces GTK onto X11, so that its windows appear on the given display even when the tests are run
// from a Wayland session, and turns off the accessibility bridge and OpenGL, which a bare Xvfb
// session need not offer.
void set_toolkit_environment(std::vector<std::string>* env, const std::string& display)
{
    set_env(env, "DISPLAY", display);
    set_env(env, "GDK_BACKEND", "x11");
    set_env(env, "NO_AT_BRIDGE", "1");
    set_env(env, "GDK_GL", "disable");
}

// Gives the child's pid, or -1 when it could not be started. The caller has to reap the child, for
// instance with terminate().
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log_path)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = log_path.empty() ? "/dev/null" : log_path;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of earlier runs when a program is started again with the same
    // log. Standard error is then made a copy of this descriptor, so both streams land in the file
    // in the order written.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 stands for the child's own pid: it leads a new process group, and a Ctrl-C typed at
    // the test's terminal does not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envp = c_strings(env);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, with 0 for success, and searches PATH when the
    // name has no slash.
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

std::string run_capture(const std::vector<std::string>& argv, int timeout_ms, int* status)
{
    return run_capture(argv, plain_environment(), timeout_ms, status);
}

// Returns what the program wrote to standard output, including what came before a timeout; its
// standard error is thrown away. *status becomes the exit code only after a normal exit and stays
// -1 when the program could not be started, was killed here or died from a signal.
std::string run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeout_ms,
                        int* status)
{
    if (status) *status = -1;
    int fds[2];
    // Close-on-exec keeps both pipe ends out of other children; the copy the child gets as its
    // standard output is made by dup2 and stays open there.
    if (pipe2(fds, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envp = c_strings(env);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string output;
    if (rc != 0) {
        ::close(fds[0]);
        return output;
    }
    auto start = Clock::now();
    for (;;) {
        // The time left is worked out anew on each pass, so timeout_ms bounds the whole run and
        // not each single read.
        long long left = timeout_ms - ms_since(start);
        if (left <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buffer[4096];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        // End of file comes once the last write end is closed, which is why the parent gave up its
        // own copy right after the spawn; with that copy open this loop would run until the
        // timeout.
        if (n <= 0) break;
        output.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int wstatus = 0;
    if (waitpid(pid, &wstatus, WNOHANG) == 0) {
        // Still running after the output closed or the time ran out.
        while (ms_since(start) < timeout_ms && waitpid(pid, &wstatus, WNOHANG) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // If the loop above has already reaped the child, this call returns -1 instead of 0: the
        // kill is skipped and wstatus keeps the status collected there.
        if (waitpid(pid, &wstatus, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            return output;
        }
    }
    if (status && WIFEXITED(wstatus)) *status = WEXITSTATUS(wstatus);
    return output;
}

// Asks with SIGTERM, then uses SIGKILL once grace_ms has passed. It returns only after the child
// is reaped, so its files and its port are released by then. Only the process itself is signalled,
// not its group.
void terminate(pid_t pid, int grace_ms)
{
    // Needed because kill() gives such numbers another meaning: 0 signals the caller's own process
    // group and -1 every process it may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    auto start = Clock::now();
    int status;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (ms_since(start) > grace_ms) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Each test program runs in a network namespace of its own, where every
// X display number looks free (the servers' abstract sockets are per
// namespace): left to choose with -displayfd alone, the servers of tests
// running at once all take :0 and trip over each other's files in /tmp
// (their socket path, their compiled keymap), and some exit at start.  So
// the number is chosen here, from one that differs between processes, and
// the server's lock file in /tmp, which every namespace shares, decides: a
// number another server holds makes Xvfb exit at once, and the next is
// tried.
bool XServer::start(std::string* error)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string log =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/zintra-xvfb-" + std::to_string(getpid()) + ".log";
    // Neighbouring pids start four numbers apart, within 1000 to 16996: pid 4321 gives 1000 + 321
    // * 4 = 2284, and pid 4322 gives 2288.
    const int first = 1000 + static_cast<int>(getpid() % 4000) * 4;
    std::string output;
    for (int attempt = 0; attempt < 40; attempt++) {
        const int number = first + attempt;
        int fds[2];
        if (pipe(fds) != 0) return false;
        // Only the read end is close-on-exec: Xvfb has to inherit the write end, whose number it
        // is given with -displayfd. The parent closes its own copy after the spawn, so that an
        // Xvfb that exits shows up as end of file.
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::unlink(log.c_str());
        pid_ = spawn({"Xvfb", ":" + std::to_string(number), "-displayfd", std::to_string(fds[1]), "-screen", "0",
                      "1024x768x24", "-nolisten", "tcp", "-noreset"},
                     plain_environment(), log);
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            if (error) *error = "cannot start Xvfb";
            return false;
        }
        // Xvfb writes the display number once it accepts clients.  On a
        // loaded machine that can take many seconds; the bound only costs
        // time when Xvfb is really stuck.
        std::string reported;
        bool ended = false;
        auto start = Clock::now();
        while (reported.find('\n') == std::string::npos && ms_since(start) < 60000) {
            pollfd p{fds[0], POLLIN, 0};
            // The short poll brings the loop back to its deadline test at least every 200 ms while
            // Xvfb is silent.
            if (poll(&p, 1, 200) <= 0) continue;
            char c;
            if (read(fds[0], &c, 1) != 1) {
                ended = true;  // Xvfb exited before it was ready
                break;
            }
            reported += c;
        }
        ::close(fds[0]);
        if (reported.find('\n') != std::string::npos) {
            display = ":" + reported.substr(0, reported.find('\n'));
            ::unlink(log.c_str());
            return true;
        }
        // Read before the next attempt removes the log, so the error message carries the output of
        // the last server tried.
        output = read_file(log);
        stop();
        // Only a server that exited by itself points to a number already taken. One that is still
        // running but silent after its minute would hardly do better under the next number, so the
        // search ends.
        if (!ended) break;
    }
    ::unlink(log.c_str());
    if (error) *error = "Xvfb did not report its display; its output:\n" + output;
    return false;
}

void XServer::stop()
{
    // terminate() ignores a pid of -1, so stop() may be called again or before any start.
    terminate(pid_);
    pid_ = -1;
}

// The condition is tested before the clock, so it runs at least once even with a timeout of 0. The
// time spent inside it counts too, and a slow condition can carry the wait past timeout_ms.
bool wait_until(const std::function<bool()>& pred, int timeout_ms, int step_ms)
{
    auto start = Clock::now();
    for (;;) {
        if (pred()) return true;
        if (ms_since(start) >= timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
}

// Gives -1 for a field that is missing or empty. Text that does not start with a number gives 0,
// as atoi does.
int Status::number(const std::string& key) const
{
    auto it = fields.find(key);
    if (it == fields.end() || it->second.empty()) return -1;
    return std::atoi(it->second.c_str());
}

std::string Status::text(const std::string& key) const
{
    auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
}

// True only when the expected greeting came. After another greeting, or none in time, the socket
// stays open until close() or the next open(), and *greeting holds what was read.
bool Client::open(uint16_t port, std::string* greeting)
{
    close();
    fd = connect_loopback(port);
    if (fd < 0) return false;
    // A Loader that has just started listening may still be busy bringing
    // up its window before it greets.
    std::string line = read_until(fd, "\r\n", nullptr, 30000);
    if (greeting) *greeting = line;
    return line == REMOTE_GREETING;
}

void Client::close()
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Sends one line and returns the reply without its CR LF. An empty result means no connection, a
// failed send, a reply not complete within wait_ms, or a reply that was itself empty.
std::string Client::command(const std::string& line, int wait_ms)
{
    if (fd < 0 || !send_all(fd, line + "\n")) return "";
    std::string reply = read_until(fd, "\r\n", nullptr, wait_ms);
    if (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\r\n") != 0) return "";
    return reply.substr(0, reply.size() - 2);
}

// Asks the kernel to acknowledge received data at once: a peer that sends small pieces may
// otherwise hold the next one until a delayed ACK arrives. The flag outlives the connection and
// makes status() repeat the request, as the option does not last.
void Client::quick_ack()
{
    quick = true;
    int one = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Reads one whole status block, which ends with the line "EOT". *out is changed only on success,
// so after a failure the caller still has the previous status.
bool Client::status(Status* out, int wait_ms)
{
    if (fd < 0 || !send_all(fd, "status\n")) return false;
    std::string block;
    if (quick) {
        // The kernel drops back to delayed ACKs by itself; ask again per line.
        while (block.size() < 4 || block.compare(block.size() - 4, 4, "EOT\n") != 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            std::string line = read_until(fd, "\n", nullptr, wait_ms);
            // A line without its line feed means the connection ended or the wait ran out; the
            // check after the loop then rejects the block.
            if (line.empty() || line.back() != '\n') break;
            block += line;
        }
    } else {
        block = read_until(fd, "EOT\n", nullptr, wait_ms);
    }
    if (block.size() < 4 || block.compare(block.size() - 4, 4, "EOT\n") != 0) return false;
    Status parsed;
    std::istringstream lines(block);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        count++;
        size_t colon = line.find(':');
        // Split at the first colon, so a value may contain colons itself.
        if (colon != std::string::npos) parsed.fields[line.substr(0, colon)] = line.substr(colon + 1);
    }
    // The ten lines include the closing "EOT", which has no colon and so adds no field.
    if (count != 10) return false;
    *out = parsed;
    return true;
}

// The condition sees complete blocks only. *last receives the last status read, after a timeout
// too, so a failing test can show where things stood.
bool Client::wait_status(const std::function<bool(const Status&)>& pred, int timeout_ms, Status* last)
{
    Status s;
    bool ok = wait_until([&] { return status(&s) && pred(s); }, timeout_ms, 25);
    if (last) *last = s;
    return ok;
}

// Ends an earlier run first, then gives the program a home, configuration, temporary, runtime and
// work directory under a new root. With under_rig the environment comes from the virtual board
// rig, otherwise from plain_environment().
bool Loader::start(const std::string& x_display, std::string* error, const std::string& settings, bool under_rig)
{
    stop();
    display = x_display;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zintra-e2e-XXXXXX";
    // mkdtemp replaces the six X characters in place, hence the writable string.
    if (mkdtemp(&pattern[0]) == nullptr) {
        if (error) *error = "mkdtemp failed";
        return false;
    }
    root = pattern;
    work_dir = root + "/work/";
    // Parents come before their children, because mkdir makes one level at a time.
    for (const char* d : {"/home", "/config", "/config/zintra", "/tmp", "/run", "/work"}) {
        if (mkdir((root + d).c_str(), 0700) != 0) {
            if (error) *error = "cannot create " + root + d;
            return false;
        }
    }
    if (!settings.empty()) write_file(root + "/config/zintra/zintra.conf", settings);
    log_path = root + "/loader.log";

    std::vector<std::string> env = under_rig ? vboard::child_environment() : plain_environment();
    set_env(&env, "HOME", root + "/home");
    set_env(&env, "XDG_CONFIG_HOME", root + "/config");
    set_env(&env, "TMPDIR", root + "/tmp");
    set_env(&env, "XDG_RUNTIME_DIR", root + "/run");  // the single-instance lock
    set_toolkit_environment(&env, display);
    set_env(&env, "ZINTRA_E2E_DIALOG_LOG", root + "/dialogs.log");
    // A library already preloaded, as the rig's may be, is kept and stays first; the tests' own is
    // added after a colon.
    std::string preload = get_env(env, "LD_PRELOAD");
    set_env(&env, "LD_PRELOAD",
            preload.empty() ? ZINTRA_E2E_LOADER_PRELOAD : preload + ":" + ZINTRA_E2E_LOADER_PRELOAD);
    // Kept for restart() and start_another(), which run the program with the same directories and
    // settings.
    env_ = env;
    return launch(error);
}

// The root directory stays, so settings, files and logs of the previous run are still there for
// the new one. The port is looked up again, since it may differ.
bool Loader::restart(std::string* error)
{
    if (pid > 0) terminate(pid);
    pid = -1;
    port = 0;
    return launch(error);
}

// Each change is either "KEY=VALUE", which sets the variable, or a bare "KEY", which removes it;
// "KEY=" sets it to empty. The new process is not recorded in this object, so the caller must end
// it.
pid_t Loader::start_another(const std::vector<std::string>& changes, const std::string& another_log)
{
    std::vector<std::string> env = env_;
    for (const std::string& change : changes) {
        size_t eq = change.find('=');
        if (eq != std::string::npos) {
            set_env(&env, change.substr(0, eq), change.substr(eq + 1));
        } else {
            env.erase(std::remove_if(env.begin(), env.end(),
                                     [&](const std::string& entry) { return key_of(entry) == change; }),
                      env.end());
        }
    }
    return spawn({ZINTRA_LOADER_PATH}, env, another_log);
}

bool Loader::launch(std::string* error)
{
    const std::vector<std::string>& env = env_;
    // The six ports are shared with every other Loader on the machine; one
    // that found them all taken never listens, so it is started again a
    // little later.  A loaded machine can take well over ten seconds to
    // bring up a GTK program, so each attempt waits generously.
    for (int attempt = 1; attempt <= 3; attempt++) {
        // Set on each attempt, so it belongs to the process that finally listens and not to one
        // given up before.
        spawned_at = Clock::now();
        pid = spawn({ZINTRA_LOADER_PATH}, env, log_path);
        if (pid < 0) {
            if (error) *error = "cannot start " ZINTRA_LOADER_PATH;
            return false;
        }
        // Gives 0 early when the program ends by itself, so a crash does not cost the full 30
        // seconds.
        port = find_listening_port(30000);
        if (port != 0) return true;
        terminate(pid);
        pid = -1;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    if (error) *error = "the Loader did not listen on a remote-control port; its output:\n" + read_file(log_path);
    return false;
}

// Finding the program ended also reaps it. Its status is then lost to wait_exit(), which would
// wait out its timeout and give -1.
bool Loader::running()
{
    return process_alive(pid);
}

// Returns the raw wait status, to be read with WIFEXITED and its kin: exit code 3 comes back as
// 768. After a timeout it gives -1 and keeps pid, so stop() can still end the program.
int Loader::wait_exit(int timeout_ms)
{
    int status = -1;
    bool ended = wait_until([&] { return pid > 0 && waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms, 10);
    if (!ended) return -1;
    pid = -1;
    return status;
}

// The port comes from the kernel's socket table, not from asking every port
// of the list: a Loader of another test may be stuck in a message box and
// would never answer.
uint16_t Loader::find_listening_port(int wait_ms)
{
    auto start = Clock::now();
    while (ms_since(start) < wait_ms) {
        if (!running()) return 0;
        // The links in /proc/PID/fd name each socket by inode, as in "socket:[12345]", and the
        // kernel's table lists the same number; that ties a port to this very process. Both are
        // read again on each pass, as the socket may not exist yet.
        std::vector<std::string> inodes;
        std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
        if (DIR* dir = opendir(fd_dir.c_str())) {
            while (dirent* entry = readdir(dir)) {
                char target[128];
                // readlink does not terminate the text, so one byte is left free for the zero
                // added below.
                ssize_t n = readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
                if (n <= 0) continue;
                target[n] = '\0';
                unsigned long inode;
                if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.push_back(std::to_string(inode));
            }
            closedir(dir);
        }
        std::istringstream table(read_file("/proc/net/tcp"));
        std::string line;
        std::getline(table, line);  // header
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // State 0A is LISTEN; connections accepted on the same port have other states.
            if (state != "0A") continue;
            for (const std::string& ours : inodes) {
                if (ours != inode) continue;
                // The local address is written as hex address, colon, hex port: "0100007F:1F90"
                // gives 0x1F90, which is 8080.
                unsigned long value = std::strtoul(local.substr(local.find(':') + 1).c_str(), nullptr, 16);
                // Other listening sockets the program may hold are passed over: only a port from
                // the remote-control list counts.
                for (uint16_t candidate : remote_ports) {
                    if (candidate == value) return candidate;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// The program is ended before its directory is removed, so it cannot write there meanwhile.
// Setting ZINTRA_E2E_KEEP, to whatever value, leaves the directory for inspection. Clearing root
// makes a second call harmless.
void Loader::stop()
{
    if (pid > 0) terminate(pid);
    pid = -1;
    port = 0;
    if (!root.empty() && std::getenv("ZINTRA_E2E_KEEP") == nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    root.clear();
}

// Sends the directory first, then the file name. A refused directory is returned with "dir: " in
// front, so a failed comparison with "Ok" shows which of the two commands was turned down.
std::string Loader::use_file(Client& client, const std::string& name)
{
    std::string reply = client.command("dir:" + work_dir);
    if (reply != "Ok") return "dir: " + reply;
    return client.command("file:" + name);
}

// Undoes the escaping of the preloaded recorder, one record per line. It must be called before
// stop(), which clears root.
std::vector<DialogRecord> Loader::dialogs() const
{
    std::vector<DialogRecord> out;
    std::istringstream lines(read_file(root + "/dialogs.log"));
    std::string line;
    while (std::getline(lines, line)) {
        DialogRecord record;
        for (size_t i = 0; i < line.size(); i++) {
            // Both characters of a pair are consumed together, left to right. A backslash followed
            // by n becomes a line feed, while two backslashes and an n become one backslash and
            // the letter n.
            if (line[i] == '\\' && i + 1 < line.size()) {
                record.text += line[i + 1] == 'n' ? '\n' : line[i + 1];
                i++;
            } else {
                record.text += line[i];
            }
        }
        out.push_back(record);
    }
    return out;
}

long long process_cpu_ns(pid_t process)
{
    // utime and stime of the whole process: they include the threads that
    // have already ended, which a sum over /proc/PID/task leaves out.
    std::string stat = read_file("/proc/" + std::to_string(process) + "/stat");
    size_t name_end = stat.rfind(')');  // the command name may hold blanks
    if (name_end == std::string::npos) return -1;
    // Skips the bracket and the blank after it, so the first field read is number 3, the process
    // state.
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    long long utime = -1, stime = -1;
    for (int number = 3; fields >> field; number++) {
        if (number == 14) utime = std::atoll(field.c_str());
        if (number == 15) {
            stime = std::atoll(field.c_str());
            break;
        }
    }
    if (utime < 0 || stime < 0) return -1;
    // The kernel counts in clock ticks, so the result moves in steps: at 100 ticks a second, 3
    // user and 2 system ticks give 50,000,000 ns.
    return (utime + stime) * (1000000000LL / sysconf(_SC_CLK_TCK));
}

// Adds up the first field of each thread's schedstat, its time on the CPU in nanoseconds, which is
// finer than clock ticks. Threads that have ended are not included, so the sum can drop between
// two calls.
long long live_threads_cpu_ns(pid_t process)
{
    const std::string tasks = "/proc/" + std::to_string(process) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    long long total = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::istringstream in(read_file(tasks + "/" + entry->d_name + "/schedstat"));
        long long ns = 0;
        // A thread that ended since the directory was read gives no number and adds nothing.
        if (in >> ns) total += ns;
    }
    closedir(dir);
    return total;
}

namespace {

std::string xdotool_output(const std::string& display, std::vector<std::string> args, int* status)
{
    std::vector<std::string> argv = {"env", "DISPLAY=" + display, "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv, 5000, status);
}

}  // namespace

// The title is put into a regular expression, so special characters in it act as such. The anchors
// demand the whole title: without them "Zintra" would also find "Zintra Help". The list is also
// empty when xdotool could not be run.
std::vector<unsigned long> find_windows(const std::string& display, const std::string& title)
{
    int status = -1;
    std::string out = xdotool_output(display, {"search", "--onlyvisible", "--name", "^" + title + "$"}, &status);
    std::vector<unsigned long> windows;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) windows.push_back(std::strtoul(line.c_str(), nullptr, 10));
    }
    return windows;
}

// Returns the first match, or 0 when none appeared in time; 0 is not a window's id in X.
unsigned long wait_window(const std::string& display, const std::string& title, int timeout_ms)
{
    unsigned long found = 0;
    wait_until(
        [&] {
            std::vector<unsigned long> windows = find_windows(display, title);
            if (!windows.empty()) found = windows.front();
            return found != 0;
        },
        timeout_ms, 50);
    return found;
}

bool press_key(const std::string& display, unsigned long window, const std::string& key)
{
    int status = -1;
    // --sync waits until the window really has the focus. The key goes to whichever window is
    // focused, so sending it sooner could hit another one.
    xdotool_output(display, {"windowfocus", "--sync", std::to_string(window), "key", key}, &status);
    return status == 0;
}

bool wait_window_gone(const std::string& display, const std::string& title, int timeout_ms)
{
    return wait_until([&] { return find_windows(display, title).empty(); }, timeout_ms, 50);
}

// Later bytes replace earlier ones at the same address, and bytes beyond the end of the image are
// dropped.
void Image::put(uint32_t address, const std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i < bytes.size() && address + i < data.size(); i++) {
        data[address + i] = bytes[i];
        present[address + i] = true;
    }
}

void Image::fill(uint32_t address, uint32_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes(length);
    // 31 is odd, so 256 bytes in a row take each value once, and the i >> 8 term moves every
    // following 256 by one, which exposes swapped or repeated blocks. With seed 0x39, byte 1 is
    // 0x58 and byte 256 is 0x3A.
    for (uint32_t i = 0; i < length; i++) bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    put(address, bytes);
}

bool Image::block_has_data(uint32_t first, uint32_t length) const
{
    for (uint32_t a = first; a < first + length && a < present.size(); a++) {
        if (present[a]) return true;
    }
    return false;
}

namespace {

std::string hex_record(uint8_t type, uint16_t address, const uint8_t* bytes, size_t count)
{
    char buffer[16];
    std::string out = ":";
    // The checksum makes all bytes of a record add up to 0 modulo 256: an end record has only its
    // type 1 to add, so it closes with FF.
    uint8_t sum = static_cast<uint8_t>(count + (address >> 8) + (address & 0xFF) + type);
    std::snprintf(buffer, sizeof buffer, "%02X%04X%02X", static_cast<unsigned>(count), address, type);
    out += buffer;
    for (size_t i = 0; i < count; i++) {
        std::snprintf(buffer, sizeof buffer, "%02X", bytes[i]);
        out += buffer;
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    std::snprintf(buffer, sizeof buffer, "%02X\n", static_cast<uint8_t>(-sum) & 0xFF);
    return out + buffer;
}

}  // namespace

const std::vector<ModelRow>& model_rows()
{
    // The columns are name, code size, block size and whether it is an AVR. The code sizes are
    // whole numbers of blocks, which sparse_image needs to place its last bytes in the last block.
    static const std::vector<ModelRow> rows = {
        {"alpha", 0x3E00, 128, true},      {"maxalpha", 0xFC00, 256, true}, {"bravo", 0x7E00, 128, true},
        {"maxbravo", 0x1FC00, 256, true},  {"kilo", 0x20000, 1024, false},  {"lima", 0x40000, 1024, false},
        {"model1f", 0x80000, 1024, false}, {"mike", 0xF800, 512, false},    {"lima21", 0x40000, 1024, false},
    };
    return rows;
}

// Fills few blocks and leaves gaps within and between them. For Kilo, with 128 blocks of 1024
// bytes, that is the first 515 bytes of block 0, all of block 64, two single bytes in block 96 and
// the last 7 bytes of block 127; the other 124 blocks stay empty and should not be written.
Image sparse_image(const ModelRow& model, uint8_t seed)
{
    Image image;
    const uint32_t bs = static_cast<uint32_t>(model.block_size);
    // Larger models are capped: for 0x80000 bytes of code the image still ends at 0x40000.
    const uint32_t end = model.code_size < 0x40000 ? static_cast<uint32_t>(model.code_size) : 0x40000u;
    const uint32_t blocks = end / bs;
    image.fill(0, bs / 2 + 3, seed);
    // Must follow the fill, whose first two bytes it replaces; a started AVR then stays in this
    // loop instead of running the test pattern as code.
    if (model.avr) image.put(0, {0xFF, 0xCF});  // rjmp to itself
    image.fill((blocks / 2) * bs, bs, static_cast<uint8_t>(seed + 1));
    image.put(((blocks * 3) / 4) * bs + 1, {static_cast<uint8_t>(seed ^ 0x55)});
    image.put(((blocks * 3) / 4) * bs + bs - 2, {static_cast<uint8_t>(seed ^ 0xAA)});
    image.fill(end - 7, 7, static_cast<uint8_t>(seed + 2));
    return image;
}

std::string hex_text(const Image& image)
{
    std::string out;
    int upper = 0;
    for (uint32_t line = 0; line < image.data.size(); line += 16) {
        if (!image.block_has_data(line, 16)) continue;
        // An extended address record is needed only when the upper 16 address bits change. Data at
        // 0x10000 is preceded by ":020000040001F9"; below that no such record appears, as readers
        // start from 0.
        if (static_cast<int>(line >> 16) != upper) {
            upper = static_cast<int>(line >> 16);
            uint8_t high[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
            out += hex_record(4, 0, high, 2);
        }
        // Runs of present bytes within the line; gaps split records.
        uint32_t a = line;
        while (a < line + 16) {
            if (!image.present[a]) {
                a++;
                continue;
            }
            uint32_t end = a;
            while (end < line + 16 && image.present[end]) end++;
            out += hex_record(0, static_cast<uint16_t>(a & 0xFFFF), &image.data[a], end - a);
            a = end;
        }
    }
    return out + ":00000001FF\n";
}

// Adds the file's bytes to *out, and is true only when an end record was reached. After a false
// result *out may already hold the records before the bad line.
bool read_hex(const std::string& path, Image* out)
{
    std::istringstream lines(read_file(path));
    std::string line;
    uint32_t base = 0;
    bool ended = false;
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        if (line[0] != ':' || line.size() < 11) return false;
        std::vector<uint8_t> bytes;
        for (size_t i = 1; i + 1 < line.size(); i += 2) {
            bytes.push_back(static_cast<uint8_t>(std::strtoul(line.substr(i, 2).c_str(), nullptr, 16)));
        }
        // Besides its data a record has five bytes: count, two of address, type and checksum.
        if (bytes.size() != static_cast<size_t>(bytes[0]) + 5) return false;
        uint8_t sum = 0;
        for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
        if (sum != 0) return false;
        uint32_t address = (bytes[1] << 8) | bytes[2];
        uint8_t type = bytes[3];
        // Types not handled here, such as the start addresses 3 and 5, place no bytes and are
        // passed over.
        if (type == 0) {
            out->put(base + address, std::vector<uint8_t>(bytes.begin() + 4, bytes.end() - 1));
        } else if (type == 1) {
            ended = true;
            break;
        } else if (type == 2) {
            // Type 2 gives a segment in units of 16 bytes and type 4 the upper half of the
            // address: 0x1000 in the first and 0x0001 in the second both mean 0x10000.
            base = ((bytes[4] << 8) | bytes[5]) << 4;
        } else if (type == 4) {
            base = ((bytes[4] << 8) | bytes[5]) << 16;
        }
    }
    return ended;
}

// Returns "" when the board matches, otherwise up to six lines of problems. With expected_writes
// of 0 or more, blocks with data must have been written exactly that often and the others not at
// all. A negative value asks for at least one write and leaves blocks without data unchecked.
std::string compare_flash(const Image& image, const std::vector<uint8_t>& flash, const std::vector<int>& block_writes,
                          int block_size, int expected_writes)
{
    std::ostringstream problems;
    int reported = 0;
    const int blocks = block_size > 0 ? static_cast<int>(flash.size()) / block_size : 0;
    if (blocks == 0) return "board has no flash";
    if (static_cast<int>(block_writes.size()) < blocks) return "board reports fewer block counters than blocks";
    for (int b = 0; b < blocks && reported < 6; b++) {
        const uint32_t first = static_cast<uint32_t>(b) * block_size;
        const bool has_data = image.block_has_data(first, block_size);
        if (expected_writes < 0 && !has_data) continue;
        const int want_writes = has_data ? expected_writes : 0;
        if (expected_writes < 0 ? block_writes[b] < 1 : block_writes[b] != want_writes) {
            problems << "block " << b << " (0x" << std::hex << first << std::dec << ") written " << block_writes[b]
                     << " times, expected " << want_writes << "\n";
            reported++;
            // A block with a wrong write count gets no comparison of its bytes, which keeps it to
            // one line of the report.
            continue;
        }
        for (int i = 0; i < block_size; i++) {
            const uint32_t a = first + i;
            // A block without data must be erased, all 0xFF. In a block with data the gaps are
            // compared too, with whatever image.data holds there.
            const uint8_t want = (has_data && a < image.data.size()) ? image.data[a] : 0xFF;
            if (flash[a] != want) {
                char text[96];
                std::snprintf(text, sizeof text, "block %d: byte 0x%X is 0x%02X, expected 0x%02X\n", b, a, flash[a],
                              want);
                problems << text;
                reported++;
                // Only the first differing byte of a block is reported, so one bad block cannot
                // use up the six lines.
                break;
            }
        }
    }
    return problems.str();
}

bool write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

// An existing target is replaced. The error_code form reports a failure as false instead of
// throwing.
bool copy_file(const std::string& from, const std::string& to)
{
    std::error_code error;
    return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
}

}  // namespace e2e
