// Figures of zintra_cli on virtual boards (see CMakeLists.txt for how to run
// it), beside the minimal writer measured in the same run on the same kind
// of board.  Each run is a fresh process; its CPU time is what the kernel
// accounts to it (wait4, all threads), its wall time from start to exit.
//
// Two kinds of board: one that accepts every report at once, where the
// figures are the program's own cost, and one that takes 17 ms a block:
// a 1089-byte report sent as 64-byte packets, one per 1 ms frame of a full-
// speed bus (an endpoint polled every frame), which is the slow end of what
// a board does; there --all must write its boards side by side to stay near
// one board's time.
//
// A run that fails says why (status and the end of the program's output)
// and the figures that need it are left out; the others are still printed,
// and the rig and the temporary folder are always taken down.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "child_run.h"
#include "e2e_fixture.h"
#include "floor.h"
#include "tests/vboard/vboard.h"

using namespace e2e;

namespace {

constexpr int FULL_BLOCKS = 256, SMALL_BLOCKS = 16, ROUNDS = 5;
constexpr double TARGET_RATIO = 1.2;
constexpr double TARGET_ALL_WALL = 1.5;

bool failed = false;
// The program measured: the build's, or another build of it named on the
// command line (to set two builds side by side under the same load).
std::string program = ZINTRA_CLI_PATH;

void say_failure(const std::string& what)
{
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::fflush(stderr);
    failed = true;
}

// Plugs in `count` boards, writes the file to them (all at once when more
// than one), checks that each took every block and the reboot request, and
// unplugs them.  The run's figures, or a run with status -1 when it failed.
ChildRun write_boards(const std::string& description, int count, const std::string& file, int blocks)
{
    std::vector<int> ids;
    for (int i = 0; i < count; i++) ids.push_back(vboard::board_add(description));
    std::vector<std::string> args = {program, "--no-wait", file};
    if (count > 1) args.insert(args.begin() + 1, "--all");
    ChildRun run = run_child(args, vboard::child_environment(), 120000);
    std::string wrong;
    for (int id : ids) {
        int accepted = id < 0 ? -1 : vboard::board_state(id).accepted_reports;
        if (run.status == 0 && accepted != blocks + 1 && wrong.empty())
            wrong = "a board took " + std::to_string(accepted) + " of " + std::to_string(blocks + 1) + " reports";
        if (id >= 0) vboard::board_remove(id);
    }
    if (run.status != 0)
        say_failure("zintra_cli on " + std::to_string(count) + " x " + description + " " + child_failure(run));
    else if (!wrong.empty())
        say_failure("zintra_cli on " + description + ": " + wrong);
    if (run.status != 0 || !wrong.empty()) run.status = -1;
    return run;
}

std::string make_file(const std::string& folder, const char* name, int blocks)
{
    Image image;
    image.fill(0, static_cast<uint32_t>(blocks) * 1024, 7);
    const std::string path = folder + "/" + name;
    write_file(path, hex_text(image));
    return path;
}

void cpu_figures(const std::string& full, const std::string& small)
{
    std::vector<double> floor_full, floor_small, cli_full, cli_small, wall_full;
    for (int round = 0; round < ROUNDS; round++) {
        std::string why;
        double f = floor_cpu_ms_per_block(FULL_BLOCKS, &why);
        if (f < 0)
            say_failure(why);
        else
            floor_full.push_back(f);
        double fs = floor_cpu_ms_per_block(SMALL_BLOCKS, &why);
        if (fs < 0)
            say_failure(why);
        else
            floor_small.push_back(fs);
        ChildRun run = write_boards("lima", 1, full, FULL_BLOCKS);
        if (run.status == 0) {
            cli_full.push_back(run.cpu_ms / FULL_BLOCKS);
            wall_full.push_back(run.wall_ms / FULL_BLOCKS);
        }
        ChildRun small_run = write_boards("lima", 1, small, SMALL_BLOCKS);
        if (small_run.status == 0) cli_small.push_back(small_run.cpu_ms / SMALL_BLOCKS);
    }
    const double floor_ms = median(floor_full), cli_ms = median(cli_full);
    if (!floor_full.empty())
        std::printf("minimal writer per 1024-byte block (whole process, %d blocks, median of %zu runs): CPU %.4f ms\n",
                    FULL_BLOCKS, floor_full.size(), floor_ms);
    if (!cli_full.empty())
        std::printf(
            "zintra_cli per 1024-byte block (whole process, start to exit, board accepts at once, %d blocks, "
            "median of %zu runs): CPU %.4f ms = %s; wall time %.3f ms\n",
            FULL_BLOCKS, cli_full.size(), cli_ms, floor_ratio(cli_ms, floor_ms, TARGET_RATIO).c_str(),
            median(wall_full));
    // From two sizes: the cost per block beyond the first and the cost of
    // a run itself (start-up, file, enumeration, reboot).
    auto split = [](const std::vector<double>& full_v, const std::vector<double>& small_v, double* per_block,
                    double* fixed) {
        if (full_v.empty() || small_v.empty()) return false;
        double whole_full = median(full_v) * FULL_BLOCKS, whole_small = median(small_v) * SMALL_BLOCKS;
        *per_block = (whole_full - whole_small) / (FULL_BLOCKS - SMALL_BLOCKS);
        *fixed = whole_small - *per_block * SMALL_BLOCKS;
        return true;
    };
    double floor_block = 0, floor_fixed = 0, cli_block = 0, cli_fixed = 0;
    if (split(floor_full, floor_small, &floor_block, &floor_fixed) &&
        split(cli_full, cli_small, &cli_block, &cli_fixed))
        std::printf(
            "  from %d- and %d-block runs: per extra block zintra_cli %.4f ms, minimal writer %.4f ms (%.2f x); "
            "fixed cost per run zintra_cli %.1f ms, minimal writer %.1f ms (no target)\n",
            SMALL_BLOCKS, FULL_BLOCKS, cli_block, floor_block, floor_block > 0 ? cli_block / floor_block : 0, cli_fixed,
            floor_fixed);
}

void all_figures(const std::string& full)
{
    ChildRun one = write_boards("lima", 1, full, FULL_BLOCKS);
    ChildRun eight = write_boards("lima", 8, full, FULL_BLOCKS);
    if (one.status == 0 && eight.status == 0) {
        double per_one = one.cpu_ms / FULL_BLOCKS, per_eight = eight.cpu_ms / (8.0 * FULL_BLOCKS);
        std::printf(
            "zintra_cli --all on 8 boards accepting at once: CPU per block %.4f ms against %.4f ms for one "
            "board = %.2f x (no target; it should stay near 1)\n",
            per_eight, per_one, per_eight / per_one);
    }
    ChildRun slow_one = write_boards("lima,slow_ms=17", 1, full, FULL_BLOCKS);
    ChildRun slow_eight = write_boards("lima,slow_ms=17", 8, full, FULL_BLOCKS);
    if (slow_one.status == 0 && slow_eight.status == 0)
        std::printf(
            "zintra_cli on boards taking 17 ms a block (%d blocks): one board %.0f ms; --all with 8 boards "
            "%.0f ms = %.2f x one board (target < %.1f: %s); CPU %.0f ms for one, %.0f ms for 8\n",
            FULL_BLOCKS, slow_one.wall_ms, slow_eight.wall_ms, slow_eight.wall_ms / slow_one.wall_ms, TARGET_ALL_WALL,
            slow_eight.wall_ms / slow_one.wall_ms < TARGET_ALL_WALL ? "met" : "MISSED", slow_one.cpu_ms,
            slow_eight.cpu_ms);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2) {
        std::fprintf(stderr, "usage: bench_cli [ZINTRA_CLI]\n");
        return 2;
    }
    if (argc == 2) program = argv[1];
    std::string error;
    if (!vboard::rig_start(&error)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return 1;
    }
    char folder[] = "/tmp/zintra-bench-cli-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::fprintf(stderr, "bench: no temporary folder\n");
        vboard::rig_stop();
        return 1;
    }
    const std::string full = make_file(folder, "full.hex", FULL_BLOCKS);
    const std::string small = make_file(folder, "small.hex", SMALL_BLOCKS);
    cpu_figures(full, small);
    std::fflush(stdout);
    all_figures(full);
    vboard::rig_stop();
    std::remove(full.c_str());
    std::remove(small.c_str());
    rmdir(folder);
    return failed ? 1 : 0;
}
