// Rig lifecycle, the rig thread's timers and the control API.
#include "tests/vboard/rig_internal.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

// Keeps the table of emulated boards, runs their timers on one GLib main loop thread, and gives
// tests the calls to add, plug, change, feed and inspect boards. rig_start() has to succeed before
// a board can be added; rig_stop() unplugs the boards, ends the thread and resets the state so
// that the rig can start again. Calls that change a board's presence take g_mu, hand the work to
// plug() or unplug() and notify g_cv, on which wait_for() sleeps. The text reports at the end work
// on a copy from board_state(), not on the live board. g_mu is not recursive, so code that holds
// it must not enter a call that locks it again.
extern char** environ;

namespace vboard {

std::mutex g_mu;
std::condition_variable g_cv;
UMockdevTestbed* g_tb = nullptr;
std::string g_root;

namespace {

// Owns the boards. A Board* from find_board() is good only until its entry is erased, so it must
// not be kept once g_mu is released.
std::map<int, std::unique_ptr<Board>> g_boards;

GMainContext* g_ctx = nullptr;
GMainLoop* g_loop = nullptr;
std::thread g_thread;
int g_next_id = 1;
int g_next_port = 1;

struct Task {
    std::function<void()> fn;
    // When true, run_task() holds g_mu around fn, so fn must not call board_state() or other
    // locking calls, which would deadlock.
    bool locked;
};

gboolean run_task(gpointer data)
{
    Task* task = static_cast<Task*>(data);
    if (task->locked) {
        std::lock_guard<std::mutex> lock(g_mu);
        task->fn();
    } else {
        task->fn();
    }
    // Notified after the lock is released, so a thread woken in wait_for() can take g_mu at once.
    // Returning G_SOURCE_REMOVE makes the timer one-shot, and GLib then deletes the Task through
    // its destroy callback.
    g_cv.notify_all();
    return G_SOURCE_REMOVE;
}

void add_task(int ms, std::function<void()> fn, bool locked)
{
    // Without a running rig the task is dropped silently and fn never runs.
    if (!g_ctx) return;
    GSource* source = g_timeout_source_new(ms < 0 ? 0 : static_cast<guint>(ms));
    g_source_set_callback(source, run_task, new Task{std::move(fn), locked},
                          [](gpointer data) { delete static_cast<Task*>(data); });
    g_source_attach(source, g_ctx);
    // The context holds its own reference after the attach, so giving up ours leaves the timer
    // alive until it has fired or the context goes away.
    g_source_unref(source);
}

// Bytes 0x0A 0xFF become "0A FF": the space goes before every byte but the first, so none trails.
std::string hex_line(const uint8_t* data, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) out += strf("%s%02X", i ? " " : "", data[i]);
    return out;
}

}  // namespace

// Results longer than 1023 characters are cut to fit the buffer, so long text has to be built by
// appending pieces.
std::string strf(const char* fmt, ...)
{
    char buffer[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    return buffer;
}

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

GMainContext* rig_context()
{
    return g_ctx;
}

void add_event(Board& b, const std::string& text)
{
    using namespace std::chrono;
    b.events.push_back(text);
    b.event_ms.push_back(duration<double, std::milli>(steady_clock::now().time_since_epoch()).count());
}

// Takes no lock; the caller holds g_mu for the lookup and for as long as it uses the pointer.
Board* find_board(int id)
{
    auto it = g_boards.find(id);
    return it == g_boards.end() ? nullptr : it->second.get();
}

void schedule(int ms, std::function<void()> fn)
{
    add_task(ms, std::move(fn), true);
}
void schedule_unlocked(int ms, std::function<void()> fn)
{
    add_task(ms, std::move(fn), false);
}

void schedule_board(Board& b, int ms, std::function<void(Board&)> fn)
{
    // The id and generation are captured instead of the reference, because the board may be
    // removed before the timer fires. A timer set at generation 3 does nothing once an unplug has
    // raised it to 4.
    int id = b.id, generation = b.generation;
    schedule(ms, [id, generation, fn]() {
        Board* board = find_board(id);
        if (board && board->generation == generation) fn(*board);
    });
}

const char* mode_name(Mode mode)
{
    switch (mode) {
    case Mode::bootloader: return "bootloader";
    case Mode::running: return "running";
    default: return "absent";
    }
}

bool rig_start(std::string* error)
{
    std::lock_guard<std::mutex> lock(g_mu);
    // A second start succeeds and leaves the running rig as it is.
    if (g_tb) return true;
    g_tb = umockdev_testbed_new();
    if (!g_tb) {
        if (error) *error = "cannot create the umockdev testbed";
        return false;
    }
    // umockdev builds the testbed through its own preload library; without
    // it the sysfs tree cannot be made (see README, "What a process needs").
    if (!umockdev_in_mock_environment()) {
        g_object_unref(g_tb);
        g_tb = nullptr;
        if (error) *error = "not running under libumockdev-preload.so.0 (start the program with vboard-wrapper)";
        return false;
    }
    gchar* root = umockdev_testbed_get_root_dir(g_tb);
    g_root = root;
    g_free(root);
    g_ctx = g_main_context_new();
    g_loop = g_main_loop_new(g_ctx, FALSE);
    g_thread = std::thread([]() {
        // Makes g_ctx the default for GLib code on this thread, so sources that callbacks attach
        // to the thread's default context are served by this loop.
        g_main_context_push_thread_default(g_ctx);
        g_main_loop_run(g_loop);
        g_main_context_pop_thread_default(g_ctx);
    });
    tree_start();
    return true;
}

bool rig_running()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_tb != nullptr;
}

