// zintra_vboard: starts a rig of virtual boards, runs a program under it and
// takes control commands on stdin and a Unix socket (tests/vboard/README.md).
#include "tests/vboard/vboard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Shared stop flag, set by the quit command, by on_signal() and by main() once its foreground work
// has ended. serve_stream(), the accept loop and the --daemon loop test it between blocking calls,
// so setting it does not by itself wake a thread that waits in read() or accept().
std::atomic<bool> g_quit{false};
// Pid of the program started after "--", or -1 while none runs. Code that signals it copies the
// value once and tests the copy for > 0, because main() may reset it in between and kill(-1, ...)
// would signal every process the user may reach.
std::atomic<pid_t> g_child{-1};

void usage()
{
    std::fprintf(stderr,
                 "usage: zintra_vboard [--board DESC]... [--socket PATH] [--quiet] [--daemon] [-- PROGRAM ARGS...]\n"
                 "       zintra_vboard [--socket PATH] --tell COMMAND...   (one command to a running rig)\n"
                 "see the README's \"Try it without a board\" for boards and commands\n");
}

// zintra_vboard --tell: one command to the rig listening on the socket
// (waiting up to 10 s for it to appear, so that a rig just started in the
// background can be told at once); its answer on standard output without the
// final "ok", an "error: ..." on standard error with status 1.
int tell(const std::string& path, const std::string& command)
{
    if (path.empty()) {
        std::fprintf(stderr, "zintra_vboard: --tell needs the rig's --socket (or VBOARD_SOCKET)\n");
        return 2;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating NUL that strcpy() below adds, hence >= and not
    // >.
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "zintra_vboard: socket path too long: %s\n", path.c_str());
        return 2;
    }
    std::strcpy(addr.sun_path, path.c_str());
    int fd = -1;
    for (int attempt = 0; attempt < 200; ++attempt) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        int error = errno;
        close(fd);
        fd = -1;
        // ENOENT means the socket file is not there yet, ECONNREFUSED that it exists but nobody
        // listens on it. Both can pass while a rig starts, so they are retried every 50 ms; any
        // other error ends the loop at once with fd at -1.
        if (error != ENOENT && error != ECONNREFUSED) break;
        usleep(50000);
    }
    if (fd < 0) {
        std::fprintf(stderr, "zintra_vboard: no rig answers on %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    timeval limit{90, 0};  // a rig that hangs is not waited for for ever ("wait" takes up to 60 s)
    // When the limit runs out, read() fails and the loop below ends as if the rig had closed the
    // connection. The limit has to stay above the longest "wait", or a command that is still in
    // progress would be reported as unanswered.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string line = command + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "zintra_vboard: cannot send to %s: %s\n", path.c_str(), std::strerror(errno));
        close(fd);
        return 1;
    }
    // The answer ends with a line "ok" or "error: ...".
    auto last_line = [](const std::string& text) -> std::string {
        // Text without a final newline may be a line cut off between two reads, so it counts as no
        // line yet and the caller reads on.
        if (text.empty() || text.back() != '\n') return "";
        // The search starts before the final newline. For "board 3\nok\n" (11 characters) it
        // starts at 9 and finds the newline at 7, so start becomes 8 and the result is the 2
        // characters "ok". With a single line nothing is found and start becomes 0.
        size_t start = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
        start = start == std::string::npos ? 0 : start + 1;
        return text.substr(start, text.size() - 1 - start);
    };
    std::string answer, last;
    char chunk[4096];
    while (last != "ok" && last.rfind("error:", 0) != 0) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(chunk, static_cast<size_t>(n));
        last = last_line(answer);
    }
    close(fd);
    if (last == "ok") {
        // The 3 characters left off are the closing "ok\n".
        std::fwrite(answer.data(), 1, answer.size() - 3, stdout);
        return 0;
    }
    if (command == "quit" && answer.empty()) return 0;  // the rig went before it could answer
    if (last.rfind("error:", 0) == 0) {
        // Prints what came before the error line; the extra 1 is that line's newline.
        std::fwrite(answer.data(), 1, answer.size() - last.size() - 1, stdout);
        std::fprintf(stderr, "zintra_vboard: %s\n", last.c_str());
    } else {
        std::fprintf(stderr, "zintra_vboard: no answer from the rig\n");
    }
    return 1;
}

