// Any bytes as a HEX file: the reader must return one of its results, keep
// the image consistent, never touch memory outside it, and agree in result,
// log line and image with the plain reader of ihex_model.h.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "firmware/firmware_image.h"
#include "ihex_model.h"
#include "platform/verbose_log.h"

namespace {

// One file per process, so that parallel fuzz jobs do not share it.
std::string input_path()
{
    std::random_device random;
    std::string name = "zintra_fuzz_ihex_" + std::to_string(random()) + ".hex";
    return (std::filesystem::temp_directory_path() / name).string();
}

// Removed when the process ends.
struct InputFile {
    std::string path = input_path();
    ~InputFile() { std::remove(path.c_str()); }
};

// The reader's log lines, formatted, so that their arguments are checked too.
char last_log[256];
int log_count = 0;
void keep_log(const char* line)
{
    std::snprintf(last_log, sizeof last_log, "%s", line);
    ++log_count;
}

FirmwareImage model_image;

// The image invariant, checked after every run.  Kept out of the coverage
// instrumentation: its 32768 word compares are the same for every input, and
// traced they cost more than the reading itself and flood the fuzzer's
// table of compared values with zeros.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
int checked_present_count()
{
    int present = 0;
    for (int32_t a = 0; a < IMAGE_SIZE; a += 8) {
        uint64_t flags, bytes;
        std::memcpy(&flags, firmware_image.present + a, 8);
        std::memcpy(&bytes, firmware_image.data + a, 8);
        if (flags == 0 && bytes == ~uint64_t{0}) continue;
        for (int32_t k = a; k < a + 8; ++k) {
            if (firmware_image.present[k] > 1) std::abort();
            if (!firmware_image.present[k] && firmware_image.data[k] != 0xFF) std::abort();
            present += firmware_image.present[k];
        }
    }
    return present;
}

// 1 when the two images hold the same bytes and flags.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
bool same_images(const FirmwareImage& a, const FirmwareImage& b)
{
    for (int32_t i = 0; i < IMAGE_SIZE; i += 8) {
        uint64_t x, y, p, q;
        std::memcpy(&x, a.data + i, 8);
        std::memcpy(&y, b.data + i, 8);
        std::memcpy(&p, a.present + i, 8);
        std::memcpy(&q, b.present + i, 8);
        if (x != y || p != q) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const InputFile input;
    const std::string& path = input.path;
    verbose_log_set_sink(keep_log);
    log_count = 0;

    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    if (size && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);

    int result = ihex_read(path.c_str());
    if (result < -2) std::abort();
    if (result == -1) std::abort();  // the file exists, so it must open
    int present = checked_present_count();
    // Every stored byte was counted; the count can only be larger (repeats).
    if (result >= 0 && present > result) std::abort();

    ihex_model::Result expected = ihex_model::read(path.c_str(), &model_image);
    if (result != expected.value) std::abort();
    // One line for a parse error, one for a file accepted without an end
    // record, none otherwise.
    if (log_count != (result == -2 || !expected.ended ? 1 : 0)) std::abort();
    if (result == -2) {
        char line[64];
        std::snprintf(line, sizeof line, "ihex: parse error line %ld\n", expected.error_line);
        if (std::strcmp(line, last_log) != 0) std::abort();
    } else if (!expected.ended) {
        if (std::strcmp(last_log, "ihex: no end-of-file record, the file may be incomplete\n") != 0) std::abort();
    }
    if (!same_images(firmware_image, model_image)) std::abort();
    return 0;
}
