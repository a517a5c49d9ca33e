// Named locks on Linux: an advisory lock on a file that stays where it is;
// only the lock on it counts, so a file left by a process that ended is no
// obstacle.
#include "platform/named_lock.h"

#include "platform/runtime_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

struct plat_named_lock {
    int fd = -1;
};

plat_named_lock* plat_named_lock_take(const std::string& name, int* status)
{
    if (status) *status = PLAT_ERROR;
    std::string folder = plat_user_runtime_folder();
    // /tmp is everybody's: the file must be this user's own, not a link
    // someone else put there.
    std::string path = folder.empty() ? "/tmp/zintra-" + std::to_string(getuid()) + "-" + name + ".lock"
                                      : folder + "/zintra-" + name + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    struct stat file;
    if (fstat(fd, &file) != 0 || file.st_uid != getuid() || !S_ISREG(file.st_mode)) {
        close(fd);
        return nullptr;
    }
    int locked;
    do locked = flock(fd, LOCK_EX | LOCK_NB);
    while (locked < 0 && errno == EINTR);
    if (locked < 0) {
        if (status && errno == EWOULDBLOCK) *status = PLAT_BUSY;
        close(fd);
        return nullptr;
    }
    plat_named_lock* lock = new (std::nothrow) plat_named_lock;
    if (!lock) {
        close(fd);
        return nullptr;
    }
    lock->fd = fd;
    if (status) *status = PLAT_OK;
    return lock;
}

void plat_named_lock_release(plat_named_lock* lock)
{
    if (!lock) return;
    close(lock->fd);
    delete lock;
}
