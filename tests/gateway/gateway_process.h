// The real zintra_gateway as a process on virtual boards: started with the
// rig's environment, found on the port it listens on, talked to as a serial
// monitor would.  Every wait is bounded.  Used by the tests and the
// benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/remote/socket_helpers.h"
#include "tests/vboard/vboard.h"

namespace gw {

constexpr uint16_t PORTS[] = {28541, 4984, 18924, 16924, 27183, 31091};
const std::string GREETING = "zintra_gateway";

struct GatewayOptions {
    int open_files_limit = 0;            // RLIMIT_NOFILE of the gateway; 0 leaves it
    bool as_nobody = false;              // runs the gateway as user 65534 (needs root)
    std::vector<std::string> arguments;  // its command line after the program's name
};

// One gateway process under the rig (started with the rig's environment).
class Gateway {
public:
    bool start(const GatewayOptions& options = GatewayOptions());
    // The port the process listens on; 0 when it does not within wait_ms.
    uint16_t wait_listening(int wait_ms = SOCKET_WAIT_MS);
    // Waits for the process to end by itself; its exit status, or -1 when it
    // did not end within wait_ms (it is then killed) or was killed.
    int wait_exit(int wait_ms = SOCKET_WAIT_MS);
    bool running();
    void stop();
    ~Gateway() { stop(); }
    std::string error_output();  // what it wrote on standard error
    std::string output();        // what it wrote on standard output
    // Waits until standard error holds `text` at least `times` times.
    bool wait_error_output(const std::string& text, size_t times = 1, int wait_ms = SOCKET_WAIT_MS);
    // Waits until the process sleeps in its wait with nothing left to serve
    // (a change the rig has just made has then been handled).
    bool wait_idle(int wait_ms = SOCKET_WAIT_MS);
    pid_t pid = -1;
    uint16_t port = 0;

private:
    std::string stderr_path_;
    std::string stdout_path_;
    int exit_status_ = -1;
};

// A client connection that has read the greeting; -1 on failure.
int connect_client(uint16_t port);

// What the board received as serial data: the payload bytes of its output
// reports, in order, and the reports themselves.
std::string board_serial_output(int board);

// Waits until the board's output reports hold `count` bytes of serial data.
bool wait_board_output(int board, size_t count, int wait_ms = SOCKET_WAIT_MS);

// The board's text as bytes for vboard::hid_input.
std::vector<uint8_t> bytes_of(const std::string& text);

}  // namespace gw
