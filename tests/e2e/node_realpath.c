/* Part of the Loader's preload in the end-to-end tests.  The rig's device
 * nodes are symbolic links from the testbed's /dev to pseudo-terminals, and
 * umockdev's realpath() (0.17) overruns its caller's stack when a trapped
 * path resolves outside the testbed: the Linux backend's realpath() of
 * "/dev/hidrawN" kills the Loader.  On a real system such a node is a
 * character device and resolves to itself, which is what this answers;
 * everything else goes on to umockdev.  The bug itself is shown by
 * RigNodes.RealpathOfABoardNode (test_rig_nodes.cpp), which runs without
 * this library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef char* (*realpath_fn)(const char*, char*);
typedef char* (*realpath_chk_fn)(const char*, char*, size_t);

/* 1 when path is a testbed node that links to a pseudo-terminal. */
static int pty_node(const char* path)
{
    const char* root = getenv("UMOCKDEV_DIR");
    if (root == NULL || path == NULL || strncmp(path, "/dev/", 5) != 0) return 0;
    char full[PATH_MAX];
    if (snprintf(full, sizeof full, "%s%s", root, path) >= (int)sizeof full) return 0;
    char target[PATH_MAX];
    ssize_t n = readlink(full, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    return strncmp(target, "/dev/pts/", 9) == 0;
}

static char* as_resolved(const char* path, char* resolved)
{
    if (strlen(path) >= PATH_MAX) return NULL;
    if (resolved == NULL) return strdup(path);
    strcpy(resolved, path);
    return resolved;
}

char* realpath(const char* path, char* resolved)
{
    if (pty_node(path)) return as_resolved(path, resolved);
    static realpath_fn next = NULL;
    if (next == NULL) next = (realpath_fn)dlsym(RTLD_NEXT, "realpath");
    return next ? next(path, resolved) : NULL;
}

char* __realpath_chk(const char* path, char* resolved, size_t resolved_length)
{
    if (pty_node(path)) {
        if (resolved != NULL && resolved_length < PATH_MAX) abort();
        return as_resolved(path, resolved);
    }
    static realpath_chk_fn next = NULL;
    if (next == NULL) next = (realpath_chk_fn)dlsym(RTLD_NEXT, "__realpath_chk");
    return next ? next(path, resolved, resolved_length) : NULL;
}
