/*
 * One first-match scan of the arguments serves both public functions, so whether to answer and
 * what to answer agree without shared state.
 */
#include "platform/help_version.h"

#include <cstdio>
#include <cstring>

const char* const zintra_version = ZINTRA_VERSION;

namespace {

// 'h' for help, 'v' for the version, 0 for neither.
char request(const char* argument)
{
    if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) return 'h';
    if (std::strcmp(argument, "--version") == 0) return 'v';
    return 0;
}

char first_request(int argc, const char* const* argv)
{
    // With "--version -h" this returns 'v' at i = 1 and "-h" is not looked at.
    for (int i = 1; i < argc; i++) {
        char r = request(argv[i]);
        if (r) return r;
    }
    return 0;
}

}  // namespace

bool asks_help_or_version(int argc, const char* const* argv)
{
    return first_request(argc, argv) != 0;
}

void answer_help_or_version(int argc, const char* const* argv, const char* name, const char* usage)
{
    // No request (0) also lands in the else branch and prints the usage, so check
    // asks_help_or_version first.
    if (first_request(argc, argv) == 'v') {
        std::printf("%s %s\n", name, zintra_version);
    } else {
        std::fputs(usage, stdout);
    }
    std::fflush(stdout);
}
