/*
 * Starts a program with its output and error going into one pipe, reads that pipe until it closes,
 * then takes the exit status and turns line ends into "\n". When the pipe or the process cannot be
 * made, the result keeps its default status and empty output.
 */
#include "program_run.h"

#include <windows.h>

RunResult run_program(const std::string& program, const std::string& arguments)
{
    RunResult result;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return result;
    // The child inherits only the writing end.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process = {};
    std::string line = "\"" + program + "\" " + arguments;
    BOOL started = CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    // The parent's own copy must go before reading starts: while it is open, ReadFile would never
    // see the end of the pipe.
    CloseHandle(write_end);
    if (started) {
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) result.output.append(buffer, n);
        WaitForSingleObject(process.hProcess, 60000);
        GetExitCodeProcess(process.hProcess, &result.status);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(read_end);
    std::string plain;
    for (size_t i = 0; i < result.output.size(); i++) {
        // Drops only a '\r' directly before '\n'; a lone one stays in the output.
        if (result.output[i] == '\r' && i + 1 < result.output.size() && result.output[i + 1] == '\n') continue;
        plain += result.output[i];
    }
    result.output = plain;
    return result;
}
