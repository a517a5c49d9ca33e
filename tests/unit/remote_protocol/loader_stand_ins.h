#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

struct StandIns {
    std::set<std::string> readable_paths;   // paths load_current_file reads successfully
    std::vector<std::string> loaded_paths;  // every load, by path
    std::vector<int> started_kinds;         // every start_operation call
    std::function<void()> on_start;         // runs inside start_operation
    int refreshes = 0;
    int32_t code_size = 32256;
};

extern StandIns stand_ins;
void reset_stand_ins();
