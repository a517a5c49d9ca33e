/*
 * Runs a scripted TCP server on loopback: listen() opens the socket, serve() starts a thread that
 * accepts one client at a time and hands it to the script, and stop() ends both. Received bytes go
 * through the record callback into received_ under lock_, while the reply settings in state have
 * their own state_lock. listen() must succeed before serve(), because the thread polls the
 * descriptor it stored.
 */
#include "fake_loader.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/remote/socket_helpers.h"

namespace road {

bool FakeConnection::send(const std::string& bytes)
{
    return send_all(fd_, bytes);
}

std::string FakeConnection::line(int wait_ms)
{
    // A fixed deadline bounds the whole call: bytes trickling in without a line feed, or an
    // interrupted poll, do not restart the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        size_t feed = pending_.find('\n');
        if (feed != std::string::npos) {
            std::string out = pending_.substr(0, feed + 1);
            // Bytes after the line feed stay for the next call, so "a\nb\n" arriving in one read
            // gives "a\n" now and "b\n" later without touching the socket.
            pending_.erase(0, feed + 1);
            return out;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return "";
        char buffer[4096];
        ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) return "";
        std::string got(buffer, static_cast<size_t>(n));
        // Recorded before a line is complete, so received() also shows a fragment that line()
        // never returned.
        record_(got);
        pending_ += got;
    }
}

bool FakeLoader::listen(uint16_t port)
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    return true;
}

void FakeLoader::serve(Script script)
{
    if (silent_) return;
    thread_ = std::thread([this, script] {
        while (!stopping_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The short timeout lets the loop notice stopping_ even when no client connects.
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            connections_++;
            connection_fd_ = fd;
            FakeConnection connection(fd, [this](const std::string& bytes) {
                std::lock_guard<std::mutex> hold(lock_);
                received_ += bytes;
            });
            script(connection);
            connection_fd_ = -1;
            ::close(fd);
        }
    });
}

std::string status_block(const FakeState& s)
{
    return "dir:/somewhere/\nfile:sketch.hex\nreadable:" + std::to_string(s.readable) +
           "\nauto:" + std::to_string(s.auto_mode) + "\nonline:" + std::to_string(s.online) +
           "\nonline_count:" + std::to_string(s.online_count) + "\noffline_count:" + std::to_string(s.offline_count) +
           "\nstate:" + std::to_string(s.state) + "\ncode_size:32256\nEOT\n";
}

void FakeLoader::serve_like_loader()
{
    serve([this](FakeConnection& c) {
        std::string greeting;
        {
            std::lock_guard<std::mutex> hold(state_lock);
            greeting = state.greeting;
        }
        c.send(greeting);
        for (;;) {
            std::string line = c.line(30000);
            // A blank line still carries its line feed, so only a timeout, a closed connection or
            // a read failure gives the empty string here.
            if (line.empty() || stopping_) return;
            int delay_ms = 0;
            {
                std::lock_guard<std::mutex> hold(state_lock);
                if (line.compare(0, 6, "status") == 0) delay_ms = state.status_delay_ms;
            }
            // Sleeps without state_lock, so the test can change the state meanwhile; the block is
            // built from what the state holds after the wait.
            if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            if (stopping_) return;
            std::lock_guard<std::mutex> hold(state_lock);
            if (line.compare(0, 6, "status") == 0) {
                // Runs with state_lock held, so the callback must work through its argument and
                // not lock state_lock again.
                if (state.before_status) state.before_status(state);
                c.send(status_block(state));
            } else if (line.compare(0, 5, "file:") == 0) {
                c.send(state.file_reply + "\r\n");
            } else if (line.compare(0, 8, "auto:off") == 0) {
                state.auto_mode = 0;
                c.send("Ok\r\n");
            } else if (line.compare(0, 7, "auto:on") == 0) {
                state.auto_mode = 1;
                c.send("Ok\r\n");
            } else {
                c.send("Ok\r\n");
            }
        }
    });
}

void FakeLoader::stop()
{
    // Set before the shutdown, so that the script woken by it returns and the accept loop ends
    // too.
    stopping_ = true;
    // A script waiting for the client's next line gives up at once.
    int fd = connection_fd_;
    // Only shuts the connection down, which wakes a blocked poll; closing the descriptor is left
    // to the serving thread.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    // Joined before the listening socket is closed, since the thread still polls it. A repeated
    // call, such as the destructor's, finds nothing left to do.
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

std::string FakeLoader::received()
{
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
}

}  // namespace road
