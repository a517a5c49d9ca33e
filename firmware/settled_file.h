// Reading a file that a build tool may be writing at that very moment.
//
// A compiler that rewrites a HEX file while it is read would otherwise hand
// over a truncated image, or one half of the old file and half of the new.
// A reading counts only when the file was the same before it and after it
// (the same file at that path, the same size and modification time); a
// change means reading it again shortly after, and a file that changes every
// time is not readable for now.  The Loader and zintra_cli read the firmware
// file this way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "firmware/firmware_image.h"
#include "platform/regular_file.h"

enum class UnchangedRead {
    unchanged,  // the last run of the reading saw the file unchanged from start to end
    changing,   // the file changed during every run
    absent,     // no regular file at the path, before the reading or after it (the reading's own failure stands)
};

// Runs `read` (which reads the file at `path`) until one run saw the file
// unchanged, at most a few times, a short pause apart.  `stamp` receives the
// file as the unchanged run saw it.
UnchangedRead read_unchanged(const std::string& path, const std::function<void()>& read, RegularFileStamp* stamp);

// A HEX file younger than this without its end-of-file record is taken for
// one still being written (by a tool that has not finished it yet).
constexpr int64_t HEX_FILE_SETTLE_MS = 1000;

struct HexFileReading {
    int result = -1;          // as ihex_read: the data bytes, -1 unreadable, -2 not valid Intel HEX
    bool end_record = false;  // the reading ended at an end-of-file record
    bool changing = false;    // the file kept changing: not readable for now
    RegularFileStamp stamp;   // the file as read (size -1 when it could not be looked at)
    int64_t age_ms = 0;       // how long ago, when read, the file was last modified
    // Without its end-of-file record and modified within HEX_FILE_SETTLE_MS:
    // probably still being written.
    bool fresh_without_end() const;
};

// Reads the HEX file into `image` from a reading that saw it unchanged.
HexFileReading hex_read_unchanged(FirmwareImage* image, const std::string& path);
