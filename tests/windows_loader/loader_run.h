// Running the Windows Loader (and the programs that start it) under Wine
// from a test: its settings in the registry, its process, its windows and
// its listening socket.
#pragma once

// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/whole_file.h"  // read_file
#include "tests/support/wine_path.h"   // windows_path

// Where the build put a program, from the environment variable `name`
// (a Unix path, which Wine shows on drive Z:).  Empty when it is not set.
std::string program_from_environment(const char* name);

// The Loader's settings (HKEY_CURRENT_USER\Software\Oskor\zintra).
void clear_loader_settings();
void set_loader_setting(const std::string& key, const std::string& value);
// The value of a setting as its text ("100" for a number); "-" when absent.
std::string loader_setting(const std::string& key);

// A program started by the test, ended with it.
class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { kill(); }

    // Starts `program` with the given command-line tail; false on failure.
    // With `output`, its standard output and error go to that file.
    bool start(const std::string& program, const std::string& arguments = "", const std::string& output = "");
    // Takes over a process that another one started; false when it is gone.
    bool adopt(DWORD process_id);
    DWORD id() const { return info_.dwProcessId; }
    // The program file the process runs; empty when it cannot be told.
    std::string image_path() const;
    bool running() const;
    // Waits for the end; true with its exit status when it ended in time.
    bool wait(int limit_ms, DWORD* status = nullptr);
    void kill();

private:
    PROCESS_INFORMATION info_ = {};
};

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// What a console program wrote into a file, with its "\r\n" line ends
// (the C runtime's text mode) as "\n".
std::string console_output(const std::string& path);

// This program's working folder, without a final separator (on drive Z:
// under Wine when the test was started from a Unix folder).
std::string working_folder();

// Polls `condition` every 50 ms until it holds; false when `limit_ms` passed
// first.  The limit only bounds a failure on a slow machine.
template <typename Condition>
bool wait_until(Condition condition, int limit_ms)
{
    for (DWORD start = GetTickCount(); !condition();) {
        if (GetTickCount() - start > static_cast<DWORD>(limit_ms)) return condition();
        Sleep(50);
    }
    return true;
}

struct Listener {
    uint32_t address;  // host order
    uint16_t port;
};
// The TCP sockets of the system that listen (IPv4).
std::vector<Listener> tcp_listeners();

// Connects to 127.0.0.1:port as this (Windows) program and, as the
// protocol's clients do, waits for what the server sends first, until the
// server closes the connection or `limit_ms` passes.  `closed` tells whether
// the server closed it.  False when the connection could not be made.
bool talk_to_port(uint16_t port, int limit_ms, std::string* received, bool* closed);

// The same as a Linux program (bash), which Wine starts outside Windows:
// the socket is then one that Wine did not make.  Reads until the server
// closes or `limit_s` passes.  False when bash could not be started or did
// not finish.
bool talk_to_port_from_linux(uint16_t port, int limit_s, std::string* received, bool* closed);
