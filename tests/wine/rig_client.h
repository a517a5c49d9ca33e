// The rig of virtual boards, seen from a Windows program under Wine that
// tests/wine/wine-on-rig started.
//
// Commands go to the rig through tests/wine/vboard_command, a Linux program
// that Wine starts for us.  What the rig calls a board and what Windows
// lists are matched by the USB serial number: the rig gives board N the
// serial "%08d" of 1000 + N, and Wine puts the serial into the device's
// instance path ("...&pid_0478&mi_00#258&00001001&0&0#{...}").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rig {

// True when the program runs inside the rig (VBOARD_SOCKET and
// VBOARD_COMMAND are set); the tests skip with the reason otherwise.
bool available();

// Sends one command ("add bravo", "unplug 2", ...).  Returns true when the
// rig answered "ok"; `answer` gets the lines before it, `error` the error.
bool command(const std::string& line, std::vector<std::string>* answer = nullptr, std::string* error = nullptr);

int add(const std::string& description, std::string* error = nullptr);  // the board's id, or -1
bool remove(int id);
bool unplug(int id);
bool plug(int id);
bool set(int id, const std::string& settings);
std::vector<std::string> log(int id);    // the board's record
std::vector<std::string> flash(int id);  // "block I addr 0x... writes N crc32 0x..." lines
bool hid_input(int id, const std::vector<uint8_t>& payload);
// Output reports a running HID board received, each as sent.
std::vector<std::vector<uint8_t>> hid_output(int id);

// From the rig's "list": the board's mode word ("bootloader", "running",
// "absent") and its hidraw node ("/dev/hidraw0", or "-").
std::string mode(int id);
std::string hidraw(int id);

// The report descriptor the rig hands out for the node (read from the
// testbed's sysfs through Wine's Z: drive); empty when unreadable.
std::vector<uint8_t> report_descriptor(const std::string& hidraw_node);

// The board a Windows device path belongs to, or -1.
int board_of_path(const std::string& path);

// Polls the Windows HID list until board `id` shows an interface of product
// `product_id` (and, when given, path fragment `fragment` such as "mi_01"),
// up to `limit_ms`; returns its device path or "".  Wine's plug-and-play
// takes a moment after the rig plugs a board.
std::string wait_for_interface(int id, uint16_t product_id, int limit_ms = 15000, const std::string& fragment = "");
// Until no interface of board `id` is listed any more.
bool wait_until_unlisted(int id, int limit_ms = 15000);

// Polls a board's record until one of its lines starts with `prefix`.
bool wait_for_event(int id, const std::string& prefix, int limit_ms = 10000);

std::string lower(std::string text);

}  // namespace rig
