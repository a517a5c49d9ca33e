#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

bool plat_stdout_is_terminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

int plat_terminal_columns()
{
    winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
    return size.ws_col;
}

void plat_use_parent_console() {}
