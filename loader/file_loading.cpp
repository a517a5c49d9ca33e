// Reading the current file into the firmware image and the status line.
#include <cstdio>
#include <cstring>
#include <string>

#include <wx/frame.h>

#include "firmware/board_models.h"
#include "firmware/firmware_image.h"
#include "firmware/settled_file.h"
#include "loader/current_file.h"
#include "loader/display_text.h"
#include "loader/loader_state.h"
#include "loader/main_frame.h"
#include "platform/regular_file.h"
#include "platform/verbose_log.h"

int file_readable = 0;
int64_t file_mtime = 0;

// The file as read while an operation was writing firmware_image; waits for
// end_operation.  Allocated once, like the image itself.
static FirmwareImage pending_image;
static bool pending_image_loaded = false;

namespace {

// A complete reading of a file, and the file as it was then: while the file
// is still that one, with that size and modification time, the image holds
// what it says and reading it again would only repeat the work.
struct HeldReading {
    bool complete = false;  // read unchanged from start to end, not still being written
    std::string path;
    RegularFileStamp stamp;
    int count = 0;  // its data bytes
};

HeldReading image_reading;    // what firmware_image holds
HeldReading pending_reading;  // what pending_image holds

}  // namespace

bool file_settling = false;

int64_t file_modification_time(const std::string& directory, const std::string& file_name)
{
    if (directory.empty() || file_name.empty()) return 0;
    RegularFileStamp stamp;
    if (!plat_regular_file_stamp(directory + file_name, &stamp)) return 0;
    return stamp.modified_ns;
}

namespace {

// Only a regular file is read: a FIFO or device named by mistake would block
// the window on open or read.  Tried before the reader clears the image, so
// that a file that cannot be read leaves the earlier reading in place.
bool openable_file(const std::string& path)
{
    std::FILE* file = plat_open_regular_file(path, true);
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

bool has_data_from(const FirmwareImage& image, int32_t first)
{
    if (first < 0 || first >= IMAGE_SIZE) return false;
    return std::memchr(image.present + first, 1, static_cast<size_t>(IMAGE_SIZE - first)) != nullptr;
}

// The file is read into the image (or, while an operation runs, into the
// pending image) unless `reuse` is set and the image holds a complete
// reading of the file as it is now.
void load_file(bool reuse)
{
    const std::string path = current_file_path();
    std::string status;
    bool settling = false;
    int64_t read_mtime = -1;
    if (current_file_name.empty()) {
        status = "No file specified";
        file_readable = 0;
    } else {
        // While an operation runs the image it writes must not change.
        const bool into_pending = operation_state != 0;
        HeldReading& held = into_pending ? pending_reading : image_reading;
        RegularFileStamp now;
        int count = -1;
        if (reuse && !into_pending && held.complete && held.path == path && plat_regular_file_stamp(path, &now) &&
            now == held.stamp) {
            count = held.count;
            read_mtime = held.stamp.modified_ns;
        } else {
            HexFileReading reading;
            held.complete = false;
            if (openable_file(path)) {
                reading = hex_read_unchanged(into_pending ? &pending_image : &firmware_image, path);
                count = reading.result;
                pending_image_loaded = into_pending;
                if (reading.stamp.size >= 0) read_mtime = reading.stamp.modified_ns;
            }
            // A build tool may be writing the file right now: one that
            // changed while it was read, or a young one without its
            // end-of-file record, is looked at again by the next poll
            // instead of being used.
            settling = reading.changing || reading.fresh_without_end();
            if (settling) {
                verbose_log("file is still being written, looking again soon");
                count = -1;
            }
            if (count >= 0) held = {true, path, reading.stamp, count};
        }
        if (count < 0) {
            file_readable = 0;
            status = current_file_name + " (unreadable)";
        } else {
            file_readable = 1;
            const int32_t code_size = current_code_size();
            const double percent = static_cast<double>(count) / code_size * 100.0;
            verbose_log("File \"%s\". %d bytes, %.0f%% used", current_file_name.c_str(), count, percent);
            const bool too_large =
                into_pending ? has_data_from(pending_image, code_size) : image_range_has_data(code_size, 0x3FFFF) != 0;
            if (too_large) {
                status = current_file_name + " (too large!)";
                verbose_log("File contains data beyond chip size, yikes!");
            } else {
                char used[32];
                std::snprintf(used, sizeof used, ", %.0f%% used", percent);
                status = current_file_name + used;
            }
        }
    }
    if (main_frame != nullptr) main_frame->SetStatusText(display_text(status), 0);
    file_settling = settling;
    // The time of the contents just read: a change after the reading is
    // then seen by the next poll.
    file_mtime = read_mtime >= 0 ? read_mtime : file_modification_time(current_directory, current_file_name);
    refresh_commands();
}

}  // namespace

void load_current_file()
{
    load_file(false);
}

void load_current_file_unless_held()
{
    load_file(true);
}

void apply_pending_image()
{
    if (!pending_image_loaded) return;
    std::memcpy(&firmware_image, &pending_image, sizeof firmware_image);
    image_reading = pending_reading;
    pending_image_loaded = false;
}
