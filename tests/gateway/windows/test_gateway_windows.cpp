// zintra_gateway.exe as Windows runs it, with no board attached: it binds
// one of its ports, greets every client, drops what they send, and ends
// when it is ended, having printed nothing.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/whole_file.h"

namespace {

const uint16_t PORTS[] = {28541, 4984, 18924, 16924, 27183, 31091};
const std::string GREETING = "zintra_gateway";
const DWORD GREETING_LIMIT_MS = 30000;  // for the test with many clients, see there

std::string gateway_path()
{
    std::string path = "Z:" ZINTRA_GATEWAY_PATH;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

// Reads until `count` bytes came, the peer closed or `limit` ms passed.
std::string receive(SOCKET s, size_t count, DWORD limit = 5000)
{
    std::string got;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof(limit));
    char buffer[256];
    while (got.size() < count) {
        int n = recv(s, buffer, static_cast<int>(std::min(sizeof(buffer), count - got.size())), 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

SOCKET connect_to(uint16_t port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s != INVALID_SOCKET && connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

class GatewayUnderWindows : public ::testing::Test {
protected:
    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        char folder[MAX_PATH];
        ASSERT_GT(GetTempPathA(sizeof(folder), folder), 0u);
        char name[MAX_PATH];
        ASSERT_NE(GetTempFileNameA(folder, "zgw", 0, name), 0u);
        output_path = name;
    }
    void TearDown() override
    {
        if (process.hProcess) {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, 10000);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
        DeleteFileA(output_path.c_str());
        WSACleanup();
    }
    // Starts the gateway with its standard output and error in one file.
    bool start(const std::string& arguments = "")
    {
        SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
        HANDLE output = CreateFileA(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    CREATE_ALWAYS, 0, nullptr);
        if (output == INVALID_HANDLE_VALUE) return false;
        STARTUPINFOA startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = output;
        startup.hStdError = output;
        std::string path = gateway_path();
        std::string command = "\"" + path + "\"" + (arguments.empty() ? "" : " " + arguments);
        std::vector<char> line(command.begin(), command.end());
        line.push_back('\0');
        BOOL started = CreateProcessA(path.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &startup, &process);
        CloseHandle(output);
        return started != FALSE;
    }
    // Tries the ports in order, as a serial monitor does, until one greets;
    // the connection that greeted is kept.  0 when none does in time.
    uint16_t wait_greeting(SOCKET* greeted)
    {
        for (int i = 0; i < 300; i++) {
            for (uint16_t port : PORTS) {
                SOCKET s = connect_to(port);
                if (s == INVALID_SOCKET) continue;
                if (receive(s, GREETING.size()) == GREETING) {
                    *greeted = s;
                    return port;
                }
                closesocket(s);
            }
            if (WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0) return 0;
        }
        return 0;
    }
    std::string output() { return read_file(output_path); }
    PROCESS_INFORMATION process = {};
    std::string output_path;
};

TEST_F(GatewayUnderWindows, BindsGreetsAndEndsCleanlyWithNoBoard)
{
    ASSERT_TRUE(start()) << gateway_path() << ": error " << GetLastError();
    SOCKET first = INVALID_SOCKET;
    uint16_t port = wait_greeting(&first);
    ASSERT_NE(port, 0) << "no port of the list greets; the gateway wrote: " << output();
    // With no board what a client sends goes nowhere, and nobody minds.
    const char typed[] = "hello\n";
    EXPECT_EQ(send(first, typed, sizeof(typed) - 1, 0), static_cast<int>(sizeof(typed) - 1));
    SOCKET second = connect_to(port);
    ASSERT_NE(second, INVALID_SOCKET);
    EXPECT_EQ(receive(second, GREETING.size()), GREETING);
    closesocket(first);
    SOCKET third = connect_to(port);
    ASSERT_NE(third, INVALID_SOCKET);
    EXPECT_EQ(receive(third, GREETING.size()), GREETING);
    closesocket(second);

    EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the gateway ended by itself";
    ASSERT_TRUE(TerminateProcess(process.hProcess, 0));
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
    // The connection ends with it: it was this gateway that greeted, and
    // not one of another test run.
    EXPECT_EQ(receive(third, 1), "");
    closesocket(third);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(output(), "");
}

// More clients than one wait can watch (63 objects, one of them the
// listener): every one is greeted and the gateway carries on.  Slow under
// Wine, where the peer check's TCP table is built from every process's
// descriptors: about half a second a connection on a busy machine, up to 4 s
// seen with the whole suite running on a heavily loaded one, hence the
// generous wait for each greeting.
TEST_F(GatewayUnderWindows, MoreClientsThanOneWaitHoldsAreAllGreeted)
{
    ASSERT_TRUE(start()) << gateway_path() << ": error " << GetLastError();
    SOCKET first = INVALID_SOCKET;
    uint16_t port = wait_greeting(&first);
    ASSERT_NE(port, 0) << "no port of the list greets; the gateway wrote: " << output();
    std::vector<SOCKET> clients = {first};
    for (int i = 0; i < 66; i++) {
        SOCKET s = connect_to(port);
        ASSERT_NE(s, INVALID_SOCKET) << i;
        clients.push_back(s);
        ASSERT_EQ(receive(s, GREETING.size(), GREETING_LIMIT_MS), GREETING) << "client " << i + 2;
    }
    // The newest leave, and the gateway goes on accepting.
    for (int i = 0; i < 10; i++) {
        closesocket(clients.back());
        clients.pop_back();
    }
    SOCKET later = connect_to(port);
    ASSERT_NE(later, INVALID_SOCKET);
    EXPECT_EQ(receive(later, GREETING.size(), GREETING_LIMIT_MS), GREETING);
    closesocket(later);
    for (SOCKET s : clients) closesocket(s);
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the gateway ended by itself";
    EXPECT_EQ(output(), "");
}

// The command line: usage and version on standard output (in text mode,
// so with "\r\n") and status 0 at once; anything else is an error.
TEST_F(GatewayUnderWindows, VersionHelpAndAnUnknownOptionEndAtOnce)
{
    struct Case {
        const char* arguments;
        DWORD status;
        std::string begins;
    };
    const Case cases[] = {
        {"--version", 0, "zintra_gateway 1.21\r\n"},
        {"--help", 0, "usage: zintra_gateway [--board LOCATION] [-v]\r\n"},
        {"--bogus", 1, "zintra_gateway: unknown option or argument \"--bogus\"\r\nusage: zintra_gateway"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        ASSERT_TRUE(start(c.arguments)) << gateway_path() << ": error " << GetLastError();
        ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0) << "the gateway still runs";
        DWORD status = 99;
        GetExitCodeProcess(process.hProcess, &status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(output().substr(0, c.begins.size()), c.begins);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        process = {};
    }
}

// All six ports held by another program: the gateway says so on standard
// error (in the C runtime's text mode, so with "\r\n") and ends with
// status 1.
TEST_F(GatewayUnderWindows, AllSixPortsTakenEndsWithItsMessageAndStatus1)
{
    std::vector<SOCKET> taken;
    for (uint16_t port : PORTS) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(s, INVALID_SOCKET);
        taken.push_back(s);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
            << "port " << port << " is in use by someone else";
        ASSERT_EQ(listen(s, 1), 0);
    }
    ASSERT_TRUE(start()) << gateway_path() << ": error " << GetLastError();
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0) << "the gateway still runs";
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(output(), "unable to bind to any port\r\n");
    for (SOCKET s : taken) closesocket(s);
}

}  // namespace
