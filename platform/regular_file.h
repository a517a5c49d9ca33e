// Regular-file seam: opening a file that a user, a build tool or the
// settings named, for reading on the Loader's GUI thread.
//
// Implemented once per OS (platform/linux/regular_file.cpp,
// platform/windows/regular_file.cpp).  The window and the remote-control
// server share that thread, so neither the open nor a read may wait: a FIFO
// without a writer, a terminal or another device named like a firmware file
// would otherwise stop the Loader for good.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Paths are byte strings in the system's one encoding for them: on Linux as
// the file system has them, on Windows in the code page of the 8-bit
// functions, which the programs' manifest makes UTF-8 (Windows 10 1903 and
// later), as it makes the command line's arguments.  Windows paths of any
// length are opened (the system's 260-character limit does not apply).

// Opens `path` for reading as a stdio stream, in text mode when `text` is set
// (line endings as this system's C library reads text), else in binary mode.
// Only a regular file is opened: anything else (a directory, a FIFO, a device,
// a missing path) gives nullptr, without waiting for a writer or a device.
// On Linux a special file that passes for regular but has no data ready
// (/proc/kmsg, trace pipes) does not block either: the stream's read fails at
// once and sets its error flag, so callers must treat ferror as "unreadable".
// The caller closes the stream with fclose.
std::FILE* plat_open_regular_file(const std::string& path, bool text);

// Standard input, set to hand out its bytes as they are (Windows reads it as
// text otherwise, turning CR LF into LF and ending at a Ctrl-Z byte).
std::FILE* plat_stdin_binary();

// What tells one state of a file from another: which file the path names
// (the same path may name a new file after a rename over it), its size and
// its last modification.
struct RegularFileStamp {
    uint64_t volume = 0;  // the file system (device, volume serial number)
    uint64_t index = 0;   // the file within it (inode, file index)
    int64_t size = -1;
    int64_t modified_ns = 0;  // last modification, nanoseconds since 1970-01-01 UTC
};

inline bool operator==(const RegularFileStamp& a, const RegularFileStamp& b)
{
    return a.volume == b.volume && a.index == b.index && a.size == b.size && a.modified_ns == b.modified_ns;
}
inline bool operator!=(const RegularFileStamp& a, const RegularFileStamp& b)
{
    return !(a == b);
}

// Fills `out` for the regular file that `path` names now, without opening
// anything that is not one (as above).  false when the path names no
// regular file or cannot be looked at; `out` is then left as it was.
bool plat_regular_file_stamp(const std::string& path, RegularFileStamp* out);

// What a path names, looked at without opening it.
enum plat_file_state {
    PLAT_FILE_REGULAR,      // a regular file
    PLAT_FILE_MISSING,      // nothing of that name (or a folder on the way is missing)
    PLAT_FILE_DIRECTORY,    // a directory
    PLAT_FILE_NOT_REGULAR,  // a device, a FIFO, a path through a file...
    PLAT_FILE_NO_ACCESS,    // this user may not look
    PLAT_FILE_BAD_NAME,     // the system refuses the name itself (too long a part,
                            // characters it does not allow, bytes that are no text)
};
plat_file_state plat_file_state_of(const std::string& path);
