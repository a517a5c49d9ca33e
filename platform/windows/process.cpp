// Process seam on Windows: the shell starts a program detached; a program
// that takes this one's place is started with CreateProcess and waited for.
#include "platform/process.h"
#include "platform/windows/quote_argument.h"

#include <windows.h>
#include <shellapi.h>
#include <cstdio>
#include <cstdlib>

int plat_start_detached(const std::string& program)
{
    HINSTANCE result = ShellExecuteA(nullptr, "open", program.c_str(), "", nullptr, SW_SHOWNORMAL);
    // Values up to 32 are error codes, not instances.
    return reinterpret_cast<INT_PTR>(result) > 32 ? PLAT_OK : PLAT_ERROR;
}

// A command line is one text that the new program splits into arguments
// again.  A path with spaces (as under
// "C:\Program Files") must be quoted, or the program sees several arguments.
// Quoting follows the rules of the runtime's command-line parser: inside
// quotes, backslashes are literal except before a quote.
std::string plat_quote_argument(const std::string& argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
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

// Windows cannot replace a process's image.  The C runtime's _execl
// imitates it by starting the program and ending this process with status 0
// at once, so that whoever waits for us (the IDE) sees success before the
// program has done anything, and its output comes after the IDE has stopped
// reading.  Instead the program runs as our child on our own standard
// handles (so its lines follow ours on the same console or pipe, in order),
// and this process ends with the child's exit status once the child has
// ended.
int plat_exec_replace(const std::string& program)
{
    std::string command = plat_quote_argument(program);
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // Only inheritable handles reach the child; a pipe or file of our
    // parent's may not be marked so (a console handle of an older Windows
    // refuses the mark and is passed on all the same).
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    PROCESS_INFORMATION child;
    if (!CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child))
        return PLAT_ERROR;
    CloseHandle(child.hThread);
    DWORD status = 1;
    if (WaitForSingleObject(child.hProcess, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(child.hProcess, &status))
        status = 1;
    CloseHandle(child.hProcess);
    std::exit(static_cast<int>(status));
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
