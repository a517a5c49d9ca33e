// The boards zintra_cli can see: in bootloader mode (to be written) and
// running their program (listed only).
#pragma once

#include <string>
#include <vector>

#include "tools/cli/report.h"

// Boards in bootloader mode, in the system's order.  False when the
// system's list of HID devices cannot be had.
bool find_bootloader_boards(std::vector<BoardFacts>* out);

// Boards of the family that run their program: USB serial ports and HID
// interfaces of the family's running products.
void find_running_boards(std::vector<BoardFacts>* out);

// Whether a board is the one --board names: by USB location or by node.
bool board_is(const BoardFacts& board, const std::string& name);
