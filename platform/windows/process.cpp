// Process seam on Windows: the shell starts a program detached, the C
// runtime's _execl replaces this one.
#include "platform/process.h"
#include "platform/windows/quote_argument.h"

#include <windows.h>
#include <shellapi.h>
#include <process.h>

int plat_start_detached(const std::string& program)
{
    HINSTANCE result = ShellExecuteA(nullptr, "open", program.c_str(), "", nullptr, SW_SHOWNORMAL);
    // Values up to 32 are error codes, not instances.
    return reinterpret_cast<INT_PTR>(result) > 32 ? PLAT_OK : PLAT_ERROR;
}

// _execl joins its arguments into one command line with spaces between them,
// and the new program splits that line again.  A path with spaces (as under
// "C:\Program Files") must be quoted, or the program sees several arguments.
// Quoting follows the rules of the runtime's command-line parser: inside
// quotes, backslashes are literal except before a quote.
std::string plat_quote_argument(const std::string& argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
        return argument;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            backslashes++;
            continue;
        }
        if (c == '"')
            quoted.append(backslashes * 2 + 1, '\\');
        else
            quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

int plat_exec_replace(const std::string& program)
{
    std::string argument = plat_quote_argument(program);
    _execl(program.c_str(), argument.c_str(), static_cast<const char*>(nullptr));
    return PLAT_ERROR;
}

void plat_sleep_ms(int milliseconds)
{
    Sleep(milliseconds > 0 ? (DWORD)milliseconds : 0);
}

unsigned long long plat_time_100ns()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime;
}
