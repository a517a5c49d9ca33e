// Reads a full 262144-byte image written as 16-byte records and compares the
// time with `objcopy -I ihex -O binary` on the same file.
//
//   bench_ihex [reader runs (default 301)] [objcopy runs (default 7)]
//
// Prints the median of each and their ratio; the targets are a read below
// 2 ms and at least 5 times faster than objcopy.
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

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string hex_file_text()
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    auto put = [&](unsigned byte, unsigned& sum) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
        sum += byte;
    };
    for (unsigned segment = 0; segment < 4; ++segment) {
        unsigned sum = 0;
        text += ':';
        for (unsigned byte : {2u, 0u, 0u, 4u, 0u, segment}) put(byte, sum);
        put((0x100 - (sum & 0xFF)) & 0xFF, sum);
        text += '\n';
        for (unsigned address = 0; address < 0x10000; address += 16) {
            sum = 0;
            text += ':';
            put(16, sum);
            put(address >> 8, sum);
            put(address & 0xFF, sum);
            put(0, sum);
            for (unsigned k = 0; k < 16; ++k) put(((segment << 16) + address + k) * 13 % 251, sum);
            put((0x100 - (sum & 0xFF)) & 0xFF, sum);
            text += '\n';
        }
    }
    return text + ":00000001FF\n";
}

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
    int reader_runs = argc > 1 ? std::atoi(argv[1]) : 301;
    int objcopy_runs = argc > 2 ? std::atoi(argv[2]) : 7;
    if (reader_runs < 1 || objcopy_runs < 1) {
        std::fprintf(stderr, "usage: bench_ihex [reader runs] [objcopy runs]\n");
        return 2;
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/zintra_bench_ihex_" + std::to_string(getpid());
    std::string hex_path = base + ".hex", bin_path = base + ".bin";
    std::string text = hex_file_text();
    FILE* file = std::fopen(hex_path.c_str(), "wb");
    if (!file || std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
        std::fprintf(stderr, "bench_ihex: cannot write %s\n", hex_path.c_str());
        return 1;
    }
    std::fclose(file);

    int status = 0;
    int bytes = ihex_read(hex_path.c_str());  // also warms the page cache
    if (bytes != IMAGE_SIZE) {
        std::fprintf(stderr, "bench_ihex: ihex_read returned %d, expected %d\n", bytes, IMAGE_SIZE);
        status = 1;
    }
    std::vector<double> reader;
    for (int i = 0; i < reader_runs && status == 0; ++i) {
        Clock::time_point start = Clock::now();
        int result = ihex_read(hex_path.c_str());
        reader.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (result != IMAGE_SIZE) status = 1;
    }

    std::vector<double> objcopy;
    for (int i = 0; i < objcopy_runs && status == 0; ++i) {
        double ms = run_objcopy(hex_path, bin_path);
        if (ms < 0) {
            std::fprintf(stderr, "bench_ihex: objcopy failed\n");
            status = 1;
            break;
        }
        objcopy.push_back(ms);
    }
    std::remove(hex_path.c_str());
    std::remove(bin_path.c_str());
    if (status != 0) return status;

    double reader_ms = median(reader), objcopy_ms = median(objcopy);
    double ratio = objcopy_ms / reader_ms;
    std::printf("file: %zu bytes, 16384 data records, 262144 data bytes\n", text.size());
    std::printf("ihex_read: median %.3f ms over %d runs (min %.3f, max %.3f)\n", reader_ms, reader_runs,
                *std::min_element(reader.begin(), reader.end()), *std::max_element(reader.begin(), reader.end()));
    std::printf("objcopy -I ihex -O binary: median %.3f ms over %d runs\n", objcopy_ms, objcopy_runs);
    std::printf("ratio objcopy / ihex_read: %.1f\n", ratio);
    std::printf("target read < 2 ms: %s; target ratio >= 5: %s\n", reader_ms < 2.0 ? "met" : "MISSED",
                ratio >= 5.0 ? "met" : "MISSED");
    return 0;
}
