// A copy of the log in a file, for long unattended runs: the log window
// keeps only its newest lines and goes with the Loader.  When the
// environment names a file in ZINTRA_LOG_FILE, every line is also appended
// there, with the time of day to the millisecond, and written out at once,
// so that a Loader that ends suddenly leaves its last line behind.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "loader/main_frame.h"
#include "platform/verbose_log.h"

namespace {

std::FILE* log_file = nullptr;
verbose_log_sink window_sink = nullptr;

void file_and_window_sink(const char* line)
{
    if (window_sink != nullptr) window_sink(line);
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    int millis =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    const std::tm* local = std::localtime(&seconds);  // the Loader logs from its main thread only
    std::fprintf(log_file, "%02d:%02d:%02d.%03d %s\n", local != nullptr ? local->tm_hour : 0,
                 local != nullptr ? local->tm_min : 0, local != nullptr ? local->tm_sec : 0, millis, line);
    std::fflush(log_file);
}

}  // namespace

void start_log_file()
{
    const char* path = std::getenv("ZINTRA_LOG_FILE");
    if (path == nullptr || *path == '\0' || log_file != nullptr) return;
    log_file = std::fopen(path, "a");
    if (log_file == nullptr) return;
    window_sink = verbose_log_set_sink(file_and_window_sink);
}
