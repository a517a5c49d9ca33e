#include "platform/regular_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::FILE* plat_open_regular_file(const std::string& path, bool)
{
    // Looked at before the open, so that no device is opened at all (opening
    // some has effects of its own); the open below is non-blocking and checked
    // again in case the path was replaced in between.
    struct stat named;
    if (stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return nullptr;
    // O_NONBLOCK stays set: reads then fail instead of waiting for data.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(fd);
        return nullptr;
    }
    std::FILE* stream = fdopen(fd, "r");
    if (stream == nullptr) close(fd);
    return stream;
}

std::FILE* plat_stdin_binary()
{
    return stdin;  // no text mode here
}

bool plat_regular_file_stamp(const std::string& path, RegularFileStamp* out)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out->volume = static_cast<uint64_t>(st.st_dev);
    out->index = static_cast<uint64_t>(st.st_ino);
    out->size = static_cast<int64_t>(st.st_size);
    out->modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

plat_file_state plat_file_state_of(const std::string& path)
{
    struct stat named;
    if (stat(path.c_str(), &named) == 0) {
        if (S_ISREG(named.st_mode)) return PLAT_FILE_REGULAR;
        return S_ISDIR(named.st_mode) ? PLAT_FILE_DIRECTORY : PLAT_FILE_NOT_REGULAR;
    }
    if (errno == EACCES) return PLAT_FILE_NO_ACCESS;
    if (errno == ENAMETOOLONG) return PLAT_FILE_BAD_NAME;
    if (errno == ENOTDIR) return PLAT_FILE_NOT_REGULAR;  // a part of the path is a file
    return PLAT_FILE_MISSING;
}
