// A stand-in for the Loader's remote-control server: it listens on one of
// the Loader's ports and answers as a script says, so that the utilities
// can be shown greetings, status blocks and failures the real Loader never
// produces.  Connections are served one at a time on a thread of its own;
// everything received is recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace road {

class FakeConnection {
public:
    explicit FakeConnection(int fd, std::function<void(const std::string&)> record) : fd_(fd), record_(record) {}
    bool send(const std::string& bytes);
    // One line with its line feed; "" when none came within wait_ms or the
    // client closed.
    std::string line(int wait_ms = 10000);
    int fd() const { return fd_; }

private:
    int fd_;
    std::function<void(const std::string&)> record_;
    std::string pending_;
};

// How a Loader-like script answers.
struct FakeState {
    std::string greeting = "Zintra Loader 1.21\r\n";
    int readable = 1, auto_mode = 0, online = 0, state = 0;
    unsigned online_count = 0, offline_count = 0;
    std::string file_reply = "Ok";
    // How long each status block waits before it is sent.
    int status_delay_ms = 0;
    // Called before each status block is sent (the script may change the state).
    std::function<void(FakeState&)> before_status;
};

class FakeLoader {
public:
    using Script = std::function<void(FakeConnection&)>;
    ~FakeLoader() { stop(); }
    // Listens on 127.0.0.1:port; false when it cannot.
    bool listen(uint16_t port);
    // Connections are then left in the backlog, never accepted nor answered.
    void stay_silent() { silent_ = true; }
    void serve(Script script);
    // Answers like the Loader: greeting, Ok to every command, the status
    // block from the state.  The state is shared with the test.
    void serve_like_loader();
    void stop();

    std::string received();
    int connections() const { return connections_; }
    FakeState state;
    std::mutex state_lock;  // held while the script reads or changes `state`

private:
    int listen_fd_ = -1;
    std::atomic<int> connection_fd_{-1};  // the one being served
    bool silent_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex lock_;
    std::string received_;
};

// The ten-line status block of a state.
std::string status_block(const FakeState& state);

}  // namespace road
