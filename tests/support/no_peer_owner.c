/* Preloaded into a server under test: the owner of a loopback peer cannot be
 * looked up.  The kernel's socket-diagnostics netlink cannot be opened and
 * its TCP tables cannot be read, so a server that asks whose a connection is
 * gets no answer.  Everything else passes through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

/* The path is matched as text. The prefix also takes in "/proc/net/tcp6", and the search catches
   spellings such as "/proc/self/net/tcp". A null path counts as no match and goes on to the real
   function. */
static int is_tcp_table(const char* path)
{
    return path != NULL && (strncmp(path, "/proc/net/tcp", 13) == 0 || strstr(path, "/net/tcp") != NULL);
}

int socket(int domain, int type, int protocol)
{
    static int (*next)(int, int, int);
    /* Just this netlink protocol is refused, so a routing socket, for example, still opens. */
    if (domain == AF_NETLINK && protocol == NETLINK_SOCK_DIAG) {
        errno = EACCES;
        return -1;
    }
    /* RTLD_NEXT finds the definition that comes after this library; calling socket by name here
       would come straight back to this function. The static pointer saves repeating the lookup. */
    if (next == NULL) next = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    return next(domain, type, protocol);
}

FILE* fopen(const char* path, const char* mode)
{
    static FILE* (*next)(const char*, const char*);
    if (is_tcp_table(path)) {
        errno = ENOENT;
        return NULL;
    }
    if (next == NULL) next = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen");
    return next(path, mode);
}

/* A separate symbol from fopen, which programs built for large files may call, so it needs its own
   override. */
FILE* fopen64(const char* path, const char* mode)
{
    static FILE* (*next)(const char*, const char*);
    if (is_tcp_table(path)) {
        errno = ENOENT;
        return NULL;
    }
    if (next == NULL) next = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen64");
    return next(path, mode);
}

/* Looks the name up on each call: a static pointer would keep whichever of the names came first. */
static int open_with(const char* name, int at, int dir, const char* path, int flags, mode_t mode)
{
    if (is_tcp_table(path)) {
        errno = ENOENT;
        return -1;
    }
    if (at) {
        int (*next)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, name);
        return next(dir, path, flags, mode);
    }
    int (*next)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
    return next(path, flags, mode);
}

/* The mode argument is optional: with O_RDONLY alone none is read and mode stays 0. This is a
   macro because va_start has to run in the variadic function itself. */
#define MODE_ARGUMENT(flags, mode)                      \
    mode_t mode = 0;                                    \
    if ((flags) & (O_CREAT | O_TMPFILE)) {              \
        va_list args;                                   \
        va_start(args, flags);                          \
        mode = (mode_t)va_arg(args, int);               \
        va_end(args);                                   \
    }

int open(const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags, mode)
    return open_with("open", 0, 0, path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags, mode)
    return open_with("open64", 0, 0, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags, mode)
    return open_with("openat", 1, dir, path, flags, mode);
}
