// Reads a full 262144-byte image written as 16-byte records and compares the
// time with `objcopy -I ihex -O binary` on the same file.
//
//   bench_ihex [reader runs (default 301)] [objcopy runs (default 7)]
//
// Prints the median of each and two ratios: the whole times (the reader in
// the Loader's process against objcopy as a process of its own, what a user
// compares), and the time per byte beyond each one's fixed start-up cost,
// taken from a file of a single 16-byte record.  The targets are a read
// below 2 ms and a whole-time ratio of at least 5.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "firmware/firmware_image.h"

// Generates two Intel HEX texts in memory, a full image and a single record, and saves each to a
// temporary file. For each file the reader is timed inside this process first, then objcopy as a
// spawned child, and the medians are kept with the case. Subtracting the small case from the full
// one cancels each side's fixed cost. A wrong byte count or a failed child sets a shared status
// that stops the remaining runs and suppresses the figures.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Sorts its own copy, so the caller's samples keep their order. The list must not be empty; an
// even count gives the upper middle value, the third of four.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Each 64 KiB segment opens with an address record, since a data record holds only 16 address
// bits. The full text has 4 segments of 4096 data records.
std::string hex_file_text(bool full)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // The byte must be at most 255, or the high digit would index past the table.
    auto put = [&](unsigned byte, unsigned& sum) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
        sum += byte;
    };
    for (unsigned segment = 0; segment < (full ? 4u : 1u); ++segment) {
        unsigned sum = 0;
        text += ':';
        for (unsigned byte : {2u, 0u, 0u, 4u, 0u, segment}) put(byte, sum);
        // The checksum brings the record's sum to 0 modulo 256: for segment 1, 2 + 4 + 1 = 7 gives
        // F9. The outer mask turns 0x100 into 0 when the low byte of the sum is already 0.
        put((0x100 - (sum & 0xFF)) & 0xFF, sum);
        text += '\n';
        for (unsigned address = 0; address < (full ? 0x10000u : 16u); address += 16) {
            sum = 0;
            text += ':';
            put(16, sum);
            put(address >> 8, sum);
            put(address & 0xFF, sum);
            put(0, sum);
            // The remainder stays below 251, so it fits a byte: address 20 gives 260 % 251 = 9.
            for (unsigned k = 0; k < 16; ++k) put(((segment << 16) + address + k) * 13 % 251, sum);
            put((0x100 - (sum & 0xFF)) & 0xFF, sum);
            text += '\n';
        }
    }
    return text + ":00000001FF\n";
}

// The time spans spawn to exit, so process start-up is included. Returns -1 if the child can't be
// started, is killed by a signal or exits non-zero.
double run_objcopy(const std::string& input, const std::string& output)
{
    const char* argv[] = {"objcopy", "-I", "ihex", "-O", "binary", input.c_str(), output.c_str(), nullptr};
    Clock::time_point start = Clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, "objcopy", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    // Text that is not a number becomes 0 here and is rejected by the check below.
    int reader_runs = argc > 1 ? std::atoi(argv[1]) : 301;
    int objcopy_runs = argc > 2 ? std::atoi(argv[2]) : 7;
    if (reader_runs < 1 || objcopy_runs < 1) {
        std::fprintf(stderr, "usage: bench_ihex [reader runs] [objcopy runs]\n");
        return 2;
    }

    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps the files of simultaneous runs apart.
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/zintra_bench_ihex_" + std::to_string(getpid());
    std::string bin_path = base + ".bin";
    struct Case {
        std::string path, text;
        int bytes;
        double reader_ms = 0, objcopy_ms = 0;
        std::vector<double> reader;
    } cases[] = {{base + ".hex", hex_file_text(true), IMAGE_SIZE, 0, 0, {}},
                 {base + "_one.hex", hex_file_text(false), 16, 0, 0, {}}};
    int status = 0;
    for (Case& c : cases) {
        FILE* file = std::fopen(c.path.c_str(), "wb");
        if (!file || std::fwrite(c.text.data(), 1, c.text.size(), file) != c.text.size()) {
            std::fprintf(stderr, "bench_ihex: cannot write %s\n", c.path.c_str());
            if (file) std::fclose(file);
            return 1;
        }
        std::fclose(file);
        int bytes = ihex_read(c.path.c_str());  // also warms the page cache
        if (bytes != c.bytes) {
            std::fprintf(stderr, "bench_ihex: ihex_read returned %d, expected %d\n", bytes, c.bytes);
            status = 1;
        }
        for (int i = 0; i < reader_runs && status == 0; ++i) {
            Clock::time_point start = Clock::now();
            int result = ihex_read(c.path.c_str());
            // The elapsed time is computed before the vector grows, so storing the sample is not
            // timed.
            c.reader.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (result != c.bytes) status = 1;
        }
        std::vector<double> objcopy;
        for (int i = 0; i < objcopy_runs && status == 0; ++i) {
            double ms = run_objcopy(c.path, bin_path);
            if (ms < 0) {
                std::fprintf(stderr, "bench_ihex: objcopy failed\n");
                status = 1;
                break;
            }
            objcopy.push_back(ms);
        }
        std::remove(c.path.c_str());
        // Must come before the medians, because a failed case can leave either sample list empty.
        if (status != 0) break;
        c.reader_ms = median(c.reader);
        c.objcopy_ms = median(objcopy);
    }
    std::remove(bin_path.c_str());
    if (status != 0) return status;

    // Relies on the order of the array above: full image first, single record second.
    const Case& full = cases[0];
    const Case& one = cases[1];
    double ratio = full.objcopy_ms / full.reader_ms;
    const double extra_bytes = IMAGE_SIZE - 16;
    // Milliseconds times 1e6 are nanoseconds: a difference of 1 ms over 262128 bytes is about 3.8
    // ns per byte.
    double reader_ns_per_byte = (full.reader_ms - one.reader_ms) * 1e6 / extra_bytes;
    double objcopy_ns_per_byte = (full.objcopy_ms - one.objcopy_ms) * 1e6 / extra_bytes;
    std::printf("file: %zu bytes, 16384 data records, 262144 data bytes\n", full.text.size());
    std::printf("ihex_read: median %.3f ms over %d runs (min %.3f, max %.3f); one record: %.3f ms\n", full.reader_ms,
                reader_runs, *std::min_element(full.reader.begin(), full.reader.end()),
                *std::max_element(full.reader.begin(), full.reader.end()), one.reader_ms);
    std::printf(
        "objcopy -I ihex -O binary: median %.3f ms over %d runs; one record: %.3f ms (starting the "
        "process)\n",
        full.objcopy_ms, objcopy_runs, one.objcopy_ms);
    std::printf("ratio objcopy as a process / ihex_read in the Loader: %.1f; target >= 5: %s\n", ratio,
                ratio >= 5.0 ? "met" : "MISSED");
    // Timing noise can make the reader's difference zero or negative; the ratio is then printed as
    // 0.0.
    std::printf("per byte beyond the start-up cost: ihex_read %.2f ns, objcopy %.2f ns, ratio %.1f (no target)\n",
                reader_ns_per_byte, objcopy_ns_per_byte,
                reader_ns_per_byte > 0 ? objcopy_ns_per_byte / reader_ns_per_byte : 0.0);
    std::printf("read of the full file: %.3f ms; target < 2 ms: %s\n", full.reader_ms,
                full.reader_ms < 2.0 ? "met" : "MISSED");
    // A missed target is only printed; it does not change the exit status.
    return 0;
}
