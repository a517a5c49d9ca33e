// The road from the IDE, timed: zintra_post_compile -reboot starts, hands the
// file to a running Loader and becomes zintra_reboot, which asks the running
// board to enter its bootloader; the Loader finds it, programs it and
// reboots it; the board runs the new program.
//
// The virtual board takes the times a real one does (stated below and
// printed).  The board takes its time per report for every report it
// accepts, the reboot request too, so that one counts among the device
// delays.  The marks come from the board's own record (each event with its
// time on the steady clock), so they are exact to the microsecond: when the
// request reached the board, when its bootloader's nodes were all there,
// when each report arrived.  What the road takes beyond the stated delays is
// split into the software's share (the utilities up to the request, the
// Loader from the bootloader's arrival to its first block and over the
// blocks, and of that the gap between the first two blocks, where the
// window draws the progress dialog for the first time, beside the steady gap
// between later ones) and the rig's own time (umockdev taking the board off
// the bus and putting it back, and its timers firing late), which no program
// changes.
//
// ROAD_BENCH_MARKS=1 prints each run's marks with its time of day (beside
// the Loader's ZINTRA_LOG_FILE); ROAD_BENCH_STRACE=DIR runs the utilities
// under strace -f -tt -T, one file per run in DIR (ROAD_BENCH_STRACE_ONLY=
// execve,connect,... traces those calls alone, through seccomp).
//
// A run that fails says why and is left out of the figures; the others are
// still printed, with the count of failed runs.  Should zintra_post_compile
// miss the Loader's greeting (it waits 200 ms, which a loaded machine can
// exceed) it starts the Loader from the tools folder: there a stand-in
// only notes the attempt (the running Loader is found on the next try),
// and the runs that needed it are counted.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "floor.h"
#include "tests/road/road_support.h"
#include "tests/vboard/vboard.h"

using namespace e2e;
using Clock = std::chrono::steady_clock;

