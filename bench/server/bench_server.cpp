// Figures of the Loader's remote-control server, each printed beside its
// target and beside what a minimal program does on the same machine in the
// same run:
// - "status" round trips with 100 idle connections, against a minimal
//   loopback server that answers each request with a block of the same size;
// - a client's round trips (p50/p99) and fresh clients' greetings while
//   clients of our user connect and close without end, and (as root) while
//   another user's do;
// - a client's round trips while 1 and 10 clients send "status" without end
//   and never read;
// - the Loader's resident memory (VmRSS, and its peak VmHWM, from
//   /proc/PID/status) idle and after all of the above, beside a minimal
//   window of the same toolkit.
// Run it in a loopback of its own, as root (scripts/bench does):
//   tests/support/private-loopback build/native/bench/server/bench_server
// The machine's load is printed with the figures: on a busy machine the
// round trips are its scheduling delays as much as the Loader's work.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_fixture.h"
#include "socket_helpers.h"
#include "remote/ports.h"

using namespace e2e;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double TARGET_IDLE_P50_MS = 0.2;
constexpr double TARGET_IDLE_P99_MS = 1.0;
constexpr double TARGET_LOADED_P99_MS = 50.0;
constexpr double TARGET_MEMORY_RATIO = 1.5;
constexpr long long TARGET_RETURN_KIB = 5 * 1024;
constexpr int IDLE_CONNECTIONS = 100;

bool all_met = true;

const char* verdict(bool met)
{
    if (!met) all_met = false;
    return met ? "met" : "MISSED";
}

double ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double quantile(std::vector<double> values, double q)
{
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(q * static_cast<double>(values.size()) + 0.999999);
    if (rank < 1) rank = 1;
    return values[std::min(values.size(), rank) - 1];
}

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five + " on " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

long long memory_kib(pid_t pid, const char* key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t length = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, length, key) == 0 && line.size() > length && line[length] == ':')
            return std::atoll(line.c_str() + length + 1);
    }
    return -1;
}

// Reads until `end` has arrived, waiting at most wait_ms in all; false on
// timeout or close.  Bytes after `end` are not expected (one request at a
// time).
bool read_through(int fd, const char* end, int wait_ms, std::string* got = nullptr)
{
    std::string buffer;
    const size_t length = std::strlen(end);
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buffer.append(chunk, static_cast<size_t>(n));
            if (buffer.size() >= length && buffer.compare(buffer.size() - length, length, end) == 0) break;
            continue;
        }
        if (n == 0) return false;
        int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, left);
    }
    if (got != nullptr) *got = buffer;
    return true;
}

// A connected client that has read its greeting; -1 when none came in time.
int greeted_client(uint16_t port, int wait_ms, double* greeting_ms = nullptr)
{
    Clock::time_point t0 = Clock::now();
    int fd = connect_loopback(port);
    if (fd < 0) return -1;
    if (!read_through(fd, "\r\n", wait_ms)) {
        close(fd);
        return -1;
    }
    if (greeting_ms != nullptr) *greeting_ms = ms_between(t0, Clock::now());
    return fd;
}

// Round trips of "status" on one connection, `count` of them, `pause_ms`
// apart; a request without its block within 5 s counts as 5000 ms and ends
// the series.
std::vector<double> round_trips(int fd, int count, int pause_ms)
{
    std::vector<double> times;
    for (int i = 0; i < count; i++) {
        Clock::time_point t0 = Clock::now();
        if (send(fd, "status\n", 7, MSG_NOSIGNAL) != 7 || !read_through(fd, "EOT\n", 5000)) {
            times.push_back(5000);
            break;
        }
        times.push_back(ms_between(t0, Clock::now()));
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return times;
}

// A minimal loopback server in a child process: greets, answers every
// "status" line with `block`, one poll loop, nothing else.
pid_t start_echo_server(const std::string& block, uint16_t* port)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, SOMAXCONN) != 0)
        return -1;
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    pid_t child = fork();
    if (child != 0) {
        close(listener);
        return child;
    }
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<std::string> pending{""};
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                send(fd, REMOTE_GREETING, 20, MSG_NOSIGNAL);
                fds.push_back({fd, POLLIN, 0});
                pending.push_back("");
            }
        }
        for (size_t i = 1; i < fds.size(); i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[4096];
            ssize_t n = recv(fds[i].fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                pending.erase(pending.begin() + static_cast<long>(i));
                i--;
                continue;
            }
            pending[i].append(chunk, static_cast<size_t>(n));
            size_t line_feed;
            while ((line_feed = pending[i].find('\n')) != std::string::npos) {
                pending[i].erase(0, line_feed + 1);
                send(fds[i].fd, block.data(), block.size(), MSG_NOSIGNAL);
            }
        }
    }
}

