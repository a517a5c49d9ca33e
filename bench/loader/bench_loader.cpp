// Figures of the real Loader on virtual boards (see CMakeLists.txt for how
// to run it).  Each figure is measured on a fresh Loader under a private X
// server; CPU times come from the scheduler's per-thread accounting of the
// Loader process (/proc/PID/task/*/schedstat).
//
// Wire-time model for the CPU-per-block target: a full-speed device's
// interrupt OUT endpoint takes one 64-byte packet per 1 ms frame, so a
// report of N bytes needs ceil(N / 64) ms on the wire.  A 1024-byte block
// travels in a 1088-byte report (64 header bytes), 17 packets: 17 ms; the
// target of 5% of that is 0.85 ms of Loader CPU per block.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "tests/vboard/vboard.h"

using namespace e2e;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Summary {
    double min, median, p99, max;
};

Summary summarize(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
    return {v.front(), at(0.5), at(0.99), v.back()};
}

bool start_loader(Loader& loader, Client& client, const std::string& display, bool under_rig = true) {
    std::string error;
    if (!loader.start(display, &error, "", under_rig)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return false;
    }
    return client.open(loader.port);
}

bool wait_state(Client& client, const char* key, int value, int timeout_ms) {
    return client.wait_status([&](const Status& s) { return s.number(key) == value; }, timeout_ms);
}

void startup(const std::string& display) {
    std::vector<double> times;
    for (int run = 0; run < 5; run++) {
        Loader loader;
        Client client;
        if (!start_loader(loader, client, display)) return;
        if (wait_window(display, "Zintra", 10000) == 0) {
            std::fprintf(stderr, "bench: no main window\n");
            return;
        }
        times.push_back(ms_between(loader.spawned_at, Clock::now()));
    }
    Summary s = summarize(times);
    std::printf("start to window shown: median %.0f ms (min %.0f, max %.0f; 5 starts; window looked for every ~5 ms)\n",
                s.median, s.min, s.max);
}

void cpu_per_block(const std::string& display) {
    Loader loader;
    Client client;
    if (!start_loader(loader, client, display)) return;
    Image image;
    image.fill(0, 0x40000, 7);
    write_file(loader.work_dir + "full.hex", hex_text(image));
    if (loader.use_file(client, "full.hex") != "Ok") return;
    std::vector<double> per_block, wall_per_block;
    for (int run = 0; run < 3; run++) {
        int id = vboard::board_add("lima");
        if (id < 0 || !wait_state(client, "online", 1, 5000)) return;
        long long cpu0 = process_cpu_ns(loader.pid);
        Clock::time_point t0 = Clock::now();
        if (client.command("auto:on") != "Ok") return;
        // Watch the board, not the Loader, so that the Loader's CPU is only
        // its own work.
        Clock::time_point last_block;
        bool done = vboard::wait_for(
            id, [](const vboard::BoardState& st) { return st.accepted_reports >= 256; }, 60000);
        last_block = Clock::now();
        long long cpu1 = process_cpu_ns(loader.pid);
        if (!done) {
            std::fprintf(stderr, "bench: the board was not programmed\n");
            return;
        }
        per_block.push_back((cpu1 - cpu0) / 1e6 / 256);
        wall_per_block.push_back(ms_between(t0, last_block) / 256);
        wait_state(client, "state", 0, 10000);
        client.command("auto:off");
        vboard::board_unplug(id);
    }
    Summary s = summarize(per_block), w = summarize(wall_per_block);
    std::printf("Loader CPU per 1024-byte block (board accepts at once, 256 blocks, 3 runs): median %.3f ms "
                "(min %.3f, max %.3f) = %.1f%% of the 17 ms wire time (target < 5%%, 0.85 ms); "
                "wall time per block %.3f ms\n",
                s.median, s.min, s.max, s.median / 17.0 * 100, w.median);
}

