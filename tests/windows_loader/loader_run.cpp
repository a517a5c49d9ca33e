/*
 * Gives tests the means to run a Windows program and observe it from outside: registry settings,
 * processes, listening ports and client connections. A test writes the settings first, then starts
 * the program through Process, which holds its handles until kill() or the destructor ends it. The
 * two client functions fill the same results, one through a socket of this process, the other
 * through a bash script whose output goes to a temporary file. Failures come back as false, an
 * empty result or a marker string, while clearing and writing settings report nothing.
 */
#include "loader_run.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "platform/tcp_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char SETTINGS_KEY[] = "Software\\Oskor\\zintra";

std::string program_from_environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? windows_path(value) : std::string();
}

void clear_loader_settings()
{
    // The result is ignored because a key that does not exist yet is already the wanted state.
    RegDeleteTreeA(HKEY_CURRENT_USER, SETTINGS_KEY);
}

void set_loader_setting(const std::string& key, const std::string& value)
{
    HKEY settings;
    // Opens the key when it exists and creates it otherwise, so settings can be written one after
    // another in any order.
    if (RegCreateKeyExA(HKEY_CURRENT_USER, SETTINGS_KEY, 0, nullptr, 0, KEY_WRITE, nullptr, &settings, nullptr) !=
        ERROR_SUCCESS)
        return;
    // The size counts the terminating zero, which REG_SZ data should include: "100" is stored as 4
    // bytes, and loader_setting drops the last one again.
    RegSetValueExA(settings, key.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(settings);
}

std::string loader_setting(const std::string& key)
{
    HKEY settings;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, SETTINGS_KEY, 0, KEY_READ, &settings) != ERROR_SUCCESS) return "-";
    DWORD type = 0;
    BYTE data[1024];
    DWORD size = sizeof data;
    // A value longer than the 1024 bytes of the buffer makes the query fail and so reads as "-",
    // like an absent one.
    LONG result = RegQueryValueExA(settings, key.c_str(), nullptr, &type, data, &size);
    RegCloseKey(settings);
    if (result != ERROR_SUCCESS) return "-";
    if (type == REG_DWORD && size == 4) {
        // The number goes through a signed 32-bit long, so a stored 0xFFFFFFFF reads as "-1".
        DWORD number;
        memcpy(&number, data, 4);
        return std::to_string(static_cast<long>(number));
    }
    if (type == REG_SZ) return std::string(reinterpret_cast<char*>(data), size > 0 ? size - 1 : 0);
    return "?";
}

bool Process::start(const std::string& program, const std::string& arguments, const std::string& output)
{
    // Ends any process still held, since info_ has room for one and its old handles would
    // otherwise leak.
    kill();
    // The quotes keep a program path with spaces together as the first argument.
    std::string command = "\"" + program + "\"";
    if (!arguments.empty()) command += " " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    HANDLE out = INVALID_HANDLE_VALUE;
    if (!output.empty()) {
        // The handle must be inheritable for the child to write through it; the sharing flags
        // below let the test read the file while the child still has it open.
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        out = CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          &inherit, CREATE_ALWAYS, 0, nullptr);
        if (out == INVALID_HANDLE_VALUE) return false;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = out;
    }
    // Handles are inherited only when there is an output file. The command goes in as a writable
    // buffer, as the parameter's type demands.
    BOOL started = CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, out != INVALID_HANDLE_VALUE, 0,
                                  nullptr, nullptr, &startup, &info_);
    // The child has its own inherited copy, so this one is closed whether or not the start
    // succeeded.
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (!started) {
        info_ = {};
        return false;
    }
    return true;
}

bool Process::adopt(DWORD process_id)
{
    kill();
    // The three rights serve the other methods: SYNCHRONIZE for running() and wait(),
    // PROCESS_TERMINATE for kill(), and the query right for image_path() and the exit status. No
    // thread handle is obtained, which is why kill() tests for one.
    info_.hProcess =
        OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (info_.hProcess == nullptr) return false;
    info_.dwProcessId = process_id;
    return true;
}

std::string Process::image_path() const
{
    char path[MAX_PATH];
    // Goes in as the buffer's capacity and comes back as the path's length without the terminating
    // zero.
    DWORD size = sizeof path;
    if (info_.hProcess == nullptr || !QueryFullProcessImageNameA(info_.hProcess, 0, path, &size)) return "";
    return std::string(path, size);
}

bool Process::running() const
{
    // A zero timeout only asks for the state: WAIT_TIMEOUT means the process has not ended.
    return info_.hProcess != nullptr && WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT;
}

bool Process::wait(int limit_ms, DWORD* status)
{
    // The handle stays open after the end, so id() remains valid and the system cannot give that
    // id to another process meanwhile.
    if (info_.hProcess == nullptr || WaitForSingleObject(info_.hProcess, limit_ms) != WAIT_OBJECT_0) return false;
    if (status != nullptr) GetExitCodeProcess(info_.hProcess, status);
    return true;
}

void Process::kill()
{
    if (info_.hProcess == nullptr) return;
    if (running()) {
        TerminateProcess(info_.hProcess, 1);
        // TerminateProcess returns before the process is gone, so its end is awaited here, for at
        // most 10 seconds.
        WaitForSingleObject(info_.hProcess, 10000);
    }
    CloseHandle(info_.hProcess);
    if (info_.hThread != nullptr) CloseHandle(info_.hThread);
    info_ = {};
}

