// Figures of the real Loader on virtual boards (see CMakeLists.txt for how
// to run it), each printed beside its target.  Each figure is measured on a
// fresh Loader under a private X server, in a loopback of its own (scripts/
// bench runs this under tests/support/private-loopback), so that no other
// program's client reaches it.
//
// CPU is the whole process's utime + stime (/proc/PID/stat), which counts
// the threads that have already ended; it is read in clock ticks (10 ms), so
// it is taken over whole operations of many blocks, and the resolution is
// printed beside the figure.  The CPU per block is compared with the minimal
// writer (bench/support/floor_writer.cpp), measured on the same kind of
// virtual board in the same run, between the Loader's operations.  Idle
// figures are the exact sum over the threads alive (schedstat, in ns), which
// no thread ends during; the whole process's ticks are printed beside them.
//
// Wire time: a 1024-byte block travels in a 1089-byte output report; at
// the full rate of a full-speed bus (12 Mbit/s, several 64-byte packets of
// a control transfer in each 1 ms frame) that is about 1.1 ms.  A board that
// takes one packet per frame needs 17 ms (bench_cli's slow boards).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "e2e_fixture.h"
#include "floor.h"
#include "remote/ports.h"
#include "tests/remote/socket_helpers.h"
#include "tests/vboard/vboard.h"

using namespace e2e;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double TARGET_CPU_RATIO = 1.5;    // to the minimal writer
constexpr double TARGET_FLAT_GROWTH = 1.2;  // last operations against the first
constexpr double TARGET_ANSWER_MS = 50;     // the window's answer during an operation
constexpr double TARGET_ARRIVAL_P50_MS = 25;
constexpr double TARGET_ARRIVAL_P90_MS = 40;
constexpr double TARGET_STATUS_P99_MS = 1.0;
constexpr double TARGET_IDLE_PERCENT = 0.2;

double ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double tick_ms()
{
    return 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Set by every figure that could not be taken; main's status then says so.
bool figure_failed = false;

void fail(const std::string& why)
{
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::fflush(stderr);
    figure_failed = true;
}

const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// Nearest-rank quantile of a sorted list.
double quantile(const std::vector<double>& sorted, double q)
{
    size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
    if (rank < 1) rank = 1;
    return sorted[std::min(sorted.size(), rank) - 1];
}

bool start_loader(Loader& loader, Client& client, const std::string& display, bool under_rig = true)
{
    std::string error;
    if (!loader.start(display, &error, "", under_rig)) {
        fail(error);
        return false;
    }
    if (client.open(loader.port)) return true;
    fail("no connection to the Loader");
    return false;
}

// A Loader whose current file fills a 256 KiB board.
bool start_with_full_image(Loader& loader, Client& client, const std::string& display, uint8_t seed)
{
    if (!start_loader(loader, client, display)) return false;
    Image image;
    image.fill(0, 0x40000, seed);
    write_file(loader.work_dir + "full.hex", hex_text(image));
    if (loader.use_file(client, "full.hex") == "Ok") return true;
    fail("the Loader did not take the full image");
    return false;
}

bool wait_state(Client& client, const char* key, int value, int timeout_ms)
{
    return client.wait_status([&](const Status& s) { return s.number(key) == value; }, timeout_ms);
}

void startup(const std::string& display)
{
    std::vector<double> times;
    for (int run = 0; run < 5; run++) {
        Loader loader;
        Client client;
        if (!start_loader(loader, client, display)) return;
        if (wait_window(display, "Zintra", 10000) == 0) {
            fail("no main window");
            return;
        }
        times.push_back(ms_between(loader.spawned_at, Clock::now()));
    }
    std::sort(times.begin(), times.end());
    std::printf("start to window shown: median %.0f ms (min %.0f, max %.0f; 5 starts; no target)\n",
                quantile(times, 0.5), times.front(), times.back());
}

constexpr int BLOCKS = 256;

// One whole program operation of `blocks` blocks (the current file's) on a
// fresh board, then the reboot, until the board has left: the Loader's CPU
// in ns (-1 when it failed, said on stderr) and the wall time from auto:on
// to the last block.
long long one_operation(Client& client, pid_t loader_pid, double* wall_ms, int blocks = BLOCKS)
{
    int id = vboard::board_add("lima,after_reboot=gone");
    if (id < 0 || !wait_state(client, "online", 1, 5000)) {
        fail("the Loader did not see its board");
        if (id >= 0) vboard::board_remove(id);
        return -1;
    }
    long long cpu0 = process_cpu_ns(loader_pid);
    Clock::time_point t0 = Clock::now();
    bool ok = client.command("auto:on") == "Ok";
    // Watch the board, not the Loader, so that the Loader's CPU is only
    // its own work.
    ok = ok && vboard::wait_for(
                   id, [&](const vboard::BoardState& st) { return st.accepted_reports >= blocks; }, 60000);
    Clock::time_point t1 = Clock::now();
    ok = ok && vboard::wait_mode(id, vboard::Mode::absent, 10000);
    long long cpu1 = process_cpu_ns(loader_pid);
    if (!ok) fail("the board was not programmed and rebooted");
    wait_state(client, "state", 0, 10000);
    client.command("auto:off");
    vboard::board_remove(id);
    wait_state(client, "online", 0, 5000);
    *wall_ms = ms_between(t0, t1);
    return ok ? cpu1 - cpu0 : -1;
}

// Whole program operations, the Loader's CPU over all of them divided by
// the blocks, beside the minimal writer run between them.
void cpu_per_block(const std::string& display)
{
    Loader loader;
    Client client;
    if (!start_with_full_image(loader, client, display, 7)) return;
    constexpr int RUNS = 10;
    long long cpu_ns = 0;
    double wall_ms = 0;
    std::vector<double> wall_per_block, floor_per_block;
    for (int run = 0; run < RUNS; run++) {
        std::string why;
        double floor_ms = floor_cpu_ms_per_block(BLOCKS, &why);
        if (floor_ms < 0)
            fail(why);
        else
            floor_per_block.push_back(floor_ms);
        double wall = 0;
        long long cpu = one_operation(client, loader.pid, &wall);
        if (cpu < 0) return;
        cpu_ns += cpu;
        wall_ms += wall;
        wall_per_block.push_back(wall / BLOCKS);
    }
    const int blocks = RUNS * BLOCKS;
    const double per_block = cpu_ns / 1e6 / blocks;
    std::sort(wall_per_block.begin(), wall_per_block.end());
    std::sort(floor_per_block.begin(), floor_per_block.end());
    if (!floor_per_block.empty())
        std::printf(
            "minimal writer per 1024-byte block, whole process, %d blocks (median of %zu runs between the "
            "Loader's operations): %.4f ms (min %.4f, max %.4f)\n",
            BLOCKS, floor_per_block.size(), quantile(floor_per_block, 0.5), floor_per_block.front(),
            floor_per_block.back());
    std::printf(
        "Loader CPU per 1024-byte block, whole process over %d operations of %d blocks (board takes each "
        "at once): %.4f ms (+/- %.4f from the %.0f ms tick) = %s\n",
        RUNS, BLOCKS, per_block, tick_ms() / blocks, tick_ms(),
        floor_ratio(per_block, floor_per_block.empty() ? -1 : quantile(floor_per_block, 0.5), TARGET_CPU_RATIO)
            .c_str());
    std::printf(
        "wall time per block (auto:on to the last block taken): median %.4f ms, max %.4f ms, all runs "
        "%.4f ms (no target; the virtual board takes a report at once)\n",
        quantile(wall_per_block, 0.5), wall_per_block.back(), wall_ms / blocks);
}

// What an operation costs apart from its blocks: operations of a small file
// and of the full one in turn in one Loader, the CPU per extra block and the
// fixed cost of an operation (its start, the progress dialog, the reboot and
// the end) from the two.
void cost_split(const std::string& display)
{
    Loader loader;
    Client client;
    if (!start_with_full_image(loader, client, display, 5)) return;
    constexpr int SMALL_BLOCKS = 16, RUNS = 10;
    Image small;
    small.fill(0, SMALL_BLOCKS * 1024, 5);
    write_file(loader.work_dir + "small.hex", hex_text(small));
    long long full_ns = 0, small_ns = 0;
    for (int run = 0; run < RUNS; run++) {
        double wall = 0;
        if (loader.use_file(client, "full.hex") != "Ok") {
            fail("the Loader did not take the full image");
            return;
        }
        long long full = one_operation(client, loader.pid, &wall);
        if (loader.use_file(client, "small.hex") != "Ok") {
            fail("the Loader did not take the small image");
            return;
        }
        long long part = one_operation(client, loader.pid, &wall, SMALL_BLOCKS);
        if (full < 0 || part < 0) return;
        full_ns += full;
        small_ns += part;
    }
    const double full_ms = full_ns / 1e6 / RUNS, small_ms = small_ns / 1e6 / RUNS;
    const double per_block = (full_ms - small_ms) / (BLOCKS - SMALL_BLOCKS);
    std::printf(
        "Loader CPU per operation (mean of %d each, +/- %.1f ms from the tick): %d blocks %.2f ms, %d blocks "
        "%.2f ms; per extra block %.4f ms, fixed cost of an operation %.2f ms (no target)\n",
        RUNS, tick_ms() / RUNS, BLOCKS, full_ms, SMALL_BLOCKS, small_ms, per_block,
        small_ms - per_block * SMALL_BLOCKS);
}

// On a board that takes 20 ms a report the board's time bounds the writing;
// what the Loader adds between two blocks (the hand-over to its writer
// thread and back, its idle turn) is time the board waits.  Taken from the
// board's own record of each report's arrival, beside the minimal writer on
// the same kind of board between the operations.
void slow_board(const std::string& display)
{
    constexpr int SLOW_MS = 20, SLOW_BLOCKS = 48, RUNS = 5;
    const std::string board = "lima,after_reboot=gone,slow_ms=" + std::to_string(SLOW_MS);
    Loader loader;
    Client client;
    if (!start_loader(loader, client, display)) return;
    Image image;
    image.fill(0, SLOW_BLOCKS * 1024, 3);
    write_file(loader.work_dir + "slow.hex", hex_text(image));
    if (loader.use_file(client, "slow.hex") != "Ok") {
        fail("the Loader did not take the file");
        return;
    }
    std::vector<double> loader_beyond, floor_beyond;
    for (int run = 0; run < RUNS; run++) {
        std::string why;
        const double floor_interval = floor_block_interval_ms(board, SLOW_BLOCKS, &why);
        if (floor_interval < 0)
            fail(why);
        else
            floor_beyond.push_back(floor_interval - SLOW_MS);
        int id = vboard::board_add(board);
        if (id < 0 || !wait_state(client, "online", 1, 5000) || client.command("auto:on") != "Ok") {
            fail("the operation on the slow board did not start");
            if (id >= 0) vboard::board_remove(id);
            return;
        }
        const bool left = vboard::wait_mode(id, vboard::Mode::absent, 30000);
        const double interval = mean_block_interval_ms(vboard::board_state(id));
        wait_state(client, "state", 0, 10000);
        client.command("auto:off");
        vboard::board_remove(id);
        wait_state(client, "online", 0, 5000);
        if (!left || interval < 0) {
            fail("the slow board was not programmed and rebooted");
            return;
        }
        loader_beyond.push_back(interval - SLOW_MS);
    }
    std::sort(loader_beyond.begin(), loader_beyond.end());
    std::sort(floor_beyond.begin(), floor_beyond.end());
    std::printf(
        "board taking %d ms a report, %d blocks: time between two blocks beyond the board's, from its record, "
        "median of %d operations: Loader %.2f ms (min %.2f, max %.2f), minimal writer %.2f ms (min %.2f, max "
        "%.2f) (no target)\n",
        SLOW_MS, SLOW_BLOCKS, RUNS, quantile(loader_beyond, 0.5), loader_beyond.front(), loader_beyond.back(),
        floor_beyond.empty() ? -1.0 : quantile(floor_beyond, 0.5), floor_beyond.empty() ? -1.0 : floor_beyond.front(),
        floor_beyond.empty() ? -1.0 : floor_beyond.back());
}

// The CPU per block of one Loader must not grow with the operations it has
// done: 100 operations, the first ten against the last ten.
void flat_over_operations(const std::string& display)
{
    Loader loader;
    Client client;
    if (!start_with_full_image(loader, client, display, 8)) return;
    constexpr int RUNS = 100, GROUP = 10;
    std::vector<long long> cpu;
    for (int run = 0; run < RUNS; run++) {
        double wall = 0;
        long long ns = one_operation(client, loader.pid, &wall);
        if (ns < 0) {
            fail("operation " + std::to_string(run + 1) + " of " + std::to_string(RUNS) + " failed");
            return;
        }
        cpu.push_back(ns);
    }
    auto group_ms = [&](int from) {
        long long sum = 0;
        for (int i = from; i < from + GROUP; i++) sum += cpu[static_cast<size_t>(i)];
        return sum / 1e6 / (GROUP * BLOCKS);
    };
    const double first = group_ms(0), last = group_ms(RUNS - GROUP);
    const double growth = last / first;
    std::printf(
        "Loader CPU per block over %d operations in one Loader: first %d %.4f ms, last %d %.4f ms (+/- %.4f "
        "each from the tick) = %.2f x; target <= %.1f x: %s\n",
        RUNS, GROUP, first, GROUP, last, tick_ms() / (GROUP * BLOCKS), growth, TARGET_FLAT_GROWTH,
        verdict(growth <= TARGET_FLAT_GROWTH));
}

// The window must still answer while it writes: "status" round trips from
// a second client during operations on a board that takes every report at
// once (the Loader's busiest case), beside the same requests when it idles.
void answer_during_operation(const std::string& display)
{
    Loader loader;
    Client client, asker;
    if (!start_with_full_image(loader, client, display, 6)) return;
    if (!asker.open(loader.port)) {
        fail("no second connection to the Loader");
        return;
    }
    auto ask = [&](std::vector<double>* times, const std::function<bool()>& go_on) {
        Status s;
        while (go_on()) {
            Clock::time_point t0 = Clock::now();
            if (!asker.status(&s)) return false;
            times->push_back(ms_between(t0, Clock::now()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };
    std::vector<double> idle, busy;
    Clock::time_point idle_until = Clock::now() + std::chrono::seconds(1);
    if (!ask(&idle, [&] { return Clock::now() < idle_until; })) {
        fail("status failed");
        return;
    }
    for (int run = 0; run < 5; run++) {
        int id = vboard::board_add("lima,after_reboot=gone");
        if (id < 0 || !wait_state(client, "online", 1, 5000) || client.command("auto:on") != "Ok") {
            fail("the operation did not start");
            return;
        }
        bool asked = ask(&busy, [&] { return vboard::board_state(id).accepted_reports < BLOCKS; });
        bool left = vboard::wait_mode(id, vboard::Mode::absent, 10000);
        wait_state(client, "state", 0, 10000);
        client.command("auto:off");
        vboard::board_remove(id);
        wait_state(client, "online", 0, 5000);
        if (!asked || !left) {
            fail("status failed or the board was not rebooted");
            return;
        }
    }
    std::sort(idle.begin(), idle.end());
    std::sort(busy.begin(), busy.end());
    const double p99 = quantile(busy, 0.99);
    std::printf(
        "\"status\" round trip while the Loader writes (%zu requests over 5 operations): median %.2f ms, p99 "
        "%.2f ms, max %.2f ms (idle: median %.2f ms, max %.2f ms); target p99 <= %.0f ms: %s\n",
        busy.size(), quantile(busy, 0.5), p99, busy.back(), quantile(idle, 0.5), idle.back(), TARGET_ANSWER_MS,
        verdict(p99 <= TARGET_ANSWER_MS));
}

// Threads the Loader starts while it writes: counted by strace on one
// operation, when strace is there.
void threads_per_block(const std::string& display)
{
    if (std::system("command -v strace >/dev/null 2>&1") != 0) {
        std::printf("threads started per block: not measured (no strace); target 0 in steady state\n");
        return;
    }
    Loader loader;
    Client client;
    if (!start_with_full_image(loader, client, display, 9)) return;
    int id = vboard::board_add("lima,after_reboot=gone");
    if (id < 0 || !wait_state(client, "online", 1, 5000)) {
        fail("the Loader did not see its board");
        return;
    }
    const std::string trace = loader.root + "/clone.trace";
    pid_t tracer = spawn({"strace", "-f", "-qq", "-e", "trace=clone,clone3", "-e", "signal=none", "-o", trace, "-p",
                          std::to_string(loader.pid)},
                         plain_environment());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // attached to every thread
    bool done = client.command("auto:on") == "Ok" && vboard::wait_mode(id, vboard::Mode::absent, 60000);
    terminate(tracer, 2000);
    if (!done) {
        fail("the traced operation did not end with the board rebooted");
        return;
    }
    int clones = 0;
    std::string text = read_file(trace);
    for (size_t at = text.find("clone"); at != std::string::npos; at = text.find("clone", at + 1)) {
        // One line per call (a call that another thread's output cut in two
        // shows "resumed" on its second half).
        size_t line = text.rfind('\n', at);
        std::string start = text.substr(line == std::string::npos ? 0 : line + 1, 80);
        if (start.find("resumed") == std::string::npos) clones++;
    }
    std::printf(
        "threads started during one operation of 256 blocks (strace): %d = %.3f per block; target 0 in "
        "steady state: %s\n",
        clones, clones / 256.0, verdict(clones <= 2));
}

// Boards plugged at random moments (uniform over the old 250 ms poll
// period, after the one-second safety window), arrival to the first block.
void arrival_to_first_block(const std::string& display)
{
    Loader loader;
    Client client;
    if (!start_loader(loader, client, display)) return;
    Image image;
    image.fill(0, 16, 1);
    write_file(loader.work_dir + "small.hex", hex_text(image));
    if (loader.use_file(client, "small.hex") != "Ok" || client.command("auto:on") != "Ok") {
        fail("the Loader did not take the small file or automatic mode");
        return;
    }
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> phase(0, 250);
    constexpr int ARRIVALS = 35;
    std::vector<double> times;
    for (int run = 0; run < ARRIVALS; run++) {
        int id = vboard::board_add("lima,back_ms=50");
        if (id < 0) {
            fail("a board could not be added");
            return;
        }
        Clock::time_point t0 = Clock::now();
        bool written = vboard::wait_for(
            id, [](const vboard::BoardState& st) { return st.accepted_reports > 0; }, 5000);
        Clock::time_point t1 = Clock::now();
        if (!written) {
            fail("arrival " + std::to_string(run) + " was not programmed");
            return;
        }
        times.push_back(ms_between(t0, t1));
        vboard::wait_mode(id, vboard::Mode::running, 10000);
        wait_state(client, "state", 0, 10000);
        vboard::board_remove(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100 + phase(random)));
    }
    std::sort(times.begin(), times.end());
    const double p50 = quantile(times, 0.5), p90 = quantile(times, 0.9);
    std::printf(
        "board arrival to first block written (automatic mode, %d arrivals at random moments): p50 %.1f ms, "
        "p90 %.1f ms, max %.1f ms; target p50 <= %.0f ms: %s, p90 <= %.0f ms: %s\n",
        ARRIVALS, p50, p90, times.back(), TARGET_ARRIVAL_P50_MS, verdict(p50 <= TARGET_ARRIVAL_P50_MS),
        TARGET_ARRIVAL_P90_MS, verdict(p90 <= TARGET_ARRIVAL_P90_MS));
}

struct IdleFigure {
    double whole_percent;  // /proc/PID/stat
    double live_percent;   // live threads' schedstat
};

IdleFigure idle_percent(const Loader& loader, int seconds)
{
    long long whole0 = process_cpu_ns(loader.pid), live0 = live_threads_cpu_ns(loader.pid);
    Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    long long whole1 = process_cpu_ns(loader.pid), live1 = live_threads_cpu_ns(loader.pid);
    double ms = ms_between(t0, Clock::now());
    return {(whole1 - whole0) / 1e6 / ms * 100, (live1 - live0) / 1e6 / ms * 100};
}

void idle_cpu(const std::string& display)
{
    constexpr int SECONDS = 20;
    const double resolution = tick_ms() / (SECONDS * 1000.0) * 100;
    {
        // The same without umockdev between the Loader and sysfs.
        Loader loader;
        Client client;
        if (!start_loader(loader, client, display, false)) return;
        client.close();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        IdleFigure f = idle_percent(loader, SECONDS);
        std::printf(
            "idle CPU over %d s, not under the rig (this machine's own devices): %.3f%% (+/- %.3f), live "
            "threads %.3f%% (no target)\n",
            SECONDS, f.whole_percent, resolution, f.live_percent);
    }
    Loader loader;
    Client client;
    if (!start_loader(loader, client, display)) return;
    client.close();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past start-up
    IdleFigure none = idle_percent(loader, SECONDS);
    std::vector<int> others;
    for (int i = 0; i < 20; i++) {
        char description[96];
        std::snprintf(description, sizeof description, "hid,vid=0x046D,pid=0x%04X,usage_page=0x01,usage=0x02",
                      0xC000 + i);
        others.push_back(vboard::board_add(description));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int opens_before = 0, opens_after = 0;
    for (int id : others) opens_before += vboard::board_state(id).opens;
    IdleFigure twenty = idle_percent(loader, SECONDS);
    for (int id : others) opens_after += vboard::board_state(id).opens;
    for (int id : others) vboard::board_remove(id);
    // The verdict is taken on the threads' own nanoseconds: the whole
    // process is read in ticks, whose resolution is near the target itself.
    std::printf(
        "idle CPU over %d s under the rig, live threads (ns): no board %.3f%% (whole process %.3f%% +/- "
        "%.3f), 20 unrelated HID devices %.3f%% (whole process %.3f%%; their nodes opened %d times); target "
        "< %.1f%%: %s\n",
        SECONDS, none.live_percent, none.whole_percent, resolution, twenty.live_percent, twenty.whole_percent,
        opens_after - opens_before, TARGET_IDLE_PERCENT, verdict(twenty.live_percent < TARGET_IDLE_PERCENT));
}

void status_round_trip(const std::string& display)
{
    Loader loader;
    Client client;
    if (!start_loader(loader, client, display)) return;
    std::vector<Client> idle(50);
    for (Client& c : idle) {
        if (!c.open(loader.port)) {
            fail("an idle connection was refused");
            return;
        }
    }
    for (bool quick : {false, true}) {
        if (quick) client.quick_ack();
        std::vector<double> times;
        Status s;
        for (int i = 0; i < 2000; i++) {
            Clock::time_point t0 = Clock::now();
            if (!client.status(&s)) {
                fail("status failed");
                return;
            }
            times.push_back(ms_between(t0, Clock::now()));
        }
        std::sort(times.begin(), times.end());
        const double p99 = quantile(times, 0.99);
        std::printf(
            "\"status\" round trip with 50 idle connections (2000 requests, %s): median %.3f ms, p99 %.3f "
            "ms, max %.3f ms; target p99 < %.0f ms: %s\n",
            quick ? "client acknowledging at once" : "plain client, as the utilities are", quantile(times, 0.5), p99,
            times.back(), TARGET_STATUS_P99_MS, verdict(p99 < TARGET_STATUS_P99_MS));
    }
}

}  // namespace

// bench_loader [FIGURE...]: all figures, or only those named (startup, cpu,
// split, slow, flat, answer, threads, arrival, status, idle).
int main(int argc, char** argv)
{
    const struct {
        const char* name;
        void (*run)(const std::string& display);
    } figures[] = {{"startup", startup},           {"cpu", cpu_per_block},
                   {"split", cost_split},          {"slow", slow_board},
                   {"flat", flat_over_operations}, {"answer", answer_during_operation},
                   {"threads", threads_per_block}, {"arrival", arrival_to_first_block},
                   {"status", status_round_trip},  {"idle", idle_cpu}};
    std::vector<std::string> wanted(argv + 1, argv + argc);
    for (const std::string& name : wanted) {
        if (std::none_of(std::begin(figures), std::end(figures), [&](const auto& f) { return name == f.name; })) {
            std::fprintf(stderr,
                         "usage: bench_loader [startup|cpu|split|slow|flat|answer|threads|arrival|status|idle]...\n");
            return 2;
        }
    }
    // A loopback of our own has nothing listening on the Loader's ports yet;
    // where something does, other programs' clients may meet our Loaders.
    for (uint16_t port : remote_ports) {
        int fd = connect_loopback(port);
        if (fd < 0) continue;
        close(fd);
        std::printf(
            "warning: port %u already answers: this loopback is shared, figures may include other programs' "
            "clients (run under tests/support/private-loopback as root)\n",
            static_cast<unsigned>(port));
    }
    XServer x;
    std::string error;
    if (!x.start(&error) || !vboard::rig_start(&error)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return 1;
    }
    for (const auto& figure : figures) {
        if (wanted.empty() || std::find(wanted.begin(), wanted.end(), figure.name) != wanted.end())
            figure.run(x.display);
    }
    vboard::rig_stop();
    return figure_failed ? 1 : 0;
}
