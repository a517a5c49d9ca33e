// State shared by the rig's source files.  Everything here is guarded by
// g_mu; umockdev's worker thread (node handlers), the rig thread (timers) and
// the test's threads (API) all take it.
#pragma once

#include "tests/vboard/models.h"
#include "tests/vboard/vboard.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>
#include <umockdev.h>

namespace vboard {

enum class Role { bootloader, running_hid, keyboard, generic_hid, serial, disk };

struct KernelTermios {
    uint32_t iflag, oflag, cflag, lflag;
    uint8_t line;
    uint8_t cc[19];
    uint32_t ispeed, ospeed;  // termios2 only
};

// One device node (/dev/hidrawK or /dev/ttyACMK) of one appearance of a board.
struct NodeCtx {
    int board_id = 0;
    int generation = 0;
    Role role = Role::bootloader;
    std::string devnode;  // "/dev/hidraw0"
    std::string name;     // "hidraw0"
    std::string pty;      // "/dev/pts/5"
    int minor = 0;
    bool gone = false;
    int master_fd = -1;
    int slave_fd = -1;         // a tty's master then never sees a hang-up; a HID node's markers are taken
    GSource* watch = nullptr;  // serial output reader
    UMockdevIoctlBase* handler = nullptr;
    std::deque<std::vector<uint8_t>> input;
    std::vector<uint8_t> descriptor;
    uint16_t vid = 0, pid = 0;
    std::string hid_name, hid_phys, hid_uniq;
    KernelTermios termios{};
    int modem_bits = 0;
};

struct Board {
    int id = 0;
    BoardConfig config;
    const ModelRow* model = nullptr;
    int port = 0;
    Mode mode = Mode::absent;
    Mode resume = Mode::bootloader;  // what a manual plug brings back
    int generation = 0;              // bumped on every plug/unplug; stale timers check it
    int version = 0;
    std::vector<std::string> paths;  // sysfs devices of the current appearance, in add order
    std::vector<NodeCtx*> nodes;
    std::string syspath, hidraw, tty;
    int disk_letter = -1;  // sdX of the USB disk, while present
    std::vector<uint8_t> flash;
    std::vector<int> block_writes;
    std::vector<uint8_t> eeprom;
    std::vector<std::string> events;
    std::vector<double> event_ms;  // when each event happened, on the steady clock
    std::vector<std::vector<uint8_t>> reports;
    std::vector<std::vector<uint8_t>> hid_output;
    std::vector<std::vector<uint8_t>> feature_reports;
    std::vector<uint8_t> serial_output;
    std::vector<int> bauds;
    int opens = 0;
    int enumerations = 0;
    int accepted_total = 0;
    int accepted_now = 0;           // in this appearance
    bool vanished = false;          // vanish_after fires once
    int vanishing_generation = -1;  // every write fails while this appearance lasts
    int baud_sets = 0;              // termios settings so far
    long long baud_134_since = -1;  // when 134 baud was set, while it stands
    long long busy_until = 0, stall_until = 0;
};

extern std::mutex g_mu;
extern std::condition_variable g_cv;
extern UMockdevTestbed* g_tb;
extern std::string g_root;

long long now_ms();
GMainContext* rig_context();
void add_event(Board& b, const std::string& text);
Board* find_board(int id);
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Runs fn on the rig thread after ms, with g_mu held.
void schedule(int ms, std::function<void()> fn);
// Same, without the lock (fn takes it itself; for long work such as simavr).
void schedule_unlocked(int ms, std::function<void()> fn);
// A timer that does nothing unless the board still has this generation.
void schedule_board(Board& b, int ms, std::function<void(Board&)> fn);

// usb_tree.cpp
void tree_start();
void tree_stop();
void plug(Board& b, Mode mode);
void unplug(Board& b, const std::string& why);

// nodes.cpp
void attach_handlers(NodeCtx* n);
void queue_input(NodeCtx* n, const std::vector<uint8_t>& report);

// behaviour.cpp: what a board does with what the host sends.
struct Outcome {
    long result = 0;
    int error = 0;
    int delay_ms = 0;
    std::function<void(Board&)> after;  // run on the rig thread once the call completed
};
Outcome bootloader_write(Board& b, const uint8_t* data, size_t length);
Outcome running_output(Board& b, NodeCtx& n, const uint8_t* data, size_t length);
Outcome feature_report(Board& b, NodeCtx& n, const uint8_t* data, size_t length);
void termios_set(Board& b, NodeCtx& n, const KernelTermios& t, bool two);

}  // namespace vboard
