/* Prints realpath() of its argument, or "error"; used to look at the rig's
 * device nodes the way the Linux backend does. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    char buffer[PATH_MAX];
    const char* resolved = realpath(argv[1], buffer);
    puts(resolved ? resolved : "error");
    return resolved ? 0 : 1;
}
