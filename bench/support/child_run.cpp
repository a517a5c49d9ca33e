/*
 * Starts a program with its output sent to a temporary file, waits for it while a watchdog thread
 * holds the time limit, and gathers times, status and text into one ChildRun. The waiting thread
 * and the watchdog share a flag under a mutex, and the thread is joined before the result is
 * filled in. The other functions turn such a run into a failure message and take the median of a
 * set of figures.
 */
#include "child_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "e2e_fixture.h"

namespace {

// The pointers borrow the strings' own buffers, so the source vector must outlive the result and
// stay unchanged. The closing nullptr is the end mark that posix_spawn expects of both lists.
std::vector<char*> c_strings(const std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeout_ms)
{
    ChildRun run;
    char output_path[] = "/tmp/zintra-bench-output-XXXXXX";
    int output = mkstemp(output_path);
    if (output < 0) {
        run.output = "no temporary file for the output";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, output, 2);
    std::vector<char*> c_argv = c_strings(argv);
    std::vector<char*> c_env = c_strings(env);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv must hold at least the program's path. It returns
    // the error number itself, hence the test of rc rather than errno.
    int rc = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(output);
    if (rc != 0) {
        unlink(output_path);
        run.output = "cannot start " + argv[0];
        return run;
    }
    // A watchdog ends a child that hangs, so that no benchmark waits for ever.
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::atomic<bool> killed{false};
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (!ended.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return done; })) {
            killed = true;
            kill(pid, SIGKILL);
        }
    });
    int wstatus = 0;
    rusage usage{};
    pid_t waited;
    do {
        waited = wait4(pid, &wstatus, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    {
        // The flag changes under the mutex, so the watchdog cannot test it, find it false and then
        // miss the notification, which would make the join last until the time limit.
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    ended.notify_all();
    watchdog.join();
    // When the wait itself failed, the times and the status keep their -1 defaults.
    if (waited == pid) {
        run.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
        run.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
        run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    run.timed_out = killed;
    run.output = e2e::read_file(output_path);
    unlink(output_path);
    return run;
}

std::string child_failure(const ChildRun& run)
{
    // The time-out is tested first because a killed child also has status -1.
    std::string text = run.timed_out    ? "did not end in time (killed)"
                       : run.status < 0 ? "did not start or was ended by a signal"
                                        : "ended with status " + std::to_string(run.status);
    // The last few lines are what says why.
    std::string tail = run.output;
    size_t at = tail.size();
    // Each pass steps back to the previous newline. A newline at the very end takes one of the six
    // passes, so seven terminated lines leave the last five. Shorter output runs out of newlines
    // and is kept whole.
    for (int lines = 0; lines < 6 && at != std::string::npos && at > 0; lines++) at = tail.rfind('\n', at - 1);
    if (at != std::string::npos && at > 0) tail = tail.substr(at + 1);
    while (!tail.empty() && tail.back() == '\n') tail.pop_back();
    if (!tail.empty()) text += "; its output ends:\n" + tail;
    return text;
}

// Takes its own copy, so sorting leaves the caller's order alone. An even count averages the two
// middle values: 4, 1, 3, 2 gives 2.5.
double median(std::vector<double> values)
{
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
