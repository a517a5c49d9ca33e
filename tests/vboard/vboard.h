// Virtual Zintra boards on a umockdev testbed: control API for tests.
// See tests/vboard/README.md for the board board_args and what the boards do.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vboard {

enum class Mode { absent, bootloader, running };
const char* mode_name(Mode mode);

enum class Kind { zintra, keyboard, other_hid, other_tty };
enum class RunAs { serial, hid, none };
enum class AfterReboot { running, bootloader, gone, ignore };

// Everything a board config can say; see the README's key table.
struct BoardConfig {
    Kind kind = Kind::zintra;
    std::string model_name;  // "bravo", ... (zintra boards)
    int usage = 0;           // bootloader usage 0x19..0x21
    Mode start = Mode::bootloader;
    int version = 102;  // x100
    RunAs run = RunAs::serial;
    int run_pid = -1;  // -1: 0x0483 for serial, 0x0482 for hid
    AfterReboot after_reboot = AfterReboot::running;
    int back_ms = 100;
    int enter_ms = 100;
    int leave_ms = 20;     // running board: request -> it leaves the bus
    int baud_hold_ms = 0;  // running serial board: how long 134 baud must stand
    int update_ms = 8000;
    int update_version = -1;  // -1: the container's target version
    int value_usage = -1;     // -1: 0x2D for usage 0x1B, 0x01 otherwise
    int value_caps = 1;
    int collection_usage = -1;  // -1: the model's usage
    int usage_page = -1;        // -1: 0xFF9C
    int busy_ms = 0;
    int stall_ms = 0;
    int slow_ms = 0;
    int vanish_after = -1;
    int vanish_ms = 0;  // the vanish fault -> the board leaves the bus
    bool noaccess = false;
    bool keyboard = false;
    bool disk = false;  // running HID board with a USB disk (mass storage) beside it
    int usb_timeout_ms = 5000;
    long long avr_cycles = 20000000;
    int return_ms = 0;  // AVR run that reaches the bootloader -> back in bootloader mode
    // other devices
    int vid = 0, pid = 0, release = 0x0100;
    int other_usage_page = 0, other_usage = 0;
};

bool parse_board(const std::string& text, BoardConfig* out, std::string* error);
// Applies "key=value[,key=value...]" to an existing config.
bool apply_settings(const std::string& text, BoardConfig* config, std::string* error);

struct BoardState {
    int id = 0;
    bool valid = false;
    Kind kind = Kind::zintra;
    std::string model_name;
    Mode mode = Mode::absent;
    int usage = 0;
    int code_size = 0;
    int block_size = 0;
    int version = 0;
    std::string hidraw;  // node of the main interface while present
    std::string tty;
    std::string syspath;  // the USB device in sysfs while present
    int enumerations = 0;
    std::vector<uint8_t> flash;
    std::vector<int> block_writes;  // per block index
    std::vector<uint8_t> eeprom;
    std::vector<std::string> events;
    // When each of the events happened: milliseconds of std::chrono::steady_clock
    // since its epoch (to the microsecond), for timing a program's reactions.
    std::vector<double> event_ms;
    std::vector<std::vector<uint8_t>> reports;  // every write to the bootloader node, as sent (first 4096)
    std::vector<std::vector<uint8_t>> hid_output;
    std::vector<std::vector<uint8_t>> feature_reports;
    std::vector<uint8_t> serial_output;
    std::vector<int> termios_bauds;
    int opens = 0;
    int accepted_reports = 0;  // bootloader reports taken in all
};

bool rig_start(std::string* error = nullptr);
void rig_stop();
bool rig_running();
std::string rig_root();
std::vector<std::string> child_environment();
// Path of the rig's own preload library (see README).
std::string preload_library();

int board_add(const std::string& description, std::string* error = nullptr);
int board_add_config(const BoardConfig& config, std::string* error = nullptr);
bool board_unplug(int id);
// Unplugs the board and forgets it (its id is not reused).
bool board_remove(int id);
bool board_plug(int id);
bool board_set(int id, const std::string& settings, std::string* error = nullptr);
BoardState board_state(int id);
std::vector<int> board_ids();

bool wait_for(int id, const std::function<bool(const BoardState&)>& pred, int timeout_ms);
bool wait_mode(int id, Mode mode, int timeout_ms);

bool hid_input(int id, const std::vector<uint8_t>& payload);
bool serial_input(int id, const std::vector<uint8_t>& bytes);

std::string flash_summary(int id);
std::string eeprom_dump(int id, int start, int length);
std::string board_line(int id);

// CRC-32 (reflected, 0xEDB88320), as the update container uses it.
uint32_t crc32(const uint8_t* data, size_t length);

}  // namespace vboard
