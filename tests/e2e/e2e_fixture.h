// End-to-end rig for the real Loader: a private X display, the virtual
// boards, and `zintra` started under both with its own home, settings and
// temporary folder, driven over its remote-control port.
//
// Every wait is bounded; a Loader that hangs fails the test instead of
// hanging it.  The Loader's server runs on its GUI thread, so while one of
// its message boxes is up no command is answered: tests wait for the box
// (find_window), dismiss it, and only then talk to the Loader again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/whole_file.h"  // read_file

namespace e2e {

// Environment for helper programs (Xvfb, xdotool): ours without the rig's
// preload libraries, which must only reach the Loader.
std::vector<std::string> plain_environment();

// The display and the toolkit's settings for a Loader a test starts: X11 on
// that display, no accessibility bridge, and no OpenGL, which the Loader
// never draws with: GDK's probe for it loads Mesa's software renderer with
// LLVM, about half of what the Loader's start costs.  A Loader started by
// zintra_post_compile must greet within its fixed two seconds however
// loaded the machine is, so the test keeps that start to the Loader's own.
void set_toolkit_environment(std::vector<std::string>* env, const std::string& display);

// Starts a program with the given environment in its own process group;
// -1 on failure.  Output goes to `log_path` when given, else /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log_path = "");
// Runs a program to its end (bounded by timeout_ms, then killed) and
// returns its standard output; `status` gets its exit status, -1 if killed.
std::string run_capture(const std::vector<std::string>& argv, int timeout_ms, int* status = nullptr);
// The same with the given environment (KEY=VALUE strings).
std::string run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeout_ms,
                        int* status = nullptr);
// SIGTERM, then SIGKILL after grace_ms; reaps the process.
void terminate(pid_t pid, int grace_ms = 3000);

// A private Xvfb server, so that focus and window searches see only our
// Loader even when other test programs share the machine's display.
class XServer {
public:
    bool start(std::string* error);
    void stop();
    ~XServer() { stop(); }
    std::string display;  // ":N"
private:
    pid_t pid_ = -1;
};

// Waits until pred() holds, polling every step_ms; false on timeout.
bool wait_until(const std::function<bool()>& pred, int timeout_ms, int step_ms = 20);

// The ten-line status block, keyed by the word before the colon.
struct Status {
    std::map<std::string, std::string> fields;
    int number(const std::string& key) const;  // -1 when missing
    std::string text(const std::string& key) const;
};

// One remote-control connection.
class Client {
public:
    bool open(uint16_t port, std::string* greeting = nullptr);
    void close();
    ~Client() { close(); }
    // Sends one line (a line feed is added) and returns the reply line
    // without its CR LF; empty when none came within wait_ms.
    std::string command(const std::string& line, int wait_ms = 5000);
    // Acknowledges every segment at once instead of delaying the ACK.
    void quick_ack();
    // Sends "status" and parses the block; false when it did not arrive whole.
    bool status(Status* out, int wait_ms = 5000);
    // Polls the status until pred holds; `last` gets the last block read.
    bool wait_status(const std::function<bool(const Status&)>& pred, int timeout_ms, Status* last = nullptr);
    int fd = -1;
    bool quick = false;
};

// One message box of the Loader, as its toolkit was asked to show it.
struct DialogRecord {
    std::string text;
};

class Loader {
public:
    // Starts zintra on `display` under the running rig.  `settings` are
    // extra lines for its settings file ("dir=..." etc.).
    // With under_rig false it sees the machine's own devices instead.
    bool start(const std::string& display, std::string* error, const std::string& settings = "", bool under_rig = true);
    // Ends the Loader as a logout would (SIGTERM) and starts it again with
    // the same home, settings and folders.
    bool restart(std::string* error);
    // Starts one more zintra with this Loader's environment, changed by
    // `changes` (KEY=VALUE, or KEY alone to remove it); returns its pid.
    pid_t start_another(const std::vector<std::string>& changes, const std::string& log_path);
    void stop();
    ~Loader() { stop(); }
    bool running();
    // Waits for the Loader to end by itself and returns its wait status
    // (as waitpid gives it); -1 when it still runs after timeout_ms.
    int wait_exit(int timeout_ms);