void arrival_to_first_block(const std::string& display) {
    Loader loader;
    Client client;
    if (!start_loader(loader, client, display)) return;
    Image image;
    image.fill(0, 16, 1);
    write_file(loader.work_dir + "small.hex", hex_text(image));
    if (loader.use_file(client, "small.hex") != "Ok" || client.command("auto:on") != "Ok") return;
    std::vector<double> times;
    for (int run = 0; run < 10; run++) {
        int id = vboard::board_add("lima");
        if (id < 0) return;
        Clock::time_point t0 = Clock::now();
        while (vboard::board_state(id).accepted_reports == 0 && ms_between(t0, Clock::now()) < 5000) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        times.push_back(ms_between(t0, Clock::now()));
        vboard::wait_mode(id, vboard::Mode::running, 10000);
        wait_state(client, "state", 0, 10000);
        vboard::board_unplug(id);
        // Outside the one-second safety window after the Loader's reboot,
        // and at a different point of the 250 ms poll each time (steps of
        // 25 ms), so that the arrivals sample the whole poll interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100 + 25 * run));
    }
    Summary s = summarize(times);
    std::printf("board arrival to first block written (automatic mode, 10 arrivals): median %.0f ms (min %.0f, "
                "max %.0f; the poll runs every 250 ms)\n",
                s.median, s.min, s.max);
}

double idle_percent(const Loader& loader, int seconds) {
    long long cpu0 = process_cpu_ns(loader.pid);
    Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    long long cpu1 = process_cpu_ns(loader.pid);
    return (cpu1 - cpu0) / 1e6 / ms_between(t0, Clock::now()) * 100;
}

void idle_cpu(const std::string& display) {
    {
        // The same without umockdev between the Loader and sysfs.
        Loader loader;
        Client client;
        if (!start_loader(loader, client, display, false)) return;
        client.close();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::printf("idle CPU over 10 s, not under the rig (this machine's own devices): %.3f%%\n",
                    idle_percent(loader, 10));
    }
    Loader loader;
    Client client;
    if (!start_loader(loader, client, display)) return;
    client.close();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past start-up
    double none = idle_percent(loader, 10);
    std::vector<int> others;
    for (int i = 0; i < 20; i++) {
        char description[96];
        std::snprintf(description, sizeof description, "hid,vid=0x046D,pid=0x%04X,usage_page=0x01,usage=0x02", 0xC000 + i);
        others.push_back(vboard::board_add(description));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int opens_before = 0, opens_after = 0;
    for (int id : others) opens_before += vboard::board_state(id).opens;
    double twenty = idle_percent(loader, 10);
    for (int id : others) opens_after += vboard::board_state(id).opens;
    for (int id : others) vboard::board_unplug(id);
    std::printf("idle CPU over 10 s under the rig (target < 0.2%% of one core): no board %.3f%%, 20 unrelated HID "
                "devices %.3f%% (the Loader opened their nodes %d times in those 10 s)\n",
                none, twenty, opens_after - opens_before);
}

void status_round_trip(const std::string& display) {
    Loader loader;
    Client client;
    if (!start_loader(loader, client, display)) return;
    std::vector<Client> idle(50);
    for (Client& c : idle) {
        if (!c.open(loader.port)) {
            std::fprintf(stderr, "bench: an idle connection was refused\n");
            return;
        }
    }
    for (bool quick : {false, true}) {
        if (quick) client.quick_ack();
        std::vector<double> times;
        Status s;
        for (int i = 0; i < 1000; i++) {
            Clock::time_point t0 = Clock::now();
            if (!client.status(&s)) {
                std::fprintf(stderr, "bench: status failed\n");
                return;
            }
            times.push_back(ms_between(t0, Clock::now()));
        }
        Summary r = summarize(times);
        std::printf("\"status\" round trip with 50 idle connections (1000 requests, %s): median %.3f ms, "
                    "p99 %.3f ms, max %.3f ms (target p99 < 1 ms)\n",
                    quick ? "client acknowledging at once" : "plain client, as the utilities are", r.median, r.p99,
                    r.max);
    }
}

}  // namespace

int main() {
    XServer x;
    std::string error;
    if (!x.start(&error) || !vboard::rig_start(&error)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return 1;
    }
    startup(x.display);
    cpu_per_block(x.display);
    arrival_to_first_block(x.display);
    idle_cpu(x.display);
    status_round_trip(x.display);
    vboard::rig_stop();
    return 0;
}
