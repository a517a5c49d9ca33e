/* Preloaded in front of libumockdev-preload.so.0 in every process that uses
 * the rig (see tests/vboard/README.md).
 *
 * - glibc's tcgetattr/tcsetattr issue TCGETS/TCSETS* as raw system calls,
 *   which umockdev cannot see; for the rig's tty nodes they are sent through
 *   ioctl() instead, so that the board's model sees the 134-baud request.
 * - Nodes the rig marks "no access" fail to open with EACCES even for root
 *   (CI runs as root, where permission bits stop nobody).
 * - The rig's nodes are ptys underneath; O_NOCTTY keeps a session leader from
 *   taking one as its controlling terminal (and dying of SIGHUP on unplug).
 * - realpath() of a node answers the node itself, as on a real system; the
 *   node is a symlink to /dev/pts/N here, which umockdev's realpath() wrapper
 *   cannot shorten (it assumes a result inside the testbed and overruns).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

struct kernel_termios {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
};

static int rig_path(char* out, size_t size, const char* dir, const char* name) {
    const char* root = getenv("UMOCKDEV_DIR");
    if (!root || !*root) return 0;
    char flat[256];
    size_t i = 0;
    for (; name[i] && i + 1 < sizeof flat; ++i) flat[i] = name[i] == '/' ? '_' : name[i];
    flat[i] = 0;
    int n = snprintf(out, size, "%s/dev/%s/%s", root, dir, flat);
    return n > 0 && (size_t)n < size;
}

static int marker_exists(const char* dir, const char* name) {
    char path[4096];
    struct stat st;
    if (!rig_path(path, sizeof path, dir, name)) return 0;
    return lstat(path, &st) == 0;
}

/* A tty of the rig: the fd is a pty the rig marked for its tty nodes. */
static int is_rig_tty(int fd) {
    char link[64], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = 0;
    return marker_exists(".vboard-pty", target);
}

static int is_denied(const char* path) {
    return path && strncmp(path, "/dev/", 5) == 0 && marker_exists(".vboard-denied", path + 5);
}

static int is_rig_node(const char* path) {
    char full[4096];
    struct stat st;
    const char* root = getenv("UMOCKDEV_DIR");
    if (!path || !root || strncmp(path, "/dev/", 5) != 0) return 0;
    int n = snprintf(full, sizeof full, "%s%s", root, path);
    return n > 0 && (size_t)n < sizeof full && lstat(full, &st) == 0;
}

int tcgetattr(int fd, struct termios* t) {
    static int (*next)(int, struct termios*);
    if (!is_rig_tty(fd)) {
        if (!next) next = (int (*)(int, struct termios*))dlsym(RTLD_NEXT, "tcgetattr");
        return next(fd, t);
    }
    struct kernel_termios k;
    if (ioctl(fd, TCGETS, &k) < 0) return -1;
    memset(t, 0, sizeof *t);
    t->c_iflag = k.c_iflag;
    t->c_oflag = k.c_oflag;
    t->c_cflag = k.c_cflag;
    t->c_lflag = k.c_lflag;
    t->c_line = k.c_line;
    t->c_ispeed = k.c_cflag & (CBAUD | CBAUDEX);
    t->c_ospeed = k.c_cflag & (CBAUD | CBAUDEX);
    memcpy(t->c_cc, k.c_cc, sizeof k.c_cc);
    for (size_t i = sizeof k.c_cc; i < sizeof t->c_cc; ++i) t->c_cc[i] = _POSIX_VDISABLE;
    return 0;
}

int tcsetattr(int fd, int action, const struct termios* t) {
    static int (*next)(int, int, const struct termios*);
    if (!is_rig_tty(fd)) {
        if (!next) next = (int (*)(int, int, const struct termios*))dlsym(RTLD_NEXT, "tcsetattr");
        return next(fd, action, t);
    }
    unsigned long cmd;
    switch (action) {
    case TCSANOW: cmd = TCSETS; break;
    case TCSADRAIN: cmd = TCSETSW; break;
    case TCSAFLUSH: cmd = TCSETSF; break;
    default: errno = EINVAL; return -1;
    }
    struct kernel_termios k;
    memset(&k, 0, sizeof k);
    k.c_iflag = t->c_iflag;
    k.c_oflag = t->c_oflag;
    k.c_cflag = t->c_cflag;
    k.c_lflag = t->c_lflag;
    k.c_line = t->c_line;
    memcpy(k.c_cc, t->c_cc, sizeof k.c_cc);
    return ioctl(fd, cmd, &k);
}

#define OPEN_BODY(name, call)                                  \
    static int (*next)();                                      \
    mode_t mode = 0;                                           \
    if (flags & (O_CREAT | O_TMPFILE)) {                       \
        va_list ap;                                            \
        va_start(ap, flags);                                   \
        mode = va_arg(ap, mode_t);                             \
        va_end(ap);                                            \
    }                                                          \
    if (is_denied(path)) {                                     \
        errno = EACCES;                                        \
        return -1;                                             \
    }                                                          \
    if (is_rig_node(path)) flags |= O_NOCTTY;                  \
    if (!next) next = (int (*)())dlsym(RTLD_NEXT, name);       \
    return call;

int open(const char* path, int flags, ...) { OPEN_BODY("open", next(path, flags, mode)) }
int open64(const char* path, int flags, ...) { OPEN_BODY("open64", next(path, flags, mode)) }
int openat(int dirfd, const char* path, int flags, ...) { OPEN_BODY("openat", next(dirfd, path, flags, mode)) }
int openat64(int dirfd, const char* path, int flags, ...) { OPEN_BODY("openat64", next(dirfd, path, flags, mode)) }

int __open_2(const char* path, int flags) {
    static int (*next)(const char*, int);
    if (is_denied(path)) {
        errno = EACCES;
        return -1;
    }
    if (is_rig_node(path)) flags |= O_NOCTTY;
    if (!next) next = (int (*)(const char*, int))dlsym(RTLD_NEXT, "__open_2");
    return next(path, flags);
}

int __open64_2(const char* path, int flags) {
    static int (*next)(const char*, int);
    if (is_denied(path)) {
        errno = EACCES;
        return -1;
    }
    if (is_rig_node(path)) flags |= O_NOCTTY;
    if (!next) next = (int (*)(const char*, int))dlsym(RTLD_NEXT, "__open64_2");
    return next(path, flags);
}

static char* node_path_copy(const char* path, char* resolved, size_t size) {
    size_t n = strlen(path);
    if (!resolved) return strdup(path);
    if (n + 1 > size) {
        errno = ENAMETOOLONG;
        return NULL;
    }
    memcpy(resolved, path, n + 1);
    return resolved;
}

char* realpath(const char* path, char* resolved) {
    static char* (*next)(const char*, char*);
    if (is_rig_node(path)) return node_path_copy(path, resolved, PATH_MAX);
    if (!next) next = (char* (*)(const char*, char*))dlsym(RTLD_NEXT, "realpath");
    return next(path, resolved);
}

char* __realpath_chk(const char* path, char* resolved, size_t size) {
    static char* (*next)(const char*, char*, size_t);
    if (is_rig_node(path)) return node_path_copy(path, resolved, size);
    if (!next) next = (char* (*)(const char*, char*, size_t))dlsym(RTLD_NEXT, "__realpath_chk");
    return next(path, resolved, size);
}

char* canonicalize_file_name(const char* path) {
    static char* (*next)(const char*);
    if (is_rig_node(path)) return strdup(path);
    if (!next) next = (char* (*)(const char*))dlsym(RTLD_NEXT, "canonicalize_file_name");
    return next(path);
}