// Accepts a whole decimal number above 0, so "12x", "0" and "-3" are refused and *id stays as it
// was. The wait command also uses it for SECONDS.
bool parse_id(const std::string& text, int* id)
{
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    // The empty text needs its own test, because strtol() then leaves end on the terminating NUL,
    // just as after a complete number.
    if (text.empty() || *end != '\0' || value <= 0) return false;
    *id = static_cast<int>(value);
    return true;
}

// Spaces are dropped before the digits are paired, so "01 0a ff" and "010aff" both append the
// bytes 1, 10 and 255. An empty text succeeds with no bytes. After a failure *out may already hold
// the pairs in front of the bad one.
bool parse_hex(const std::string& text, std::vector<uint8_t>* out)
{
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits += c;
    }
    if (digits.size() % 2 != 0) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char* end = nullptr;
        std::string pair = digits.substr(i, 2);
        long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0') return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// One command line -> its answer, ending with "ok" or "error: ...".
std::string run_command(const std::string& line)
{
    // The first word becomes cmd and the remainder, without leading spaces, becomes rest. "add"
    // hands rest on whole, while the commands that take a board read their id and arguments from
    // args.
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd;
    std::string rest;
    std::getline(in, rest);
    size_t first = rest.find_first_not_of(' ');
    rest = first == std::string::npos ? "" : rest.substr(first);
    std::istringstream args(rest);
    int id = 0;
    // Takes the next word of args as a board id, stores it in id and checks that such a board
    // exists. With a tail it also hands over the rest of the line without leading spaces; with
    // nullptr args is left just behind the id, where "wait" and "eeprom" go on reading.
    auto need_id = [&](std::string* tail) {
        std::string word;
        args >> word;
        if (!parse_id(word, &id) || !vboard::board_state(id).valid) return false;
        if (tail) {
            std::getline(args, *tail);
            size_t at = tail->find_first_not_of(' ');
            *tail = at == std::string::npos ? "" : tail->substr(at);
        }
        return true;
    };
    // A blank line gets an empty answer without "ok", and serve_stream() then sends nothing.
    if (cmd.empty()) return "";
    if (cmd == "list") {
        std::string out;
        for (int board : vboard::board_ids()) out += vboard::board_line(board) + "\n";
        return out + "ok\n";
    }
    if (cmd == "add") {
        std::string error;
        int board = vboard::board_add(rest, &error);
        if (board < 0) return "error: " + error + "\n";
        return "board " + std::to_string(board) + "\nok\n";
    }
    if (cmd == "plug" || cmd == "unplug") {
        if (!need_id(nullptr)) return "error: no such board\n";
        bool done = cmd == "plug" ? vboard::board_plug(id) : vboard::board_unplug(id);
        return done ? "ok\n" : "error: failed\n";
    }
    if (cmd == "remove") {
        if (!need_id(nullptr)) return "error: no such board\n";
        return vboard::board_remove(id) ? "ok\n" : "error: failed\n";
    }
    if (cmd == "set") {
        std::string tail, error;
        if (!need_id(&tail)) return "error: no such board\n";
        return vboard::board_set(id, tail, &error) ? "ok\n" : "error: " + error + "\n";
    }
    if (cmd == "wait") {
        // "wait ID MODE [SECONDS]": until the board is in that mode (at most
        // 60 s, default 30), so that a script can wait for an upload to end.
        std::string mode_text, seconds_text;
        if (!need_id(nullptr)) return "error: no such board\n";
        args >> mode_text >> seconds_text;
        vboard::Mode mode;
        if (mode_text == "running")
            mode = vboard::Mode::running;
        else if (mode_text == "bootloader")
            mode = vboard::Mode::bootloader;
        else if (mode_text == "absent")
            mode = vboard::Mode::absent;
        else
            return "error: wait ID running|bootloader|absent [SECONDS]\n";
        int seconds = 30;
        // parse_id() already refuses 0 and negative numbers, so only the upper limit is tested
        // here. If SECONDS is left out, the default of 30 stays.
        if (!seconds_text.empty() && (!parse_id(seconds_text, &seconds) || seconds > 60))
            return "error: SECONDS is 1 to 60\n";
        // Blocks the calling thread for up to 60000 ms. Each socket client has a thread of its
        // own, so other connections are still served meanwhile.
        if (!vboard::wait_mode(id, mode, seconds * 1000))
            return "error: board " + std::to_string(id) + " not " + mode_text + " within " + std::to_string(seconds) +
                   " s\n";
        return vboard::board_line(id) + "\nok\n";
    }
    if (cmd == "flash") {
        if (!need_id(nullptr)) return "error: no such board\n";
        return vboard::flash_summary(id) + "ok\n";
    }
    if (cmd == "eeprom") {
        if (!need_id(nullptr)) return "error: no such board\n";
        int start = 0, length = -1;
        // A number that is missing leaves its default in place: "eeprom 3 16" asks for start 16
        // and length -1.
        args >> start >> length;
        return vboard::eeprom_dump(id, start, length) + "ok\n";
    }
    if (cmd == "log") {
        if (!need_id(nullptr)) return "error: no such board\n";
        std::string out;
        for (const std::string& e : vboard::board_state(id).events) out += e + "\n";
        return out + "ok\n";
    }
    if (cmd == "hidin") {
        std::string tail;
        std::vector<uint8_t> bytes;
        if (!need_id(&tail)) return "error: no such board\n";
        if (!parse_hex(tail, &bytes)) return "error: bad hex\n";
        return vboard::hid_input(id, bytes) ? "ok\n" : "error: not a running HID board\n";
    }
    if (cmd == "hidout") {
        if (!need_id(nullptr)) return "error: no such board\n";
        std::string out;
        // Two hex digits and the NUL that snprintf() writes.
        char pair[3];
        for (const std::vector<uint8_t>& report : vboard::board_state(id).hid_output) {
            for (uint8_t byte : report) {
                std::snprintf(pair, sizeof pair, "%02x", byte);
                out += pair;
            }
            out += "\n";
        }
        return out + "ok\n";
    }
    if (cmd == "serialin") {
        std::string tail;
        if (!need_id(&tail)) return "error: no such board\n";
        // The text goes out byte for byte, so "serialin 2 abc" sends 0x61 0x62 0x63. The newline
        // that ended the command is not part of it, as serve_stream() has cut it off.
        return vboard::serial_input(id, std::vector<uint8_t>(tail.begin(), tail.end())) ? "ok\n"
                                                                                        : "error: not a serial board\n";
    }
    if (cmd == "env") {
        std::string out;
        for (const std::string& e : vboard::child_environment()) {
            if (e.rfind("LD_PRELOAD=", 0) == 0 || e.rfind("UMOCKDEV_DIR=", 0) == 0) out += e + "\n";
        }
        return out + "ok\n";
    }
    if (cmd == "quit") {
        // The flag is set before the program is signalled, so that it already stands when main()
        // returns from waitpid() and begins to shut down.
        g_quit = true;
        pid_t child = g_child;
        if (child > 0) kill(child, SIGTERM);
        return "ok\n";
    }
    return "error: unknown command " + cmd + "\n";
}