std::vector<Listener> tcp_listeners()
{
    std::vector<Listener> listeners;
    std::vector<unsigned char> table(1 << 16);
    DWORD size = static_cast<DWORD>(table.size());
    // When the call fails, as it does for a table larger than the 64 KiB buffer, the list is
    // empty.
    if (GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_BASIC_LISTENER, 0) != NO_ERROR)
        return listeners;
    auto* rows = reinterpret_cast<MIB_TCPTABLE*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; i++) {
        const MIB_TCPROW& row = rows->table[i];
        // The table holds both values in network byte order, the port in the low 16 bits. Port
        // 3149 (0x0C4D) appears as 0x4D0C on a little-endian machine, and ntohs turns it back.
        listeners.push_back({ntohl(row.dwLocalAddr), ntohs(static_cast<u_short>(row.dwLocalPort))});
    }
    return listeners;
}

bool talk_to_port(uint16_t port, int limit_ms, std::string* received, bool* closed)
{
    received->clear();
    *closed = false;
    // The utilities' own client calls: connect, then wait for input before
    // reading, as they do for the greeting.
    if (plat_tcp_start() != PLAT_OK) return false;
    plat_tcp* s = plat_tcp_socket();
    if (s == nullptr) return false;
    bool connected = plat_tcp_connect(s, port) == PLAT_OK;
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
    // gives 32 ms. Without a connection the loop is skipped and control goes straight to the
    // close.
    for (DWORD start = GetTickCount(); connected && GetTickCount() - start < static_cast<DWORD>(limit_ms);) {
        // Short waits of 100 ms bring control back to the time limit even when the server stays
        // silent.
        if (plat_tcp_wait_readable(s, 100) != 1) continue;
        char buffer[256];
        int n = plat_tcp_receive(s, buffer, sizeof buffer);
        if (n > 0) {
            received->append(buffer, n);
        } else if (n == 0 || n == PLAT_ERROR) {
            *closed = true;  // the server's close, or its reset
            break;
        }
    }
    plat_tcp_close(s);
    return connected;
}

std::string console_output(const std::string& path)
{
    std::string text = read_file(path), lines;
    for (size_t i = 0; i < text.size(); i++) {
        // Only a '\r' directly before '\n' is dropped: "a\r\nb\r" becomes "a\nb\r".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lines += text[i];
    }
    return lines;
}

std::string working_folder()
{
    char path[MAX_PATH];
    DWORD length = GetCurrentDirectoryA(sizeof path, path);
    // When the buffer is too small the call returns the size it needs, and the result is then
    // empty.
    std::string dir(path, length < sizeof path ? length : 0);
    while (!dir.empty() && dir.back() == '\\') dir.pop_back();
    return dir;
}

bool talk_to_port_from_linux(uint16_t port, int limit_s, std::string* received, bool* closed)
{
    received->clear();
    *closed = false;
    const std::string end_mark = "\n<end:";
    // bash's /dev/tcp makes the connection; cat ends when the server closes
    // (status 0) or timeout ends it (124).  The last line tells which.
    const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " || { printf '" + end_mark +
                               "connect>'; exit 1; }; timeout " + std::to_string(limit_s) + " cat <&3; printf '" +
                               end_mark + "%s>' $?";
    char temp[MAX_PATH];
    DWORD length = GetTempPathA(sizeof temp, temp);
    // The process id keeps test programs that run at the same time from sharing a file.
    const std::string out_path = std::string(temp, length < sizeof temp ? length : 0) + "zintra-linux-client-" +
                                 std::to_string(GetCurrentProcessId()) + ".txt";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             &inherit, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = out;
    startup.hStdOutput = out;
    startup.hStdError = out;
    const std::string bash = "Z:\\bin\\bash";
    // The script stands inside double quotes and so must contain none itself; its own quotes are
    // single ones.
    std::string command = "\"" + bash + "\" -c \"" + script + "\"";
    PROCESS_INFORMATION process = {};
    BOOL started =
        CreateProcessA(bash.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    CloseHandle(out);
    if (process.hProcess) CloseHandle(process.hProcess);
    if (process.hThread) CloseHandle(process.hThread);
    // A Unix program gives Wine no process to wait for; its last line does.
    std::string text;
    bool finished =
        started && wait_until(
                       [&] {
                           text = read_file(out_path);
                           // Both tests are needed: the final '>' shows that the mark is
                           // completely written, and the mark shows that this '>' is not just
                           // server data. The polling limit leaves 30 seconds beyond the script's
                           // own timeout.
                           return text.size() >= 1 && text.back() == '>' && text.find(end_mark) != std::string::npos;
                       },
                       (limit_s + 30) * 1000);
    DeleteFileA(out_path.c_str());
    if (!finished) return false;
    // Searching from the end finds the script's own mark even if the server sent the same
    // characters.
    size_t end = text.rfind(end_mark);
    // Takes what lies between the mark and the final '>'. For "hi\n<end:124>", 12 characters with
    // the 6-character mark at 2, this is 3 characters from 8: "124".
    std::string how = text.substr(end + end_mark.size(), text.size() - 1 - end - end_mark.size());
    *received = text.substr(0, end);
    // cat's read ends with EOF (0) or with a reset (1), both an end that the
    // server made; 124 is the time limit.
    *closed = how == "0" || how == "1";
    if (how != "0" && how != "1" && how != "124") *received += "<cat ended with " + how + ">";
    // After a failed connect, received holds what bash printed about it, since standard error goes
    // to the same file.
    return how != "connect";
}
