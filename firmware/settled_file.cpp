/*
 * Brackets each run of a caller's reading between two looks at the file's stamp, and repeats the
 * run until both looks agree. hex_read_unchanged puts the HEX reader inside that loop, then turns
 * the outcome into a result code, a flag and an age. Since a run may be repeated, the reading
 * passed in must be able to start over.
 */
#include "firmware/settled_file.h"

#include <chrono>
#include <thread>

#include "platform/verbose_log.h"

namespace {

// A compiler writes a HEX file within milliseconds; a few looks 50 ms apart
// see it finished, and keep the window's thread from waiting long.
constexpr int READ_ATTEMPTS = 4;
constexpr int RETRY_PAUSE_MS = 50;

int64_t wall_clock_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

UnchangedRead read_unchanged(const std::string& path, const std::function<void()>& read, RegularFileStamp* stamp)
{
    for (int attempt = 0; attempt < READ_ATTEMPTS; attempt++) {
        if (attempt > 0) {
            verbose_log("file changed while it was read, reading it again\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(RETRY_PAUSE_MS));
        }
        RegularFileStamp before, after;
        const bool had_before = plat_regular_file_stamp(path, &before);
        read();
        const bool had_after = plat_regular_file_stamp(path, &after);
        // When just one of the two looks fails, the file appeared or vanished during the run; that
        // counts as a change and leads to another attempt.
        if (!had_before && !had_after) return UnchangedRead::absent;
        if (had_before && had_after && before == after) {
            *stamp = after;
            return UnchangedRead::unchanged;
        }
    }
    verbose_log("file keeps changing while it is read\n");
    return UnchangedRead::changing;
}

bool HexFileReading::fresh_without_end() const
{
    // The age is negative when the file's time lies ahead of this clock. A file 300 ms ahead still
    // counts as young; one 5 s ahead does not, so a wrong date cannot keep it unsettled.
    return result >= 0 && !end_record && age_ms > -HEX_FILE_SETTLE_MS && age_ms < HEX_FILE_SETTLE_MS;
}

HexFileReading hex_read_unchanged(FirmwareImage* image, const std::string& path)
{
    HexFileReading reading;
    UnchangedRead outcome = read_unchanged(
        path, [&] { reading.result = ihex_read_file(image, path.c_str(), &reading.end_record); }, &reading.stamp);
    if (outcome == UnchangedRead::changing) {
        reading.changing = true;
        // Replaces whatever count the last run left, which may come from a mixture of two
        // versions.
        reading.result = -1;
        return reading;
    }
    if (outcome == UnchangedRead::unchanged) reading.age_ms = (wall_clock_ns() - reading.stamp.modified_ns) / 1000000;
    return reading;
}