void rig_stop()
{
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (!g_tb) return;
        for (auto& entry : g_boards) {
            // Raised before unplug() so that timers already queued for this appearance find a
            // different generation.
            entry.second->generation++;
            if (!entry.second->paths.empty()) unplug(*entry.second, "rig stop");
        }
        g_boards.clear();
        tree_stop();
    }
    // The lock must be free here: a timer on the rig thread may be waiting for g_mu, and joining
    // while holding it would never return. The loop and context are released only after the join,
    // since the thread uses both.
    g_main_loop_quit(g_loop);
    if (g_thread.joinable()) g_thread.join();
    std::lock_guard<std::mutex> lock(g_mu);
    g_main_loop_unref(g_loop);
    g_main_context_unref(g_ctx);
    g_loop = nullptr;
    g_ctx = nullptr;
    g_object_unref(g_tb);
    g_tb = nullptr;
    g_root.clear();
    // Numbering restarts, so an id kept from before the stop may name a different board after the
    // next start.
    g_next_id = 1;
    g_next_port = 1;
}

std::string rig_root()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_root;
}

// Installed, the shim lies in lib/zintra/ beside the bin/ of zintra_vboard;
// in the build tree, where the build put it.
std::string preload_library()
{
    char self[4096];
    // readlink() adds no terminating zero, so the string is built from the returned length. A
    // program at /opt/bin/x looks for /opt/bin/../lib/zintra/libvboard_preload.so and falls back
    // to the built-in path if that is not readable.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string path(self, static_cast<size_t>(n));
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            std::string installed = path.substr(0, slash) + "/../lib/zintra/libvboard_preload.so";
            if (access(installed.c_str(), R_OK) == 0) return installed;
        }
    }
    return VBOARD_PRELOAD_PATH;
}

// Copies this process's environment but replaces LD_PRELOAD and UMOCKDEV_DIR. The shim comes
// first, then umockdev's library, then whatever else was preloaded. It locks g_mu through
// rig_root(), so the caller must not hold it.
std::vector<std::string> child_environment()
{
    std::string root = rig_root();
    std::vector<std::string> env;
    std::string preload = preload_library() + ":libumockdev-preload.so.0";
    for (char** e = environ; *e; ++e) {
        std::string item = *e;
        if (item.rfind("UMOCKDEV_DIR=", 0) == 0) continue;
        if (item.rfind("LD_PRELOAD=", 0) == 0) {
            std::string rest = item.substr(11), kept;
            size_t start = 0;
            while (start <= rest.size()) {
                // Both colons and spaces separate entries. "/a.so libumockdev-preload.so.0:/b.so"
                // leaves ":/a.so:/b.so"; the rig's two libraries are dropped here because they
                // already lead the new list.
                size_t end = rest.find_first_of(": ", start);
                if (end == std::string::npos) end = rest.size();
                std::string lib = rest.substr(start, end - start);
                if (!lib.empty() && lib.find("libumockdev-preload") == std::string::npos &&
                    lib.find("vboard_preload") == std::string::npos)
                    kept += ":" + lib;
                start = end + 1;
            }
            preload += kept;
            continue;
        }
        env.push_back(item);
    }
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("UMOCKDEV_DIR=" + root);
    return env;
}

