// A Loader for the protocol's commands to work on, without a window, a
// board or a socket: its state is plain fields, its loads and starts are
// recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "loader/remote_protocol.h"

struct StandInLoader : RemoteLoader {
    std::string directory;
    std::string name;
    bool readable = false;
    bool automatic = false;
    bool online = false;
    uint32_t arrived = 0;
    uint32_t left = 0;
    int state = 0;
    int32_t size = 32256;

    std::set<std::string> readable_paths;   // paths load_file reads successfully
    std::vector<std::string> loaded_paths;  // every load, by path
    int programs_started = 0;               // every start_program call
    std::function<void()> on_start;         // runs inside start_program
    int refreshes = 0;

    std::string path() const { return directory + name; }

    const std::string& file_directory() override { return directory; }
    const std::string& file_name() override { return name; }
    bool file_readable() override { return readable; }
    void load_file(const std::string& new_directory, const std::string& new_name) override;
    bool automatic_mode() override { return automatic; }
    void set_automatic_mode(bool on) override { automatic = on; }
    bool board_connected() override { return online; }
    uint32_t boards_arrived() override { return arrived; }
    uint32_t boards_left() override { return left; }
    int32_t code_size() override { return size; }
    int operation_state() override { return state; }
    void start_program() override;
    void refresh_commands() override { refreshes++; }
};

extern StandInLoader stand_ins;
void reset_stand_ins();
