// Soak of the Loader: a board pulled out at a random block, again and
// again.  Each trial plugs in a virtual Zintra Lima that vanishes after a
// random number of blocks (0 to 255 of 256), switches automatic mode on,
// waits until the board has gone and the operation has ended, and removes
// the board.  Every status request must be answered within 5 s and the
// Loader must stay alive; a trial that fails is reported with the Loader's
// log around it (the Loader writes its log to a file, ZINTRA_LOG_FILE), its
// output and its exit status, and the next trial starts a fresh Loader.
//
//   tests/support/private-loopback build/native/tests/vboard/vboard-wrapper
//       build/native/bench/server/soak_unplug [TRIALS] [SEED]
// (scripts/soak-unplug runs it, also under the address sanitizer.)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "e2e_fixture.h"
#include "tests/vboard/vboard.h"

using namespace e2e;

namespace {

constexpr int REPLY_WAIT_MS = 5000;

std::string tail_lines(const std::string& text, int count)
{
    size_t at = text.size();
    for (int i = 0; i <= count && at != std::string::npos && at > 0; i++) at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
}

struct Soak {
    XServer x;
    Loader loader;
    Client client;
    std::string log_file;
    int started = 0;

    bool start(std::string* error)
    {
        client.close();
        loader.stop();
        log_file = "/tmp/zintra-soak-" + std::to_string(getpid()) + "-" + std::to_string(++started) + ".log";
        std::remove(log_file.c_str());
        setenv("ZINTRA_LOG_FILE", log_file.c_str(), 1);
        if (!loader.start(x.display, error)) return false;
        if (!client.open(loader.port)) {
            *error = "no connection";
            return false;
        }
        Image image;
        image.fill(0, 0x40000, 0x5A);
        write_file(loader.work_dir + "full.hex", hex_text(image));
        std::string reply = loader.use_file(client, "full.hex");
        if (reply != "Ok") {
            *error = "file: " + reply;
            return false;
        }
        return true;
    }

    // The status, or false when none came within REPLY_WAIT_MS.
    bool wait_status(const std::function<bool(const Status&)>& pred, int timeout_ms, std::string* why)
    {
        Status s;
        bool answered = true;
        bool ok = wait_until(
            [&] {
                if (!client.status(&s, REPLY_WAIT_MS)) {
                    answered = false;
                    return true;
                }
                return pred(s);
            },
            timeout_ms, 25);
        if (!answered)
            *why = "a status request got no reply within 5 s";
        else if (!ok)
            *why = "state stayed: online " + s.text("online") + ", state " + s.text("state");
        return answered && ok;
    }

    void report(int trial, int vanish_after, const std::string& why, int board)
    {
        std::printf("trial %d (vanish_after=%d) FAILED: %s\n", trial, vanish_after, why.c_str());
        std::printf("  the Loader is %s", loader.running() ? "running" : "not running");
        if (!loader.running()) {
            int status = loader.wait_exit(1000);
            if (status >= 0 && WIFEXITED(status)) std::printf(", exit status %d", WEXITSTATUS(status));
            if (status >= 0 && WIFSIGNALED(status)) std::printf(", ended by signal %d", WTERMSIG(status));
        }
        std::printf("\n  the Loader's output:\n%s\n", tail_lines(read_file(loader.log_path), 30).c_str());
        std::printf("  its log (%s), last lines:\n%s\n", log_file.c_str(), tail_lines(read_file(log_file), 40).c_str());
        if (board > 0) std::printf("  the board: %s\n", vboard::board_line(board).c_str());
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    const int trials = argc > 1 ? std::atoi(argv[1]) : 1000;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::random_device()();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> block(0, 255);
    Soak soak;
    std::string error;
    if (!soak.x.start(&error) || !vboard::rig_start(&error) || !soak.start(&error)) {
        std::fprintf(stderr, "soak: %s\n", error.c_str());
        return 1;
    }
    std::printf("soak: %d trials, seed %u\n", trials, seed);
    int failures = 0;
    for (int trial = 1; trial <= trials; trial++) {
        const int vanish_after = block(random);
        std::string why;
        int board = vboard::board_add("lima,vanish_after=" + std::to_string(vanish_after), &error);
        bool ok = board > 0;
        if (!ok) why = "board_add: " + error;
        if (ok) ok = soak.wait_status([](const Status& s) { return s.number("online") == 1; }, 10000, &why);
        if (ok) {
            std::string reply = soak.client.command("auto:on", REPLY_WAIT_MS);
            ok = reply == "Ok";
            if (!ok) why = "auto:on: \"" + reply + "\"";
        }
        if (ok && !vboard::wait_mode(board, vboard::Mode::absent, 20000)) {
            ok = false;
            why = "the board did not vanish";
        }
        if (ok) {
            ok = soak.wait_status([](const Status& s) { return s.number("state") == 0 && s.number("online") == 0; },
                                  20000, &why);
        }
        if (ok && !soak.loader.running()) {
            ok = false;
            why = "the Loader ended";
        }
        if (!ok) {
            failures++;
            soak.report(trial, vanish_after, why, board);
        }
        if (board > 0) vboard::board_remove(board);
        if (!ok && !soak.start(&error)) {
            std::fprintf(stderr, "soak: cannot start the Loader again: %s\n", error.c_str());
            return 1;
        }
        if (trial % 100 == 0) {
            std::printf("soak: %d trials, %d failed\n", trial, failures);
            std::fflush(stdout);
        }
    }
    std::printf("soak: %d of %d trials failed (seed %u)\n", failures, trials, seed);
    soak.client.close();
    soak.loader.stop();
    vboard::rig_stop();
    return failures == 0 ? 0 : 1;
}