int board_add_config(const BoardConfig& config, std::string* error)
{
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_tb) {
        if (error) *error = "the rig is not running";
        return -1;
    }
    auto board = std::make_unique<Board>();
    // The id and port are used up even if the usage turns out to be unknown, so numbers can have
    // gaps.
    board->id = g_next_id++;
    board->port = g_next_port++;
    board->config = config;
    board->version = config.version;
    if (config.kind == Kind::zintra) {
        board->model = model_by_usage(config.usage);
        if (!board->model) {
            if (error) *error = "unknown usage";
            return -1;
        }
        // Flash and EEPROM start as 0xFF, the erased state, and block_writes gets one counter for
        // each flash block.
        board->flash.assign(board->model->code_size, 0xFF);
        board->block_writes.assign(board->model->code_size / board->model->block_size, 0);
        board->eeprom.assign(board->model->eeprom_size, 0xFF);
    }
    Board& b = *board;
    g_boards[b.id] = std::move(board);
    // Only a zintra board honours the configured start mode; other kinds come up running.
    Mode start = config.kind == Kind::zintra ? config.start : Mode::running;
    plug(b, start);
    g_cv.notify_all();
    return b.id;
}

int board_add(const std::string& text, std::string* error)
{
    BoardConfig config;
    if (!parse_board(text, &config, error)) return -1;
    return board_add_config(config, error);
}

bool board_unplug(int id)
{
    std::lock_guard<std::mutex> lock(g_mu);
    Board* b = find_board(id);
    if (!b) return false;
    // Saved before unplug() and only while the board is present, so unplugging twice still lets
    // board_plug() return to the last real mode.
    if (b->mode != Mode::absent) b->resume = b->mode;
    b->generation++;
    if (!b->paths.empty() || b->mode != Mode::absent) unplug(*b, "cable");
    g_cv.notify_all();
    return true;
}

bool board_remove(int id)
{
    std::lock_guard<std::mutex> lock(g_mu);
    Board* b = find_board(id);
    if (!b) return false;
    b->generation++;
    // The unplug has to come before the erase, which destroys the Board it works on.
    if (!b->paths.empty() || b->mode != Mode::absent) unplug(*b, "removed");
    g_boards.erase(id);
    g_cv.notify_all();
    return true;
}

bool board_plug(int id)
{
    std::lock_guard<std::mutex> lock(g_mu);
    Board* b = find_board(id);
    if (!b) return false;
    // A board that is already present counts as success and is not enumerated again.
    if (b->mode != Mode::absent) return true;
    b->generation++;
    plug(*b, b->resume);
    g_cv.notify_all();
    return true;
}

bool board_set(int id, const std::string& settings, std::string* error)
{
    std::lock_guard<std::mutex> lock(g_mu);
    Board* b = find_board(id);
    if (!b) {
        if (error) *error = "no such board";
        return false;
    }
    // Settings are applied to a copy, so a failure in apply_settings() leaves the board's
    // configuration unchanged.
    BoardConfig config = b->config;
    if (!apply_settings(settings, &config, error)) return false;
    // Fault windows given at run time start now.
    if (config.busy_ms != b->config.busy_ms) b->busy_until = now_ms() + config.busy_ms;
    // Only a changed value opens a new window: going from 0 to 500 at time 10000 stalls until
    // 10500, while sending 500 again does not extend it.
    if (config.stall_ms != b->config.stall_ms) b->stall_until = now_ms() + config.stall_ms;
    if (config.version != b->config.version) b->version = config.version;
    b->config = config;
    add_event(*b, "fault settings " + settings);
    return true;
}

std::vector<int> board_ids()
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<int> ids;
    for (auto& entry : g_boards) ids.push_back(entry.first);
    return ids;
}

BoardState board_state(int id)
{
    std::lock_guard<std::mutex> lock(g_mu);
    BoardState s;
    Board* b = find_board(id);
    // For an unknown id the state comes back with its defaults, so callers check valid before
    // using the rest.
    if (!b) return s;
    s.id = b->id;
    s.valid = true;
    s.kind = b->config.kind;
    s.model_name = b->config.model_name;
    s.mode = b->mode;
    if (b->model) {
        s.usage = b->model->usage;
        s.code_size = b->model->code_size;
        s.block_size = b->model->block_size;
    }
    s.version = b->version;
    s.hidraw = b->hidraw;
    s.tty = b->tty;
    s.syspath = b->syspath;
    s.enumerations = b->enumerations;
    s.flash = b->flash;
    s.block_writes = b->block_writes;
    s.eeprom = b->eeprom;
    s.events = b->events;
    s.event_ms = b->event_ms;
    s.reports = b->reports;
    s.hid_output = b->hid_output;
    s.feature_reports = b->feature_reports;
    s.serial_output = b->serial_output;
    s.termios_bauds = b->bauds;
    s.opens = b->opens;
    s.accepted_reports = b->accepted_total;
    return s;
}

