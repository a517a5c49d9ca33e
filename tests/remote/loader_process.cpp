/*
 * Starts the Loader in a private folder tree, finds the port it serves on, and takes down both
 * process and folders. start leaves two things for the other methods: the root folder and the
 * child's pid, which also numbers the child's process group. find_port asks each candidate port
 * for its status, and loader_pid searches /proc because the child may be xvfb-run with the Loader
 * below it. stop signals the whole group, reaps the child and then removes the tree.
 */
#include "loader_process.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "remote/ports.h"
#include "socket_helpers.h"

void write_file(const std::string& path, const std::string& text)
{
    // The temporary stream closes at the end of the statement, so the text is flushed before the
    // caller goes on to fork the Loader.
    std::ofstream(path, std::ios::binary) << text;
}

bool LoaderProcess::start(const std::string& file_name, const std::string& hex_text)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zintra-remote-XXXXXX";
    // mkdtemp fills in the X's in place. root_ is set only after it succeeds, so stop has nothing
    // to remove when it fails.
    if (mkdtemp(&pattern[0]) == nullptr) return false;
    root_ = pattern;
    std::string home = root_ + "/home";
    std::string config = root_ + "/config";
    std::string temp = root_ + "/tmp";
    std::string runtime = root_ + "/run";
    work_dir = root_ + "/work/";
    // mkdir makes one level at a time, so config has to come before config/zintra.
    for (const std::string& d : {home, config, config + "/zintra", temp, runtime, root_ + "/work"}) {
        if (mkdir(d.c_str(), 0700) != 0) return false;
    }
    settings_path = config + "/zintra/zintra.conf";
    write_file(settings_path, "dir=" + work_dir + "\nfile=" + file_name + "\n");
    write_file(work_dir + file_name, hex_text);

    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        setpgid(0, 0);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("TMPDIR", temp.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);  // the single-instance lock
        for (const std::string& setting : environment) {
            // Split at the first '=', so a value may hold more of them: "A=b=0" sets A to "b=0".
            size_t equals = setting.find('=');
            if (equals != std::string::npos)
                setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
        }
        // Read after the extra settings are applied, so a DISPLAY among them decides whether
        // xvfb-run is used.
        const char* display = std::getenv("DISPLAY");
        if (display != nullptr && *display != '\0') {
            execl(ZINTRA_LOADER_PATH, ZINTRA_LOADER_PATH, static_cast<char*>(nullptr));
        } else {
            execlp("xvfb-run", "xvfb-run", "-a", ZINTRA_LOADER_PATH, static_cast<char*>(nullptr));
        }
        // Reached only when exec failed. start still returns true in the parent; find_port then
        // reaps this child and returns 0.
        _exit(127);
    }
    // Set here as well as in the child, so the group exists whichever runs first and stop can
    // signal -pid_.
    setpgid(pid_, pid_);
    return true;
}

uint16_t LoaderProcess::find_port(int wait_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    const std::string ours = "dir:" + work_dir + "\n";
    while (std::chrono::steady_clock::now() < deadline) {
        for (uint16_t candidate : remote_ports) {
            int fd = connect_loopback(candidate);
            if (fd < 0) continue;
            // A Loader still bringing up its window greets late; another
            // test's Loader (without a loopback of our own) never names our
            // folder, whatever the wait.
            std::string greeting = read_until(fd, "\r\n", nullptr, 10000);
            bool ok = greeting == REMOTE_GREETING && send_all(fd, "status\n") &&
                      read_until(fd, "EOT\n", nullptr, 10000).compare(0, ours.size(), ours) == 0;
            close(fd);
            if (ok) return port = candidate;
        }
        // This call reaps the child, so its pid must be forgotten: the kernel may reuse the
        // number, and stop would signal a stranger's group.
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;  // the Loader ended before it could be found
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

namespace {

std::string process_name(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    // "Name:\tzintra\n" has its line feed at 12, so 12 - 6 = 6 characters are the name. A process
    // already gone gives "".
    if (status.compare(0, 6, "Name:\t") != 0) return "";
    return status.substr(6, status.find('\n') - 6);
}

// The zintra among the process and its descendants.
pid_t find_loader(pid_t pid, int depth)
{
    if (process_name(pid) == "zintra") return pid;
    if (depth == 0) return -1;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file("/proc/" + name + "/stat");
        // The command name stands in parentheses and may itself contain ')' or spaces, so fields
        // are counted from the last one: in "81 (a) b) S 40", state is S and parent 40.
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream fields(stat.substr(close_paren + 2));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        if (parent != pid) continue;
        pid_t found = find_loader(static_cast<pid_t>(std::stol(name)), depth - 1);
        if (found > 0) return found;
    }
    return -1;
}

}  // namespace

pid_t LoaderProcess::loader_pid() const
{
    return pid_ > 0 ? find_loader(pid_, 3) : -1;
}

void LoaderProcess::stop()
{
    if (pid_ > 0) {
        // The negative pid reaches the whole group, so a Loader started through xvfb-run gets the
        // signal too.
        kill(-pid_, SIGTERM);
        int status;
        for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // 0 means still running after about 5 s. If the loop already reaped the child, waitpid
        // gives -1 here and nothing is killed.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (!root_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        root_.clear();
    }
}