namespace {

// A running board leaves the bus 30 ms after the request, its bootloader
// enumerates 300 ms after that; each 1024-byte block takes 20 ms (17 full-
// speed frames of 64 bytes, and the flash write), and so does the reboot
// report; after it the new program is back on the bus 500 ms later.
constexpr int LEAVE_MS = 30, ENTER_MS = 300, BLOCK_MS = 20, BACK_MS = 500;
constexpr int PROGRAM_BLOCKS = 24;           // a 24 KB sketch
constexpr int REPORTS = PROGRAM_BLOCKS + 1;  // and the reboot request
constexpr int DEVICE_MS = LEAVE_MS + ENTER_MS + REPORTS * BLOCK_MS + BACK_MS;
constexpr int RUNS_DEFAULT = 12;
constexpr double TARGET_BEYOND_MS = 60;

double ms(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Summary {
    double min, median, max;
};

Summary summarize(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// Times of one run, in ms from the start (post_compile starting), taken
// from the board's own record of what happened to it.
struct Marks {
    double request = -1;                               // the running board got its bootloader request
    double leaving = -1;                               // it began to leave the bus (the rig takes it off)
    double left = -1;                                  // it is off the bus
    double bootloader = -1;                            // its bootloader is on the bus, nodes and all
    double first_block = -1;                           // the first block report arrives
    double second_block = -1;                          // the second one
    double later_block_excess = -1;                    // median gap between later blocks beyond BLOCK_MS
    double reboot_report = -1;                         // the reboot report arrives
    double rebooted = -1;                              // it is off the bus
    double running = -1;                               // the new program is on the bus
    double utility_done = -1;                          // zintra_reboot has ended
    std::chrono::system_clock::time_point wall_start;  // the start as the time of day
    int status = -1;
    double utility_cpu_ms = 0;  // post_compile and the zintra_reboot it became
};

// The parts of a run.  The software: the utilities up to the request, the
// Loader from the bootloader's arrival to its first block, and the Loader
// over the blocks beyond the board's time for them.  The device: the stated
// delays.  The rig: what umockdev and the rig's timers take beyond the
// stated delays to take a board off the bus and put it back (a kernel does
// that in a millisecond or two), the same whatever program drives the board.
struct Parts {
    double total, software, device, rig;
    double utilities, reaction, blocks;
};

Parts parts_of(const Marks& m)
{
    Parts p;
    p.total = m.running;
    p.utilities = m.request;
    p.reaction = m.first_block - m.bootloader;
    p.blocks = m.reboot_report - m.first_block - PROGRAM_BLOCKS * BLOCK_MS;
    p.software = p.utilities + p.reaction + p.blocks;
    p.device = DEVICE_MS;
    p.rig = p.total - p.software - p.device;
    return p;
}

// CPU time of the children this process has waited for (the utilities; the
// Loader is waited for only at the end).
double children_cpu_ms()
{
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    auto ms_of = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
}

// The time of the first event at or after `from` that begins with `prefix`,
// in ms after `start`; -1 when there is none.  *from moves past it.
double event_at(const vboard::BoardState& s, const std::string& prefix, size_t* from, double start)
{
    for (size_t i = *from; i < s.events.size() && i < s.event_ms.size(); i++) {
        if (s.events[i].compare(0, prefix.size(), prefix) != 0) continue;
        *from = i + 1;
        return s.event_ms[i] - start;
    }
    return -1;
}

// Reads the run's marks from the board's record; false when one is missing.
bool read_marks(const vboard::BoardState& s, double start, bool serial, Marks* m)
{
    size_t i = 0;
    m->request = event_at(s, serial ? "baud 134" : "feature reboot guard", &i, start);
    m->leaving = event_at(s, "entering bootloader", &i, start);
    m->left = event_at(s, "unplug bootloader request", &i, start);
    m->bootloader = event_at(s, "plug bootloader", &i, start);
    m->first_block = event_at(s, "block ", &i, start);
    // Each block after the first, as the board saw it: the second shows what
    // the window's first drawing of the progress dialog costs the board, the
    // later ones the steady cost of a block.
    std::vector<double> blocks = {m->first_block};
    for (size_t j = i; j < s.events.size() && j < s.event_ms.size(); j++) {
        if (s.events[j].compare(0, 6, "block ") == 0) blocks.push_back(s.event_ms[j] - start);
    }
    if (blocks.size() >= 3) {
        m->second_block = blocks[1];
        std::vector<double> gaps;
        for (size_t j = 2; j < blocks.size(); j++) gaps.push_back(blocks[j] - blocks[j - 1] - BLOCK_MS);
        std::sort(gaps.begin(), gaps.end());
        m->later_block_excess = gaps[gaps.size() / 2];
    }
    m->reboot_report = event_at(s, "reboot", &i, start);
    m->rebooted = event_at(s, "unplug reboot", &i, start);
    m->running = event_at(s, "plug running", &i, start);
    for (double t : {m->request, m->leaving, m->left, m->bootloader, m->first_block, m->second_block, m->reboot_report,
                     m->rebooted, m->running}) {
        if (t < 0) return false;
    }
    return true;
}

double steady_ms(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

bool one_upload(Loader& loader, const std::string& tools, const std::string& board_kind, int seed, Marks* m)
{
    const std::string description = "lima,start=running,run=" + board_kind + ",leave_ms=" + std::to_string(LEAVE_MS) +
                                    ",enter_ms=" + std::to_string(ENTER_MS) + ",slow_ms=" + std::to_string(BLOCK_MS) +
                                    ",back_ms=" + std::to_string(BACK_MS);
    int id = vboard::board_add(description);
    if (id <= 0) return false;
    Image image;
    image.fill(0, PROGRAM_BLOCKS * 1024 - 5, static_cast<uint8_t>(seed));
    write_file(loader.work_dir + "sketch.hex", hex_text(image));
    const std::string dir = loader.work_dir.substr(0, loader.work_dir.size() - 1);
    std::vector<std::string> env = vboard::child_environment();
    std::vector<std::string> argv = {ZINTRA_POST_COMPILE_PATH, "-file=sketch", "-path=" + dir, "-tools=" + tools,
                                     "-reboot"};
    if (const char* wrap = std::getenv("ROAD_BENCH_STRACE")) {
        // Profiling: the utilities under strace, one file per run.
        // ROAD_BENCH_STRACE_ONLY=execve,connect,... stops the programs only
        // at those calls (through seccomp), which leaves their timing nearly
        // as it is.
        std::vector<std::string> tracer = {
            "strace", "-f", "-tt", "-T", "-o", std::string(wrap) + "/" + board_kind + "-" + std::to_string(seed)};
        if (const char* only = std::getenv("ROAD_BENCH_STRACE_ONLY"))
            tracer.insert(tracer.end(), {"--seccomp-bpf", "-e", std::string("trace=") + only});
        argv.insert(argv.begin(), tracer.begin(), tracer.end());
    }
    road::RunResult result;
    const double cpu_before = children_cpu_ms();
    const Clock::time_point start = Clock::now();
    m->wall_start = std::chrono::system_clock::now();
    Clock::time_point utility_done;
    std::thread upload([&] {
        result = road::run_program(argv, env, 30000);
        utility_done = Clock::now();
    });
    using vboard::BoardState;
    using vboard::Mode;
    bool ok = vboard::wait_for(
        id, [](const BoardState& s) { return s.mode == Mode::absent; }, 10000);
    ok = ok && vboard::wait_mode(id, Mode::bootloader, 10000);
    ok = ok && vboard::wait_for(
                   id, [](const BoardState& s) { return s.mode != Mode::bootloader; }, 20000);
    ok = ok && vboard::wait_mode(id, Mode::running, 10000);
    upload.join();
    m->utility_done = ms(start, utility_done);
    m->utility_cpu_ms = children_cpu_ms() - cpu_before;
    m->status = result.status;
    vboard::BoardState st = vboard::board_state(id);
    ok = ok && result.status == 0 && compare_flash(image, st.flash, st.block_writes, st.block_size) == "";
    if (!ok) std::fprintf(stderr, "bench: run failed (status %d): %s\n", result.status, result.output.c_str());
    if (ok && !read_marks(st, steady_ms(start), board_kind == "serial", m)) {
        std::fprintf(stderr, "bench: the board's record lacks a step of the road:\n");
        for (const std::string& e : st.events) std::fprintf(stderr, "  %s\n", e.c_str());
        ok = false;
    }
    if (std::getenv("ROAD_BENCH_EVENTS")) {
        for (size_t i = 0; i < st.events.size() && i < st.event_ms.size(); i++)
            std::printf("    %8.1f %s\n", st.event_ms[i] - steady_ms(start), st.events[i].c_str());
    }
    vboard::board_remove(id);
    return ok;
}

// One run's marks, from the start (given as the time of day, to set beside
// the Loader's log file and strace's times).
void print_marks(const Marks& m)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(m.wall_start);
    const std::tm* local = std::localtime(&seconds);
    long long micros =
        std::chrono::duration_cast<std::chrono::microseconds>(m.wall_start.time_since_epoch()).count() % 1000000;
    std::printf(
        "  run at %02d:%02d:%02d.%06lld: request %.1f, leaving %.1f, left %.1f, bootloader %.1f, first block "
        "%.1f, reboot report %.1f, rebooted %.1f, running %.1f, utility done %.1f ms\n",
        local ? local->tm_hour : 0, local ? local->tm_min : 0, local ? local->tm_sec : 0, micros, m.request, m.leaving,
        m.left, m.bootloader, m.first_block, m.reboot_report, m.rebooted, m.running, m.utility_done);
}

// How often zintra_post_compile tried to start a Loader (the stand-in's
// notes).
int loader_starts(const std::string& note)
{
    std::string text = read_file(note);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

bool road_figures(Loader& loader, const std::string& tools, const std::string& note, const std::string& board_kind)
{
    std::vector<double> total, beyond, software, rig, utilities, reaction, blocks, first_gap, later_gap, utility_after,
        utility_cpu;
    int failures = 0, started = 0;
    const char* runs_asked = std::getenv("ROAD_BENCH_RUNS");
    const int RUNS = runs_asked && std::atoi(runs_asked) > 0 ? std::atoi(runs_asked) : RUNS_DEFAULT;
    for (int run = 0; run < RUNS; run++) {
        Marks m;
        const int starts_before = loader_starts(note);
        bool ok = one_upload(loader, tools, board_kind, 0x20 + run, &m);
        if (loader_starts(note) != starts_before) started++;
        if (!ok) {
            failures++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            continue;
        }
        const Parts p = parts_of(m);
        total.push_back(p.total);
        beyond.push_back(p.total - p.device);
        software.push_back(p.software);
        rig.push_back(p.rig);
        utilities.push_back(p.utilities);
        reaction.push_back(p.reaction);
        blocks.push_back(p.blocks);
        first_gap.push_back(m.second_block - m.first_block - BLOCK_MS);
        later_gap.push_back(m.later_block_excess);
        utility_after.push_back(m.utility_done - m.bootloader);
        utility_cpu.push_back(m.utility_cpu_ms);
        if (std::getenv("ROAD_BENCH_MARKS")) print_marks(m);
        // The Loader holds off automatic programming for a second after its
        // own reboot of a board; the next run starts after that.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    auto line = [](const char* what, const std::vector<double>& v) {
        Summary s = summarize(v);
        std::printf("  %-60s median %6.0f ms  (min %4.0f, max %4.0f)\n", what, s.median, s.min, s.max);
    };
    std::printf(
        "road with a %s board (%d runs, %d failed, %d in which zintra_post_compile missed the greeting and "
        "tried to start a Loader):\n",
        board_kind.c_str(), RUNS, failures, started);
    if (total.empty()) return false;
    line("post_compile start to the board back running", total);
    line("  beyond the device delays (software and rig)", beyond);
    line("  the rig's own time beyond the stated delays (unplug, plug)", rig);
    line("  the software's share", software);
    const double share = summarize(software).median;
    std::printf("  software's share, median: %.0f ms; target <= %.0f ms: %s\n", share, TARGET_BEYOND_MS,
                share <= TARGET_BEYOND_MS ? "met" : "MISSED");
    line("    start to the request (post_compile + zintra_reboot)", utilities);
    line("    bootloader on the bus to the first block (Loader)", reaction);
    line("    first block to the reboot report, beyond 24 blocks (Loader)", blocks);
    line("      of it: first block to the second, beyond the board's time", first_gap);
    line("      and each later block, beyond the board's time (median)", later_gap);
    line("bootloader on the bus to the utility's end", utility_after);
    line("CPU of post_compile and zintra_reboot (user + system)", utility_cpu);
    return failures == 0;
}

}  // namespace

int main()
{
    XServer x;
    std::string error;
    if (!x.start(&error) || !vboard::rig_start(&error)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return 1;
    }
    road::TempDir temp;
    const std::string tools = temp.path() + "/tools";
    Loader loader;
    Client client;
    const std::string note = temp.path() + "/loader-starts";
    bool ready = road::make_tools_dir(tools) &&
                 write_file(tools + "/zintra", "#!/bin/sh\necho started >> '" + note + "'\n") &&
                 chmod((tools + "/zintra").c_str(), 0755) == 0;
    if (!ready || !loader.start(x.display, &error) || !client.open(loader.port)) {
        std::fprintf(stderr, "bench: %s\n", ready ? error.c_str() : "no tools folder");
        loader.stop();
        vboard::rig_stop();
        return 1;
    }
    std::printf(
        "device delays: request to leaving %d ms, leaving to bootloader %d ms, %d reports of %d ms (%d "
        "blocks and the reboot request), reboot to running %d ms: %d ms in all\n",
        LEAVE_MS, ENTER_MS, REPORTS, BLOCK_MS, PROGRAM_BLOCKS, BACK_MS, DEVICE_MS);
    // The same reports from the minimal writer, on the same kind of board in
    // the same run: what the rig and the machine add to the device's time.
    std::vector<double> floor_beyond;
    for (int run = 0; run < 5; run++) {
        double cpu = 0, wall = 0;
        std::string why;
        if (floor_run("lima,slow_ms=" + std::to_string(BLOCK_MS) + ",after_reboot=gone", PROGRAM_BLOCKS, &cpu, &wall,
                      &why))
            floor_beyond.push_back(wall - REPORTS * BLOCK_MS);
        else
            std::fprintf(stderr, "bench: %s\n", why.c_str());
    }
    if (!floor_beyond.empty()) {
        Summary f = summarize(floor_beyond);
        std::printf(
            "minimal writer, the same %d reports on the same board, whole process: median %.0f ms beyond the "
            "device's %d ms (min %.0f, max %.0f): the least any program adds there\n",
            REPORTS, f.median, REPORTS * BLOCK_MS, f.min, f.max);
    }
    std::fflush(stdout);
    bool serial = road_figures(loader, tools, note, "serial");
    std::fflush(stdout);
    bool hid = road_figures(loader, tools, note, "hid");
    client.close();
    loader.stop();
    vboard::rig_stop();
    if (!serial || !hid) std::fprintf(stderr, "bench: some road runs failed (said above)\n");
    return serial && hid ? 0 : 1;
}
