// The road from the IDE, timed: zintra_post_compile -reboot starts, hands the
// file to a running Loader and becomes zintra_reboot, which asks the running
// board to enter its bootloader; the Loader finds it, programs it and
// reboots it; the board runs the new program.
//
// The virtual board takes the times a real one does (stated below and
// printed); what the road takes beyond them is the software's share.  The
// board takes its time per report for every report it accepts, the reboot
// request too, so that one counts among the device delays.  The board's
// changes are seen through the rig's own notification, so the marks are
// exact to about a millisecond.
//
// A run that fails says why and is left out of the figures; the others are
// still printed, with the count of failed runs.  Should zintra_post_compile
// miss the Loader's greeting (it waits 200 ms, which a loaded machine can
// exceed) it starts the Loader from the tools folder: there a stand-in
// only notes the attempt (the running Loader is found on the next try),
// and the runs that needed it are counted.
#include <algorithm>
#include <chrono>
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
constexpr int RUNS = 12;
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

struct Marks {
    Clock::time_point start, left, bootloader, first_block, rebooted, running, utility_done;
    int status = -1;
    double utility_cpu_ms = 0;  // post_compile and the zintra_reboot it became
};

// CPU time of the children this process has waited for (the utilities; the
// Loader is waited for only at the end).
double children_cpu_ms()
{
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    auto ms_of = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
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
    road::RunResult result;
    const double cpu_before = children_cpu_ms();
    m->start = Clock::now();
    std::thread upload([&] {
        result = road::run_program(
            {ZINTRA_POST_COMPILE_PATH, "-file=sketch", "-path=" + dir, "-tools=" + tools, "-reboot"}, env, 30000);
        m->utility_done = Clock::now();
    });
    using vboard::BoardState;
    using vboard::Mode;
    bool ok = vboard::wait_for(
        id, [](const BoardState& s) { return s.mode == Mode::absent; }, 10000);
    m->left = Clock::now();
    ok = ok && vboard::wait_mode(id, Mode::bootloader, 10000);
    m->bootloader = Clock::now();
    ok = ok && vboard::wait_for(
                   id, [](const BoardState& s) { return s.accepted_reports > 0; }, 10000);
    m->first_block = Clock::now();
    ok = ok && vboard::wait_for(
                   id, [](const BoardState& s) { return s.mode != Mode::bootloader; }, 20000);
    m->rebooted = Clock::now();
    ok = ok && vboard::wait_mode(id, Mode::running, 10000);
    m->running = Clock::now();
    upload.join();
    m->utility_cpu_ms = children_cpu_ms() - cpu_before;
    m->status = result.status;
    vboard::BoardState st = vboard::board_state(id);
    ok = ok && result.status == 0 && compare_flash(image, st.flash, st.block_writes, st.block_size) == "";
    if (!ok) std::fprintf(stderr, "bench: run failed (status %d): %s\n", result.status, result.output.c_str());
    vboard::board_remove(id);
    return ok;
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
    std::vector<double> total, to_request, arrival_to_block, blocks, beyond, utility_after, utility_cpu;
    int failures = 0, started = 0;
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
        total.push_back(ms(m.start, m.running));
        beyond.push_back(ms(m.start, m.running) - DEVICE_MS);
        to_request.push_back(ms(m.start, m.left) - LEAVE_MS);
        arrival_to_block.push_back(ms(m.bootloader, m.first_block));
        // From the first block's start to the board leaving after the reboot
        // request: every report's time is the device's.
        blocks.push_back(ms(m.first_block, m.rebooted) - REPORTS * BLOCK_MS);
        utility_after.push_back(ms(m.bootloader, m.utility_done));
        utility_cpu.push_back(m.utility_cpu_ms);
        // The Loader holds off automatic programming for a second after its
        // own reboot of a board; the next run starts after that.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    auto line = [](const char* what, const std::vector<double>& v) {
        Summary s = summarize(v);
        std::printf("  %-54s median %6.0f ms  (min %4.0f, max %4.0f)\n", what, s.median, s.min, s.max);
    };
    std::printf(
        "road with a %s board (%d runs, %d failed, %d in which zintra_post_compile missed the greeting and "
        "tried to start a Loader):\n",
        board_kind.c_str(), RUNS, failures, started);
    if (total.empty()) return false;
    line("post_compile start to the board back running", total);
    line("  of which beyond the device delays (the software's share)", beyond);
    const double share = summarize(beyond).median;
    std::printf("  software's share, median: %.0f ms; target <= %.0f ms: %s\n", share, TARGET_BEYOND_MS,
                share <= TARGET_BEYOND_MS ? "met" : "MISSED");
    line("  start to the request (post_compile + reboot)", to_request);
    line("  bootloader on the bus to the first block", arrival_to_block);
    line("  Loader's own time over the blocks and reboot", blocks);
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
