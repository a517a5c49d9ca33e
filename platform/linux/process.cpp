// Process seam: detached start, exec, sleep and wall-clock time.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

int plat_start_detached(const std::string& program)
{
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    if (posix_spawnattr_init(&attributes) != 0) return PLAT_ERROR;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attributes);
        return PLAT_ERROR;
    }
    // Its own session: no controlling terminal, so it survives our console
    // closing; no console input either.  Nor does it keep our output: a
    // build tool that runs us reads our output until every writer has closed
    // it, and would otherwise wait for the started program to end.
    int status = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    if (status == 0) status = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (status == 0) status = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (status == 0) status = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (status == 0) status = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    if (status == 0) {
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        status = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return status == 0 ? PLAT_OK : PLAT_ERROR;
}

int plat_exec_replace(const std::string& program)
{
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execv(program.c_str(), argv);
    return PLAT_ERROR;
}

void plat_sleep_ms(int milliseconds)
{
    if (milliseconds <= 0) return;
    timespec left = {milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

unsigned long long plat_time_100ns()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 10000000ULL +
           static_cast<unsigned long long>(now.tv_nsec) / 100ULL;
}
