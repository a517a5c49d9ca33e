#include "road_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace road {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeout_ms) {
    RunResult result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envp = c_strings(env);
    auto start = Clock::now();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return result;
    }
    // Until the output closes: a started Loader must not hold it open.
    for (;;) {
        long long left = timeout_ms - ms_since(start);
        if (left <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buffer[4096];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (ms_since(start) > timeout_ms) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            result.output += "\n[killed after " + std::to_string(timeout_ms) + " ms]";
            result.elapsed_ms = ms_since(start);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.elapsed_ms = ms_since(start);
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    return result;
}

TempDir::TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zintra-road-XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    if (path_.empty() || std::getenv("ZINTRA_E2E_KEEP")) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void set_env(std::vector<std::string>* env, const std::string& key, const std::string& value) {
    for (std::string& entry : *env) {
        if (entry.compare(0, key.size() + 1, key + "=") == 0) {
            entry = key + "=" + value;
            return;
        }
    }
    env->push_back(key + "=" + value);
}

bool make_tools_dir(const std::string& dir, const std::string& loader, const std::string& pid_file) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return false;
    std::filesystem::create_symlink(ZINTRA_POST_COMPILE_PATH, dir + "/zintra_post_compile", error);
    if (error) return false;
    std::filesystem::create_symlink(ZINTRA_REBOOT_PATH, dir + "/zintra_reboot", error);
    if (error) return false;
    if (loader.empty()) return true;
    std::ofstream script(dir + "/zintra");
    script << "#!/bin/sh\necho $$ > '" << pid_file << "'\nexec '" << loader << "' \"$@\"\n";
    script.close();
    return chmod((dir + "/zintra").c_str(), 0755) == 0;
}

}  // namespace road