// Runs commands from in_fd and writes their answers to out_fd, in order, until end of input, an
// error or g_quit. It serves both standard input and socket clients, and it closes neither
// descriptor; that is left to the caller.
void serve_stream(int in_fd, int out_fd)
{
    std::string buffer;
    char chunk[512];
    while (!g_quit) {
        ssize_t n = read(in_fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // One read may bring several commands or just part of one. Complete lines are run here and
        // an unfinished one stays in buffer for the next read; if the input ends first, it is not
        // run.
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            // Lets clients that end their lines with "\r\n" use the same commands.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string answer = run_command(line);
            if (!answer.empty() && write(out_fd, answer.data(), answer.size()) < 0) return;
        }
    }
}

// Returns a listening descriptor that the caller must close, or -1 on failure with nothing left
// open. Removing the socket file afterwards is also up to the caller.
int open_socket(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        close(fd);
        return -1;
    }
    std::strcpy(addr.sun_path, path.c_str());
    // bind() fails with EADDRINUSE if the path exists, even when it is just a leftover from a rig
    // that has ended.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, 4) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Does the same as the quit command, but keeps to atomics and kill(), which is allowed inside a
// signal handler.
void on_signal(int)
{
    g_quit = true;
    pid_t child = g_child;
    if (child > 0) kill(child, SIGTERM);
}

}  // namespace

