// Any bytes as a HEX file: the reader must return one of its results, keep
// the image consistent and never touch memory outside it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "firmware/firmware_image.h"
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

void ignore_log(const char*) {}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const InputFile input;
    const std::string& path = input.path;
    verbose_log_set_sink(ignore_log);  // formats the messages, so their arguments are checked too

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
    return 0;
}
