// The gateway's figures on a virtual HID-serial board, each beside its
// target:
//   - board to clients, with 1, 10 and 60 clients: reports per second (the
//     board sending as fast as the clients keep up), latency from the
//     board's report to each client's read at the USB rate (1000 reports/s),
//     and the gateway's CPU, at that rate and per MB relayed;
//   - client to board: reports per second.
// The rig's own calls are part of every figure: a report read or written
// through the virtual board costs more than through hidraw.
#include "gateway_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace gw;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t REPORT = 64;        // the board's input report
constexpr double USB_RATE = 1000.0;  // full-speed interrupt endpoint, reports per second
constexpr const char* BOARD = "lima,start=running,run=hid,run_pid=0x0486";

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// User plus system CPU time of a process, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return 0;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state (3) ... utime (14), stime (15).
    if (std::sscanf(text.c_str() + close_paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) != 2)
        return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string report_text(size_t n)
{
    std::string text(REPORT, 'a');
    for (size_t i = 0; i < REPORT; ++i) text[i] = static_cast<char>('a' + (n + i) % 26);
    return text;
}

// Reads every client until each has `want` bytes or the wait runs out;
// returns the least any client has.
size_t read_all(const std::vector<int>& clients, std::vector<size_t>* got, size_t want, int wait_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    std::vector<pollfd> table;
    char buffer[65536];
    for (;;) {
        size_t least = *std::min_element(got->begin(), got->end());
        if (least >= want || Clock::now() >= deadline) return least;
        table.clear();
        for (size_t i = 0; i < clients.size(); ++i) {
            if ((*got)[i] < want) table.push_back(pollfd{clients[i], POLLIN, 0});
        }
        if (poll(table.data(), table.size(), 100) <= 0) continue;
        for (const pollfd& p : table) {
            if (!p.revents) continue;
            ssize_t n = read(p.fd, buffer, sizeof buffer);
            if (n <= 0) return least;
            size_t index = static_cast<size_t>(std::find(clients.begin(), clients.end(), p.fd) - clients.begin());
            (*got)[index] += static_cast<size_t>(n);
        }
    }
}

struct Figures {
    double reports_per_second = 0;
    double p50_ms = 0, p99_ms = 0;
    double cpu_at_usb_rate = 0;  // share of one core
    double cpu_seconds_per_mb = 0;
};

// Board to clients as fast as they keep up: a window of reports in flight
// (the board's queue is short), refilled as the slowest client catches up.
void measure_throughput(int board, pid_t gateway, const std::vector<int>& clients, Figures* f)
{
    const size_t total = 20000, window = 16, batch = 4;
    std::vector<size_t> got(clients.size(), 0);
    double cpu_before = cpu_seconds(gateway);
    auto begin = Clock::now();
    size_t sent = 0;
    while (sent < total) {
        size_t least = read_all(clients, &got, sent > window ? (sent - window) * REPORT : 0, 10000);
        if (sent > window && least < (sent - window) * REPORT) break;
        std::string payload;
        for (size_t i = 0; i < batch; ++i) payload += report_text(sent + i);
        vboard::hid_input(board, bytes_of(payload));
        sent += batch;
    }
    size_t least = read_all(clients, &got, sent * REPORT, 10000);
    double elapsed = seconds_since(begin);
    double cpu = cpu_seconds(gateway) - cpu_before;
    if (least < sent * REPORT)
        std::printf("  (lost bytes: %zu of %zu arrived at the slowest client)\n", least, sent * REPORT);
    f->reports_per_second = static_cast<double>(least / REPORT) / elapsed;
    f->cpu_seconds_per_mb = cpu / (static_cast<double>(least) / 1e6);
}

// One report each millisecond; the latency of each is until every client
// has read it (the oldest client is served last).
void measure_latency(int board, pid_t gateway, const std::vector<int>& clients, Figures* f)
{
    const size_t samples = 2000;
    std::vector<double> latency;
    std::vector<size_t> got(clients.size(), 0);
    double cpu_before = cpu_seconds(gateway);
    auto begin = Clock::now();
    for (size_t n = 0; n < samples; ++n) {
        auto due = begin + std::chrono::microseconds(static_cast<long long>(n * 1e6 / USB_RATE));
        std::this_thread::sleep_until(due);
        auto sent_at = Clock::now();
        vboard::hid_input(board, bytes_of(report_text(n)));
        if (read_all(clients, &got, (n + 1) * REPORT, 5000) < (n + 1) * REPORT) break;
        latency.push_back(seconds_since(sent_at) * 1000);
    }
    double elapsed = seconds_since(begin);
    f->cpu_at_usb_rate = (cpu_seconds(gateway) - cpu_before) / elapsed;
    if (latency.empty()) return;
    std::sort(latency.begin(), latency.end());
    f->p50_ms = latency[latency.size() / 2];
    f->p99_ms = latency[latency.size() * 99 / 100];
}

