// Stand-ins for the Loader state and routines that the protocol works on, so
// that the commands can be run without a window, a board or a socket.
#include "loader_stand_ins.h"

#include "firmware/board_models.h"
#include "firmware/current_file.h"
#include "loader/loader_state.h"

std::string current_directory;
std::string current_file_name;
int file_readable = 0;
int64_t file_mtime = 0;
bool auto_mode = false;
uint32_t online_count = 0;
uint32_t offline_count = 0;
static int state = 0;
int& operation_state = state;  // the Loader keeps it in its one operation
BootloaderDevice* connected_device = nullptr;

StandIns stand_ins;

void load_current_file() {
    stand_ins.loaded_paths.push_back(current_file_path());
    file_readable = stand_ins.readable_paths.count(current_file_path()) ? 1 : 0;
}

void start_operation(int kind) {
    stand_ins.started_kinds.push_back(kind);
    if (stand_ins.on_start) stand_ins.on_start();
}

void refresh_commands() { stand_ins.refreshes++; }

int32_t current_code_size() { return stand_ins.code_size; }

void reset_stand_ins() {
    stand_ins = StandIns();
    current_directory.clear();
    current_file_name.clear();
    file_readable = 0;
    auto_mode = false;
    online_count = 0;
    offline_count = 0;
    operation_state = 0;
    connected_device = nullptr;
}