// Either sends one command with tell(), or restarts itself under the preload libraries and then
// runs a rig. The rig lasts as long as its foreground work: the program after "--", the --daemon
// loop, or the commands on standard input. Its exit status is that of the program, or 0 without
// one.
int main(int argc, char** argv)
{
    // A command for a running rig needs no rig of its own.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // What follows "--" belongs to the program, so a --tell among its arguments must not be
        // taken as ours.
        if (a == "--") break;
        if (a != "--tell") continue;
        std::string path;
        if (const char* env = std::getenv("VBOARD_SOCKET")) path = env;
        for (int j = 1; j < i; ++j) {
            // Before --tell nothing but --socket PATH is allowed. The test against i keeps
            // "--socket --tell" from taking --tell as the path.
            if (std::string(argv[j]) == "--socket" && j + 1 < i) {
                path = argv[++j];
            } else {
                usage();
                return 2;
            }
        }
        std::string command;
        // Words are joined with single spaces, so the command may be given as one quoted argument
        // or as several.
        for (int j = i + 1; j < argc; ++j) command += (command.empty() ? "" : " ") + std::string(argv[j]);
        if (command.empty()) {
            usage();
            return 2;
        }
        return tell(path, command);
    }
    // umockdev resolves the testbed's own /sys paths through its preload
    // library, so the rig has to run under it, like the programs it serves.
    const char* preload = std::getenv("LD_PRELOAD");
    // After the restart LD_PRELOAD contains this name, so the block is skipped the second time;
    // without that match the process would restart itself for ever.
    if (!preload || !std::strstr(preload, "libumockdev-preload")) {
        std::string value = vboard::preload_library() + ":libumockdev-preload.so.0";
        if (preload && *preload) value += std::string(":") + preload;
        setenv("LD_PRELOAD", value.c_str(), 1);
        // A sanitizer build must tolerate the preloads in front of its runtime.
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string("verify_asan_link_order=0:") + (asan ? asan : "")).c_str(), 1);
        // Starts the same executable whatever argv[0] says, with the arguments unchanged and the
        // environment set above. It returns only if it fails.
        execv("/proc/self/exe", argv);
        std::fprintf(stderr, "zintra_vboard: cannot restart under the umockdev preload: %s\n", std::strerror(errno));
        return 1;
    }
    std::vector<std::string> board_args;
    std::string socket_path;
    bool quiet = false;
    bool daemon = false;  // no stdin: run until "quit" on the socket or a signal
    int program = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--board" && i + 1 < argc) {
            board_args.push_back(argv[++i]);
        } else if (a.rfind("--board=", 0) == 0) {
            board_args.push_back(a.substr(8));
        } else if (a == "--socket" && i + 1 < argc) {
            socket_path = argv[++i];
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--daemon") {
            daemon = true;
        } else if (a == "--") {
            // If "--" is the last argument this equals argc; the range test before the fork then
            // treats it as no program given.
            program = i + 1;
            break;
        } else {
            usage();
            return 2;
        }
    }
    if (socket_path.empty()) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // One per rig, so that rigs started side by side (parallel tests) keep apart.
        std::string id = std::to_string(getpid());
        socket_path = runtime && *runtime ? std::string(runtime) + "/zintra_vboard-" + id + ".sock"
                                          : "/tmp/zintra_vboard-" + std::to_string(getuid()) + "-" + id + ".sock";
    }
    std::string error;
    if (!vboard::rig_start(&error)) {
        std::fprintf(stderr, "zintra_vboard: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& config : board_args) {
        int id = vboard::board_add(config, &error);
        if (id < 0) {
            std::fprintf(stderr, "zintra_vboard: --board %s: %s\n", config.c_str(), error.c_str());
            // One board that cannot be added ends the whole run, so the rig already started has to
            // be taken down first.
            vboard::rig_stop();
            return 2;
        }
    }
    if (!quiet) {
        std::printf("vboard: root %s\n", vboard::rig_root().c_str());
        for (int id : vboard::board_ids()) std::printf("vboard: %s\n", vboard::board_line(id).c_str());
        std::printf("vboard: socket %s\n", socket_path.c_str());
        // Output to a pipe or file is fully buffered, so without the flush a script waiting for
        // the socket path would not see it while the rig runs.
        std::fflush(stdout);
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Writing to a client that has hung up then fails with an error, which ends that client's
    // serve_stream(), instead of killing the whole rig.
    std::signal(SIGPIPE, SIG_IGN);

    int listener = open_socket(socket_path);
    // Not fatal: the rig goes on without a socket, steered by standard input or by signals.
    if (listener < 0) std::fprintf(stderr, "zintra_vboard: cannot listen on %s\n", socket_path.c_str());
    std::thread server;
    if (listener >= 0) {
        server = std::thread([listener]() {
            while (!g_quit) {
                int client = accept(listener, nullptr, nullptr);
                if (client < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                // The thread owns client and closes it when the conversation ends. Being detached,
                // it is not waited for at shutdown.
                std::thread([client]() {
                    serve_stream(client, client);
                    close(client);
                }).detach();
            }
        });
    }

    int status = 0;
    if (program > 0 && program < argc) {
        std::vector<std::string> env = vboard::child_environment();
        env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        env.push_back("VBOARD_SOCKET=" + socket_path);  // so that the program can steer the rig
        std::vector<char*> envp, args;
        // envp points into the strings held by env, so env must not change or go out of scope
        // before the exec.
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        for (int i = program; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            execvpe(args[0], args.data(), envp.data());
            std::fprintf(stderr, "zintra_vboard: cannot run %s: %s\n", args[0], std::strerror(errno));
            // 127 is the status shells use for a command that cannot be run. _exit() leaves out
            // the exit handlers and stream buffers the child inherited from the rig.
            _exit(127);
        }
        g_child = pid;
        int wstatus = 0;
        // A signal that interrupts the wait does not end it; the rig stays up until the program
        // itself has gone.
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        // Once the program is reaped its pid may be given to another process, so quit and
        // on_signal() must no longer find it here.
        g_child = -1;
        // A program ended by a signal is reported as shells do it: SIGTERM, number 15, gives 143.
        status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    } else if (daemon) {
        while (!g_quit) usleep(50000);
    } else {
        serve_stream(STDIN_FILENO, STDOUT_FILENO);
    }
    g_quit = true;
    if (listener >= 0) {
        // shutdown() makes the accept() that the server thread is blocked in fail, which ends its
        // loop. On Linux close() alone would not wake it, and the join below would hang.
        shutdown(listener, SHUT_RDWR);
        close(listener);
        unlink(socket_path.c_str());
    }
    // Joined before rig_stop(), so that no new client is accepted while the rig is being taken
    // down.
    if (server.joinable()) server.join();
    vboard::rig_stop();
    return status;
}