// One client sends 32 bytes at a time as fast as it can; the board counts
// the reports.
double measure_client_to_board(int board, int client)
{
    const size_t total = 20000;
    std::string chunk(32, 'c');
    size_t before = vboard::board_state(board).hid_output.size();
    auto begin = Clock::now();
    for (size_t n = 0; n < total; ++n) {
        if (!send_all(client, chunk)) return 0;
    }
    size_t now = before;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (now - before < total && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = vboard::board_state(board).hid_output.size();
    }
    return static_cast<double>(now - before) / seconds_since(begin);
}

// The rig alone, read and written by this process as the gateway would:
// the floor under every figure above.
struct RigFloor {
    double reads_per_second = 0, p50_ms = 0, p99_ms = 0, writes_per_second = 0;
};

RigFloor measure_rig(int board)
{
    RigFloor floor;
    std::string node = vboard::board_state(board).hidraw;
    int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return floor;
    const size_t samples = 2000;
    std::vector<double> latency;
    uint8_t buffer[256];
    auto begin = Clock::now();
    for (size_t n = 0; n < samples; ++n) {
        auto sent_at = Clock::now();
        vboard::hid_input(board, bytes_of(report_text(n)));
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0 || read(fd, buffer, sizeof buffer) <= 0) break;
        latency.push_back(seconds_since(sent_at) * 1000);
    }
    floor.reads_per_second = static_cast<double>(latency.size()) / seconds_since(begin);
    if (!latency.empty()) {
        std::sort(latency.begin(), latency.end());
        floor.p50_ms = latency[latency.size() / 2];
        floor.p99_ms = latency[latency.size() * 99 / 100];
    }
    uint8_t report[33] = {0};
    std::memset(report + 1, 'r', 32);
    begin = Clock::now();
    size_t written = 0;
    for (; written < samples; ++written) {
        if (write(fd, report, sizeof report) != static_cast<ssize_t>(sizeof report)) break;
    }
    floor.writes_per_second = static_cast<double>(written) / seconds_since(begin);
    close(fd);
    return floor;
}

// A figure beside its target; `met` is ignored where there is none ("-").
void print(const char* what, double value, const char* unit, const char* target, bool met)
{
    const char* verdict = std::strcmp(target, "-") == 0 ? "" : met ? "met" : "NOT MET";
    std::printf("  %-44s %10.3f %-10s target %-10s %s\n", what, value, unit, target, verdict);
}

}  // namespace

int main()
{
    std::string error;
    if (!vboard::rig_start(&error)) {
        std::fprintf(stderr, "bench_gateway: %s\n", error.c_str());
        return 1;
    }
    int board = vboard::board_add(BOARD, &error);
    if (board < 0) {
        std::fprintf(stderr, "bench_gateway: %s\n", error.c_str());
        return 1;
    }
    RigFloor floor = measure_rig(board);
    Gateway gateway;
    if (!gateway.start() || gateway.wait_listening() == 0) {
        std::fprintf(stderr, "bench_gateway: no gateway on the rig (%s)\n", error.c_str());
        return 1;
    }
    std::printf("zintra_gateway on a virtual board (%u cores)\n", std::thread::hardware_concurrency());
    std::printf("the virtual board alone, one report at a time (every figure below includes its cost):\n");
    std::printf("  %-44s %10.0f reports/s\n", "input reports read", floor.reads_per_second);
    std::printf("  %-44s %10.3f ms\n", "latency p50, report to read", floor.p50_ms);
    std::printf("  %-44s %10.3f ms\n", "latency p99", floor.p99_ms);
    std::printf("  %-44s %10.0f reports/s\n", "output reports written", floor.writes_per_second);
    std::vector<int> clients;
    for (size_t count : {1, 10, 60}) {
        while (clients.size() < count) {
            int fd = connect_client(gateway.port);
            if (fd < 0) {
                std::fprintf(stderr, "bench_gateway: client %zu got no greeting\n", clients.size() + 1);
                return 1;
            }
            clients.push_back(fd);
        }
        Figures f;
        measure_throughput(board, gateway.pid, clients, &f);
        measure_latency(board, gateway.pid, clients, &f);
        bool ten = count == 10;
        std::printf("board to %zu client%s:\n", count, count == 1 ? "" : "s");
        print("reports per second", f.reports_per_second, "reports/s", ten ? ">= 10000" : "-",
              f.reports_per_second >= 10 * USB_RATE);
        print("latency p50, board report to client read", f.p50_ms, "ms", "-", true);
        print("latency p99", f.p99_ms, "ms", "< 1", f.p99_ms < 1.0);
        print("gateway CPU at 1000 reports/s", f.cpu_at_usb_rate * 100, "% of core", "< 10", f.cpu_at_usb_rate < 0.10);
        print("gateway CPU per MB from the board", f.cpu_seconds_per_mb * 1000, "ms/MB", "-", true);
    }
    double up = measure_client_to_board(board, clients.front());
    std::printf("client to board (%zu clients connected):\n", clients.size());
    print("reports per second", up, "reports/s", ">= 10000", up >= 10 * USB_RATE);
    for (int fd : clients) close(fd);
    gateway.stop();
    vboard::rig_stop();
    return 0;
}
