// Figures of zintra_cli on virtual boards (see CMakeLists.txt for how to run
// it).  Each run is a fresh zintra_cli process; its CPU time is what the
// kernel accounts to it (wait4), its wall time from start to exit.
//
// Two kinds of board: one that accepts every report at once, where the
// figures are the program's own cost, and one that takes 17 ms a block, the
// wire time of a 1024-byte block at full speed (a 1088-byte report is 17
// 64-byte packets, one per 1 ms frame), where --all must write its boards
// side by side to stay near one board's time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#include "e2e_fixture.h"
#include "tests/vboard/vboard.h"

using namespace e2e;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int BLOCKS = 256;

struct Figures {
    double wall_ms = -1;
    double cpu_ms = -1;
    int status = -1;
};

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

Figures run_cli(const std::vector<std::string>& args) {
    Figures figures;
    std::vector<std::string> argv = {ZINTRA_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> c_argv = c_strings(argv);
    std::vector<std::string> env = vboard::child_environment();
    std::vector<char*> c_env = c_strings(env);
    Clock::time_point start = Clock::now();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return figures;
    int wstatus = 0;
    rusage usage{};
    if (wait4(pid, &wstatus, 0, &usage) != pid) return figures;
    figures.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    figures.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
    figures.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return figures;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Plugs in `count` boards, writes them (all at once when more than one) and
// unplugs them; false when a run failed.
bool write_boards(const std::string& description, int count, const std::string& file, Figures* out) {
    std::vector<int> ids;
    for (int i = 0; i < count; i++) ids.push_back(vboard::board_add(description));
    std::vector<std::string> args = {"--no-wait", file};
    if (count > 1) args.insert(args.begin(), "--all");
    *out = run_cli(args);
    bool whole = out->status == 0;
    for (int id : ids) {
        whole = whole && vboard::board_state(id).accepted_reports == BLOCKS + 1;  // and the reboot request
        vboard::board_remove(id);
    }
    if (!whole) std::fprintf(stderr, "bench: a run did not write every board (status %d)\n", out->status);
    return whole;
}

}  // namespace

int main() {
    std::string error;
    if (!vboard::rig_start(&error)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return 1;
    }
    char folder[] = "/tmp/zintra-bench-cli-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const std::string file = std::string(folder) + "/full.hex";
    Image image;
    image.fill(0, 0x40000, 7);
    write_file(file, hex_text(image));

    std::vector<double> wall, cpu;
    for (int run = 0; run < 3; run++) {
        Figures f;
        if (!write_boards("lima", 1, file, &f)) return 1;
        wall.push_back(f.wall_ms / BLOCKS);
        cpu.push_back(f.cpu_ms / BLOCKS);
    }
    std::printf("zintra_cli per 1024-byte block (board accepts at once, 256 blocks, 3 runs, start to exit): "
                "CPU median %.3f ms = %.1f%% of the 17 ms wire time; wall time %.3f ms\n",
                median(cpu), median(cpu) / 17.0 * 100, median(wall));

    Figures one, eight;
    if (!write_boards("lima,slow_ms=17", 1, file, &one) || !write_boards("lima,slow_ms=17", 8, file, &eight))
        return 1;
    std::printf("zintra_cli on boards taking 17 ms a block (256 blocks): one board %.0f ms; --all with 8 boards "
                "%.0f ms = %.2f x one board (target < 1.5); CPU %.0f ms for one, %.0f ms for 8\n",
                one.wall_ms, eight.wall_ms, eight.wall_ms / one.wall_ms, one.cpu_ms, eight.cpu_ms);
    vboard::rig_stop();
    std::remove(file.c_str());
    rmdir(folder);
    return 0;
}
