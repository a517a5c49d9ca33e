#include "loader_run.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char SETTINGS_KEY[] = "Software\\Oskor\\zintra";

std::string program_from_environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? windows_path(value) : std::string();
}

std::string windows_path(const std::string& unix_path)
{
    if (unix_path.empty() || unix_path[0] != '/')
        return unix_path;
    std::string path = "Z:" + unix_path;
    for (char& c : path) {
        if (c == '/')
            c = '\\';
    }
    return path;
}

void clear_loader_settings()
{
    RegDeleteTreeA(HKEY_CURRENT_USER, SETTINGS_KEY);
}

void set_loader_setting(const std::string& key, const std::string& value)
{
    HKEY settings;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, SETTINGS_KEY, 0, nullptr, 0, KEY_WRITE, nullptr, &settings, nullptr) !=
        ERROR_SUCCESS)
        return;
    RegSetValueExA(settings, key.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(settings);
}

std::string loader_setting(const std::string& key)
{
    HKEY settings;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, SETTINGS_KEY, 0, KEY_READ, &settings) != ERROR_SUCCESS)
        return "-";
    DWORD type = 0;
    BYTE data[1024];
    DWORD size = sizeof data;
    LONG result = RegQueryValueExA(settings, key.c_str(), nullptr, &type, data, &size);
    RegCloseKey(settings);
    if (result != ERROR_SUCCESS)
        return "-";
    if (type == REG_DWORD && size == 4) {
        DWORD number;
        memcpy(&number, data, 4);
        return std::to_string(static_cast<long>(number));
    }
    if (type == REG_SZ)
        return std::string(reinterpret_cast<char*>(data), size > 0 ? size - 1 : 0);
    return "?";
}

bool Process::start(const std::string& program, const std::string& arguments)
{
    kill();
    std::string command = "\"" + program + "\"";
    if (!arguments.empty())
        command += " " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    if (!CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info_)) {
        info_ = {};
        return false;
    }
    return true;
}

bool Process::running() const
{
    return info_.hProcess != nullptr && WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT;
}

bool Process::wait(int limit_ms, DWORD* status)
{
    if (info_.hProcess == nullptr || WaitForSingleObject(info_.hProcess, limit_ms) != WAIT_OBJECT_0)
        return false;
    if (status != nullptr)
        GetExitCodeProcess(info_.hProcess, status);
    return true;
}

void Process::kill()
{
    if (info_.hProcess == nullptr)
        return;
    if (running()) {
        TerminateProcess(info_.hProcess, 1);
        WaitForSingleObject(info_.hProcess, 10000);
    }
    CloseHandle(info_.hProcess);
    CloseHandle(info_.hThread);
    info_ = {};
}

std::vector<Listener> tcp_listeners()
{
    std::vector<Listener> listeners;
    std::vector<unsigned char> table(1 << 16);
    DWORD size = static_cast<DWORD>(table.size());
    if (GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_BASIC_LISTENER, 0) != NO_ERROR)
        return listeners;
    auto* rows = reinterpret_cast<MIB_TCPTABLE*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; i++) {
        const MIB_TCPROW& row = rows->table[i];
        listeners.push_back({ntohl(row.dwLocalAddr), ntohs(static_cast<u_short>(row.dwLocalPort))});
    }
    return listeners;
}

bool talk_to_port(uint16_t port, const std::string& request, const std::string& until, int limit_ms,
                  std::string* received, bool* closed)
{
    received->clear();
    *closed = false;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return false;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool connected = s != INVALID_SOCKET && connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (connected && !request.empty())
        send(s, request.data(), static_cast<int>(request.size()), 0);
    if (connected) {
        DWORD timeout = static_cast<DWORD>(limit_ms);
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
        char buffer[256];
        while (until.empty() || received->find(until) == std::string::npos) {
            int n = recv(s, buffer, sizeof buffer, 0);
            if (n > 0) {
                received->append(buffer, n);
                continue;
            }
            // 0: the server closed; an error is the timeout, or a reset,
            // which closes as well.
            *closed = n == 0 || WSAGetLastError() == WSAECONNRESET;
            break;
        }
    }
    if (s != INVALID_SOCKET)
        closesocket(s);
    WSACleanup();
    return connected;
}

static std::string read_whole(const std::string& path)
{
    std::string text;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return text;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

bool talk_to_port_from_linux(uint16_t port, int limit_s, std::string* received, bool* closed)
{
    received->clear();
    *closed = false;
    const std::string end_mark = "\n<end:";
    // bash's /dev/tcp makes the connection; cat ends when the server closes
    // (status 0) or timeout ends it (124).  The last line tells which.
    const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                               " || { printf '" + end_mark + "connect>'; exit 1; }; timeout " +
                               std::to_string(limit_s) + " cat <&3; printf '" + end_mark + "%s>' $?";
    char temp[MAX_PATH];
    DWORD length = GetTempPathA(sizeof temp, temp);
    const std::string out_path = std::string(temp, length < sizeof temp ? length : 0) + "zintra-linux-client-" +
                                 std::to_string(GetCurrentProcessId()) + ".txt";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             &inherit, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return false;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = out;
    startup.hStdOutput = out;
    startup.hStdError = out;
    const std::string bash = "Z:\\bin\\bash";
    std::string command = "\"" + bash + "\" -c \"" + script + "\"";
    PROCESS_INFORMATION process = {};
    BOOL started = CreateProcessA(bash.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                  &process);
    CloseHandle(out);
    if (process.hProcess)
        CloseHandle(process.hProcess);
    if (process.hThread)
        CloseHandle(process.hThread);
    // A Unix program gives Wine no process to wait for; its last line does.
    std::string text;
    bool finished = started && wait_until(
        [&] {
            text = read_whole(out_path);
            return text.size() >= 1 && text.back() == '>' && text.find(end_mark) != std::string::npos;
        },
        (limit_s + 30) * 1000);
    DeleteFileA(out_path.c_str());
    if (!finished)
        return false;
    size_t end = text.rfind(end_mark);
    std::string how = text.substr(end + end_mark.size(), text.size() - 1 - end - end_mark.size());
    *received = text.substr(0, end);
    // cat's read ends with EOF (0) or with a reset (1), both an end that the
    // server made; 124 is the time limit.
    *closed = how == "0" || how == "1";
    if (how != "0" && how != "1" && how != "124")
        *received += "<cat ended with " + how + ">";
    return how != "connect";
}