struct Series {
    double p50, p99, max;
};

Series summary(const std::vector<double>& times)
{
    return {quantile(times, 0.5), quantile(times, 0.99),
            times.empty() ? -1 : *std::max_element(times.begin(), times.end())};
}

// Connects and closes at once, as fast as it can, until `stop`.
void storm(uint16_t port, std::atomic<bool>* stop, std::atomic<long>* count)
{
    while (!*stop) {
        int fd = connect_loopback(port);
        if (fd >= 0) close(fd);
        (*count)++;
    }
}

// Sends "status" without end and never reads, until `stop`.
void flood(int fd, std::atomic<bool>* stop)
{
    std::string chunk;
    for (int i = 0; i < 64; i++) chunk += "status\n";
    size_t offset = 0;
    while (!*stop) {
        ssize_t n = send(fd, chunk.data() + offset, chunk.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            offset = (offset + static_cast<size_t>(n)) % chunk.size();
        } else {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 20);
        }
    }
}

// A client's round trips, and fresh clients' greetings, while `load` runs
// for about `seconds`.
void under_load(const char* what, uint16_t port, int client, int seconds, const std::function<void()>& start,
                const std::function<long()>& finish)
{
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the load has begun
    std::vector<double> times;
    std::vector<double> greetings;
    int not_greeted = 0;
    std::atomic<bool> done{false};
    // Fresh clients, one every 100 ms, each waiting up to 5 s for its greeting.
    std::thread greeter([&] {
        while (!done) {
            double greeting_ms = 0;
            int fresh = greeted_client(port, 5000, &greeting_ms);
            if (fresh < 0) {
                not_greeted++;
            } else {
                greetings.push_back(greeting_ms);
                close(fresh);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        std::vector<double> some = round_trips(client, 10, 10);
        times.insert(times.end(), some.begin(), some.end());
    }
    done = true;
    greeter.join();
    long events = finish();
    Series s = summary(times);
    Series g = summary(greetings);
    std::printf(
        "%s (%ld in %d s): a client's status p50 %.3f ms, p99 %.3f ms, max %.1f ms (%zu requests); target "
        "p99 <= %.0f ms: %s. Fresh clients greeted %zu of %zu (greeting p50 %.1f ms, max %.1f ms); target "
        "all: %s\n",
        what, events, seconds, s.p50, s.p99, s.max, times.size(), TARGET_LOADED_P99_MS,
        verdict(s.p99 <= TARGET_LOADED_P99_MS), greetings.size(), greetings.size() + not_greeted, g.p50, g.max,
        verdict(not_greeted == 0));
}

struct Memory {
    long long rss, hwm, anonymous, file;  // KiB; anonymous and file-backed parts of the resident set
};

Memory memory_of(pid_t pid)
{
    return {memory_kib(pid, "VmRSS"), memory_kib(pid, "VmHWM"), memory_kib(pid, "RssAnon"), memory_kib(pid, "RssFile")};
}

// A program started as the Loader is: the plain environment with folders
// of its own (so that both find the same empty settings, caches and themes)
// on the display; its output to `root`/out.
struct Started {
    pid_t pid = -1;
    std::string root;
    ~Started()
    {
        if (pid > 0) terminate(pid);
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
};

bool start_plain(const std::string& program, const std::string& display, Started* out)
{
    char folder[] = "/tmp/zintra-bench-server-XXXXXX";
    if (mkdtemp(folder) == nullptr) return false;
    out->root = folder;
    for (const char* d : {"/home", "/config", "/tmp", "/run"}) mkdir((out->root + d).c_str(), 0700);
    std::vector<std::string> env = plain_environment();
    for (const std::string& setting :
         {"DISPLAY=" + display, std::string("GDK_BACKEND=x11"), std::string("NO_AT_BRIDGE=1"),
          "HOME=" + out->root + "/home", "XDG_CONFIG_HOME=" + out->root + "/config", "TMPDIR=" + out->root + "/tmp",
          "XDG_RUNTIME_DIR=" + out->root + "/run"}) {
        const std::string key = setting.substr(0, setting.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; }),
                  env.end());
        env.push_back(setting);
    }
    out->pid = spawn({program}, env, out->root + "/out");
    return out->pid > 0;
}

// The port of the list on which a Loader greets; 0 when none does in time.
uint16_t find_loader_port(int wait_ms)
{
    uint16_t found = 0;
    wait_until(
        [&] {
            for (uint16_t port : remote_ports) {
                int fd = greeted_client(port, 2000);
                if (fd < 0) continue;
                close(fd);
                found = port;
                return true;
            }
            return false;
        },
        wait_ms, 100);
    return found;
}

}  // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    for (uint16_t port : remote_ports) {
        int fd = connect_loopback(port);
        if (fd < 0) continue;
        close(fd);
        std::printf(
            "warning: port %u already answers: this loopback is shared (run under "
            "tests/support/private-loopback as root)\n",
            static_cast<unsigned>(port));
    }
    std::printf("load average at start: %s\n", load_average().c_str());
    XServer x;
    std::string error;
    if (!x.start(&error)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return 1;
    }
    // The minimal window, then the Loader, each started the same way and
    // measured once its window has been up for 3 s.  The first program of
    // the toolkit on a display loads the system's software GL (GTK probes
    // the GL visuals once per display and keeps the answer on the root
    // window), some 50 MB that later programs do not load: the minimal
    // window runs first, its figure is printed as the first program's, and
    // then again for the comparison.
    Memory first{}, minimal{};
    bool have_minimal = false;
    for (Memory* target : {&first, &minimal}) {
        Started window;
        if (start_plain(ZINTRA_MINIMAL_WINDOW, x.display, &window) && wait_window(x.display, "Minimal", 30000) != 0) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            *target = memory_of(window.pid);
            have_minimal = target->rss > 0;
        }
        wait_window_gone(x.display, "Minimal", 10000);
    }
    Started started;
    if (!start_plain(ZINTRA_LOADER_PATH, x.display, &started)) {
        std::fprintf(stderr, "bench: cannot start the Loader\n");
        return 1;
    }
    struct {
        pid_t pid;
        uint16_t port;
    } loader = {started.pid, find_loader_port(60000)};
    if (loader.port == 0) {
        std::fprintf(stderr, "bench: the Loader did not listen\n");
        return 1;
    }
    int client = greeted_client(loader.port, 10000);
    std::string block;
    if (client < 0 || send(client, "status\n", 7, 0) != 7 || !read_through(client, "EOT\n", 10000, &block)) {
        std::fprintf(stderr, "bench: the Loader does not answer\n");
        return 1;
    }
    if (wait_window(x.display, "Zintra", 30000) == 0) std::printf("warning: the Loader's window did not show\n");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Memory idle = memory_of(loader.pid);

    // Round trips with 100 idle connections, beside the minimal server.
    uint16_t echo_port = 0;
    pid_t echo = start_echo_server(block, &echo_port);
    std::vector<int> idle_fds;
    for (uint16_t port : {loader.port, echo_port}) {
        for (int i = 0; i < IDLE_CONNECTIONS; i++) {
            int fd = greeted_client(port, 10000);
            if (fd >= 0) idle_fds.push_back(fd);
        }
    }
    int echo_client = greeted_client(echo_port, 10000);
    round_trips(client, 200, 0);  // warm up both
    round_trips(echo_client, 200, 0);
    Series loader_idle = summary(round_trips(client, 3000, 0));
    Series echo_idle = summary(round_trips(echo_client, 3000, 0));
    std::printf(
        "status round trip, %d idle connections, 3000 requests (load %s): Loader p50 %.3f ms, p99 %.3f ms, "
        "max %.2f ms; minimal loopback server p50 %.3f ms, p99 %.3f ms; target p50 <= %.1f ms: %s, p99 <= "
        "%.0f ms: %s\n",
        IDLE_CONNECTIONS, load_average().c_str(), loader_idle.p50, loader_idle.p99, loader_idle.max, echo_idle.p50,
        echo_idle.p99, TARGET_IDLE_P50_MS, verdict(loader_idle.p50 <= TARGET_IDLE_P50_MS), TARGET_IDLE_P99_MS,
        verdict(loader_idle.p99 <= TARGET_IDLE_P99_MS));
    close(echo_client);
    for (int fd : idle_fds) close(fd);
    if (echo > 0) {
        kill(echo, SIGKILL);
        waitpid(echo, nullptr, 0);
    }

    // Storms of our own user.
    {
        std::atomic<bool> stop{false};
        std::atomic<long> count{0};
        std::vector<std::thread> threads;
        under_load(
            "connect-and-close storm of our user, 2 threads", loader.port, client, 4,
            [&] {
                for (int i = 0; i < 2; i++) threads.emplace_back(storm, loader.port, &stop, &count);
            },
            [&] {
                stop = true;
                for (std::thread& t : threads) t.join();
                return count.load();
            });
    }
    // And of another user, refused.
    if (geteuid() == 0) {
        int counter[2];
        if (pipe(counter) == 0) {
            pid_t other = -1;
            under_load(
                "connect-and-close storm of user nobody, refused", loader.port, client, 4,
                [&] {
                    other = fork();
                    if (other == 0) {
                        close(counter[0]);
                        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
                        std::atomic<bool> stop{false};
                        std::atomic<long> count{0};
                        std::thread t(storm, loader.port, &stop, &count);
                        std::this_thread::sleep_for(std::chrono::seconds(5));
                        stop = true;
                        t.join();
                        long n = count;
                        if (write(counter[1], &n, sizeof n) != sizeof n) _exit(3);
                        _exit(0);
                    }
                },
                [&] {
                    long n = 0;
                    if (read(counter[0], &n, sizeof n) != sizeof n) n = -1;
                    waitpid(other, nullptr, 0);
                    close(counter[0]);
                    close(counter[1]);
                    return n;
                });
        }
    } else {
        std::printf("connect-and-close storm of another user: skipped, needs root\n");
    }
    // Clients that send without reading.
    for (int flooders : {1, 10}) {
        std::atomic<bool> stop{false};
        std::vector<int> fds;
        std::vector<std::thread> threads;
        under_load(
            flooders == 1 ? "1 client sending status without reading" : "10 clients sending status without reading",
            loader.port, client, 4,
            [&] {
                for (int i = 0; i < flooders; i++) {
                    int fd = greeted_client(loader.port, 10000);
                    if (fd < 0) continue;
                    fds.push_back(fd);
                    threads.emplace_back(flood, fd, &stop);
                }
            },
            [&] {
                stop = true;
                for (std::thread& t : threads) t.join();
                for (int fd : fds) close(fd);
                return static_cast<long>(fds.size());
            });
    }

    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Memory after = memory_of(loader.pid);
    std::printf(
        "memory, the first program of the toolkit on the display (the minimal window): VmRSS %lld KiB "
        "(anonymous %lld, files %lld)\n",
        first.rss, first.anonymous, first.file);
    if (have_minimal) {
        std::printf(
            "memory, minimal window of the same toolkit: VmRSS %lld KiB (anonymous %lld, files %lld), VmHWM "
            "%lld KiB\n",
            minimal.rss, minimal.anonymous, minimal.file, minimal.hwm);
    } else {
        std::printf("memory, minimal window of the same toolkit: could not be measured\n");
    }
    const double ratio = have_minimal ? static_cast<double>(idle.hwm) / static_cast<double>(minimal.hwm) : -1;
    std::printf(
        "memory, Loader idle: VmRSS %lld KiB (anonymous %lld, files %lld), VmHWM %lld KiB (%.2f times the "
        "minimal window's peak); target <= %.1f times: %s\n",
        idle.rss, idle.anonymous, idle.file, idle.hwm, ratio, TARGET_MEMORY_RATIO,
        verdict(have_minimal && ratio <= TARGET_MEMORY_RATIO));
    std::printf(
        "memory, Loader after the storms and floods: VmRSS %lld KiB (%+lld KiB from idle; anonymous %lld), "
        "VmHWM %lld KiB; target within %lld KiB of idle: %s\n",
        after.rss, after.rss - idle.rss, after.anonymous, after.hwm, TARGET_RETURN_KIB,
        verdict(after.rss - idle.rss <= TARGET_RETURN_KIB));
    std::printf("load average at end: %s\n", load_average().c_str());
    close(client);
    std::printf("server figures: %s\n", all_met ? "all targets met" : "some targets MISSED (see above)");
    return 0;
}