// Tests pred at least once, even with a timeout of zero, and calls it without g_mu held, so pred
// may use the API itself.
bool wait_for(int id, const std::function<bool(const BoardState&)>& pred, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        if (pred(board_state(id))) return true;
        long long left = deadline - now_ms();
        if (left <= 0) return false;
        std::unique_lock<std::mutex> lock(g_mu);
        // The sleep is capped at 10 ms because a change can be notified between the state copy and
        // this wait, and that wake-up would be missed.
        g_cv.wait_for(lock, std::chrono::milliseconds(left < 10 ? left : 10));
    }
}

bool wait_mode(int id, Mode mode, int timeout_ms)
{
    return wait_for(
        id, [mode](const BoardState& s) { return s.valid && s.mode == mode; }, timeout_ms);
}

bool hid_input(int id, const std::vector<uint8_t>& payload)
{
    std::lock_guard<std::mutex> lock(g_mu);
    Board* b = find_board(id);
    if (!b || b->mode != Mode::running) return false;
    for (NodeCtx* n : b->nodes) {
        if (n->role != Role::running_hid) continue;
        size_t offset = 0;
        // An empty payload still sends one all-zero report. Longer payloads are split and the last
        // part is padded with zeros: RUNNING_INPUT_BYTES + 1 bytes make two reports, the second
        // carrying one byte.
        do {
            std::vector<uint8_t> report(RUNNING_INPUT_BYTES, 0);
            for (size_t i = 0; i < report.size() && offset < payload.size(); ++i) report[i] = payload[offset++];
            queue_input(n, report);
        } while (offset < payload.size());
        return true;
    }
    return false;
}

bool serial_input(int id, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(g_mu);
    Board* b = find_board(id);
    if (!b) return false;
    for (NodeCtx* n : b->nodes) {
        if (n->role != Role::serial || n->master_fd < 0) continue;
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t k = write(n->master_fd, bytes.data() + done, bytes.size() - done);
            // A false result does not mean that nothing was sent, since earlier passes may already
            // have written part of the bytes.
            if (k <= 0) return false;
            done += static_cast<size_t>(k);
        }
        return true;
    }
    return false;
}

std::string flash_summary(int id)
{
    BoardState s = board_state(id);
    if (!s.valid || s.block_size <= 0) return "";
    std::string out;
    int written = 0;
    for (size_t i = 0; i < s.block_writes.size(); ++i) {
        if (s.block_writes[i] == 0) continue;
        ++written;
        // With 128-byte blocks, index 2 gives address 256, printed as 0x00100. Blocks never
        // written are left out.
        size_t addr = i * static_cast<size_t>(s.block_size);
        out += strf("block %zu addr 0x%05zX writes %d crc32 0x%08X\n", i, addr, s.block_writes[i],
                    crc32(s.flash.data() + addr, static_cast<size_t>(s.block_size)));
    }
    out += strf("%d of %zu blocks written, %d reports accepted\n", written, s.block_writes.size(), s.accepted_reports);
    return out;
}

std::string eeprom_dump(int id, int start, int length)
{
    BoardState s = board_state(id);
    if (!s.valid) return "";
    std::string out;
    int size = static_cast<int>(s.eeprom.size());
    if (start < 0) start = 0;
    // A negative length means up to the end of the EEPROM. Start 16 with length 20 ends at 36 and
    // prints a full row at 0010 and a row of four bytes at 0020, if the EEPROM is that large.
    int end = length < 0 ? size : start + length;
    if (end > size) end = size;
    for (int at = start; at < end; at += 16) {
        int n = end - at < 16 ? end - at : 16;
        out += strf("%04X: ", at) + hex_line(s.eeprom.data() + at, static_cast<size_t>(n)) + "\n";
    }
    return out;
}

std::string board_line(int id)
{
    BoardState s = board_state(id);
    if (!s.valid) return "";
    std::string model = s.kind == Kind::zintra      ? s.model_name
                        : s.kind == Kind::keyboard  ? "keyboard"
                        : s.kind == Kind::other_hid ? "hid"
                                                    : "tty";
    // The version is stored as major times 100 plus minor, so 105 prints as 1.05. A dash stands
    // for a missing node, which keeps the number of fields the same.
    return strf("%d %s %s version=%d.%02d hidraw=%s tty=%s", s.id, mode_name(s.mode), model.c_str(), s.version / 100,
                s.version % 100, s.hidraw.empty() ? "-" : s.hidraw.c_str(), s.tty.empty() ? "-" : s.tty.c_str());
}

}  // namespace vboard