    // "dir:" and "file:" for a file in work_dir; returns the "file:" reply.
    std::string use_file(Client& client, const std::string& name);

    // Message boxes shown so far (in order).
    std::vector<DialogRecord> dialogs() const;

    pid_t pid = -1;
    uint16_t port = 0;
    std::chrono::steady_clock::time_point spawned_at;  // just before the Loader was started
    std::string root;                                  // private folder; removed by stop()
    std::string work_dir;                              // ends with '/'
    std::string display;
    std::string log_path;  // the Loader's standard output and error
private:
    uint16_t find_listening_port(int wait_ms);
    bool launch(std::string* error);
    std::vector<std::string> env_;
};

// CPU time a process and all its threads, ended ones included, have used, in
// nanoseconds (utime + stime of /proc/PID/stat: clock ticks, usually 10 ms);
// -1 when it cannot be read.
long long process_cpu_ns(pid_t pid);
// The same summed over the threads alive now (the scheduler's exact
// accounting, /proc/PID/task/*/schedstat): finer, but blind to threads that
// have ended.
long long live_threads_cpu_ns(pid_t pid);

// Visible top-level windows whose title is exactly `title`.
std::vector<unsigned long> find_windows(const std::string& display, const std::string& title);
// Waits for such a window; 0 on timeout.
unsigned long wait_window(const std::string& display, const std::string& title, int timeout_ms);
// Gives the window the focus and types one key (X keysym name, e.g. "Return").
bool press_key(const std::string& display, unsigned long window, const std::string& key);
// Waits until no window has the title any more.
bool wait_window_gone(const std::string& display, const std::string& title, int timeout_ms);

// A firmware image as a HEX file describes it: bytes with presence.
struct Image {
    std::vector<uint8_t> data = std::vector<uint8_t>(0x40000, 0xFF);
    std::vector<bool> present = std::vector<bool>(0x40000, false);
    void put(uint32_t address, const std::vector<uint8_t>& bytes);
    void fill(uint32_t address, uint32_t length, uint8_t seed);  // a pattern that shows shifts
    bool block_has_data(uint32_t first, uint32_t length) const;
};
// Intel HEX text of the image: 16-byte data records, extended linear
// address records where the upper half changes, end record.
std::string hex_text(const Image& image);
// The image read back from a HEX file made by a toolchain (data records,
// types 02 and 04); false on anything unexpected.
bool read_hex(const std::string& path, Image* out);

// Compares a board's flash with the image block by block: blocks with data
// hold the image (0xFF where the file has none) and were written once;
// blocks without data were never written and are blank.  Returns "" when
// all agree, else a description of the first differences.  With
// expected_writes < 0 only the blocks with data are looked at (written at
// least once, holding the image), for boards whose other blocks were used
// by the Loader for something else (EEPROM writer, bootloader updater).
std::string compare_flash(const Image& image, const std::vector<uint8_t>& flash, const std::vector<int>& block_writes,
                          int block_size, int expected_writes = 1);

struct ModelRow {
    const char* name;
    int code_size;
    int block_size;
    bool avr;
};
// The nine bootloader models as the boards present them.
const std::vector<ModelRow>& model_rows();

// A sparse image for a model: a partial first block (for AVR models a loop
// that keeps the simulated program away from the bootloader), a full block
// in the middle, a block with two bytes far apart, and a few bytes in the
// last block the image can hold; everything else empty.
Image sparse_image(const ModelRow& model, uint8_t seed);

using ::read_file;
bool write_file(const std::string& path, const std::string& bytes);
bool copy_file(const std::string& from, const std::string& to);

}  // namespace e2e
