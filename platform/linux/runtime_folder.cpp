/*
 * Yields XDG_RUNTIME_DIR without trailing slashes, or an empty string unless it is an absolute
 * path to a directory this user owns, with no group or other permissions.
 */
#include "platform/runtime_folder.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

std::string plat_user_runtime_folder()
{
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr || value[0] != '/') return "";
    struct stat folder;
    if (stat(value, &folder) != 0 || !S_ISDIR(folder.st_mode)) return "";
    if (folder.st_uid != getuid() || (folder.st_mode & (S_IRWXG | S_IRWXO)) != 0) return "";
    std::string path = value;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}
