// What the boards' firmware does with what the host sends: the bootloader's
// two report layouts and three commands, the updater's container check, and a
// running board's ways into the bootloader.
#include "tests/vboard/avr_sim.h"
#include "tests/vboard/rig_internal.h"

#include "bootloader/board_constants.h"

#include <cerrno>
#include <cstring>
#include <termios.h>

#ifndef BOTHER
#define BOTHER 0010000  // asm/termbits.h, which clashes with termios.h
#endif

namespace vboard {

namespace {

// Compared with all four address bytes of a long-header report, so the top byte must be 0 for a
// report to count as a reboot.
constexpr uint32_t kLongReboot = 0x00FFFFFF;
constexpr uint32_t kShortReboot = 0xFFFF;
constexpr int kPartASize = 1040;
// Part B sits at this fixed flash offset whatever the size of part A, so check_container() looks
// for it here and not right after the header.
constexpr uint32_t kPartBAddress = 0x1C00;

// Each byte is widened before the shift: as a plain int, a byte of 0x80 or more moved up 24 bits
// would run into the sign. The bytes 00 1C 00 00 give 0x1C00.
uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Builds a fresh Outcome, so a delay or result the caller had already set in its own is dropped
// and no follow-up action runs.
Outcome refuse(Board& b, const std::string& why)
{
    add_event(b, "refused " + why);
    Outcome o;
    o.result = -1;
    o.error = EPIPE;
    return o;
}

// Empty when the flash holds a container the updater accepts, else the reason.
std::string check_container(const Board& b, int* target)
{
    const std::vector<uint8_t>& f = b.flash;
    const ModelRow& m = *b.model;
    if (std::memcmp(f.data(), "ZUPD", 4) != 0) return "no ZUPD magic";
    *target = f[4] | f[5] << 8;
    // The target is already stored here, so it can be set for a container that is then rejected;
    // do_update() uses it only when the reason is empty.
    if (static_cast<int>(le32(&f[6])) != m.code_size) return strf("code size 0x%X in container", le32(&f[6]));
    uint32_t size_b = le32(&f[10]);
    if (static_cast<int>(size_b) != m.part_b_size) return strf("part B size %u, expected %d", size_b, m.part_b_size);
    // The header CRC covers bytes 0 to 17, which include the part B checksum at 14, and is itself
    // stored at 18.
    if (crc32(f.data(), 18) != le32(&f[18])) return "CRC-32 of part A header";
    // Must come before the part B checksum, which reads that range. For kilo the end is 0x1C00 +
    // 16896 = 24064. The sum cannot wrap, because size_b has already been matched with the model's
    // own size.
    if (kPartBAddress + size_b > f.size()) return "part B beyond flash";
    if (crc32(f.data() + kPartBAddress, size_b) != le32(&f[14])) return "CRC-32 of part B";
    if (*target <= 0) return "target version 0";
    return "";
}

// Records the coming mode at once but plugs the board in only after the delay, so resume already
// tells where the board is heading while it is away.
void come_back(Board& b, Mode mode, int ms)
{
    b.resume = mode;
    schedule_board(b, ms, [mode](Board& board) { plug(board, mode); });
}

// What a board does after it left the bootloader for its program.
void start_program(Board& b)
{
    switch (b.config.after_reboot) {
    case AfterReboot::running:
        b.resume = Mode::running;
        // With no USB interface to show there is nothing to plug in, so only the mode changes once
        // the delay is over.
        if (b.config.run == RunAs::none) {
            schedule_board(b, b.config.back_ms, [](Board& board) {
                board.mode = Mode::running;
                add_event(board, "running (not visible to the host)");
            });
        } else {
            come_back(b, Mode::running, b.config.back_ms);
        }
        break;
    case AfterReboot::bootloader: come_back(b, Mode::bootloader, b.config.back_ms); break;
    // Nothing is scheduled here, so the board stays unplugged.
    case AfterReboot::gone:
        b.resume = Mode::running;
        add_event(b, "reboot: never comes back");
        break;
    // do_reboot() returns before it unplugs anything in this case, so it does not get here.
    case AfterReboot::ignore: break;
    }
}

// Runs as the follow-up of an accepted reboot report. Models without a simavr core go straight to
// start_program(); for the others the flash contents decide whether the board ends up in the
// bootloader again.
void do_reboot(Board& b)
{
    // Tested before unplug(), so the node stays in place and the host can go on writing to it.
    if (b.config.after_reboot == AfterReboot::ignore) {
        add_event(b, "reboot ignored");
        return;
    }
    unplug(b, "reboot");
    if (!b.model->avr_core) {
        start_program(b);
        return;
    }
    // Run the flash without holding the rig's lock: nodes of other boards
    // keep answering meanwhile.
    int id = b.id, generation = b.generation;
    // The job works on copies because the board may change or disappear while the simulation runs
    // without the lock.
    std::vector<uint8_t> flash = b.flash, eeprom = b.eeprom;
    const char* core = b.model->avr_core;
    // The bootloader starts where the program's flash ends, so code_size doubles as its byte
    // address: 0x7E00 for bravo.
    uint32_t boot = static_cast<uint32_t>(b.model->code_size);
    unsigned long long cycles = static_cast<unsigned long long>(b.config.avr_cycles);
    // The lambda is mutable because the run writes the new EEPROM contents into the captured copy.
    schedule_unlocked(0, [=]() mutable {
        AvrRun run = avr_run_flash(core, flash, boot, &eeprom, cycles);
        std::lock_guard<std::mutex> lock(g_mu);
        // Looked up again by id, since a pointer taken before the run could be stale. If the
        // generation has moved on, the whole result is dropped, EEPROM included.
        Board* board = find_board(id);
        if (!board || board->generation != generation) return;
        if (!run.started) {
            add_event(*board, strf("simavr cannot make core %s", core));
            start_program(*board);
            return;
        }
        // Kept however the run ended, even by a crash or the cycle bound, so that the next run
        // starts from what this program left.
        board->eeprom = eeprom;
        add_event(*board, strf("simavr %s: %s after %llu cycles", core, run.end.c_str(), run.cycles));
        // A program that jumped to the bootloader overrides after_reboot; that setting is
        // consulted only for the other endings.
        if (run.reached_bootloader) {
            if (board->config.return_ms > 0) {
                come_back(*board, Mode::bootloader, board->config.return_ms);
            } else {
                plug(*board, Mode::bootloader);
            }
        } else {
            start_program(*board);
        }
    });
}

// Accepted or not, the board leaves and returns in the bootloader; the host can tell the two apart
// only by the version it then reports.
void do_update(Board& b)
{
    int target = 0;
    std::string why = check_container(b, &target);
    int version = b.version;
    if (why.empty()) {
        // A configured update_version wins over the container's target. With target 105 and
        // update_version=1.01 the board comes back as 101.
        version = b.config.update_version >= 0 ? b.config.update_version : target;
        add_event(b, strf("update accepted: target %d, comes back with %d", target, version));
    } else {
        add_event(b, "update rejected: " + why);
    }
    unplug(b, "update");
    b.resume = Mode::bootloader;
    schedule_board(b, b.config.update_ms, [version](Board& board) {
        board.version = version;
        plug(board, Mode::bootloader);
    });
}

void enter_bootloader(Board& b, const std::string& why)
{
    // Tested when the timer fires, not when the request was made, so a request that comes due
    // after the board left running mode does nothing.
    if (b.mode != Mode::running) return;
    add_event(b, "entering bootloader: " + why);
    unplug(b, "bootloader request");
    come_back(b, Mode::bootloader, b.config.enter_ms);
}

}  // namespace

// Faults that do not depend on the contents come first, then the layout checks, then the action.
// Flash and the accepted counters change only once every check has passed. Slow work such as a
// reboot goes into the outcome's follow-up, which runs after the host has its answer.
Outcome bootloader_write(Board& b, const uint8_t* data, size_t length)
{
    const ModelRow& m = *b.model;
    const BoardConfig& s = b.config;
    long long now = now_ms();
    Outcome o;
    // Logged before any check, so refused reports are in the list too; the cap keeps a long
    // session from growing it without end.
    if (b.reports.size() < 4096) b.reports.emplace_back(data, data + length);
    // A board that is going away fails every write until the system has
    // noticed: a retry must not find it there still taking reports.
    if (b.vanishing_generation == b.generation) {
        add_event(b, "fault write while vanishing");
        o.result = -1;
        o.error = ENODEV;
        return o;
    }
    // With vanish_after=3 three reports are accepted and the fourth fails; 0 fails the first and
    // -1 turns the fault off. The vanished flag makes it happen once per board.
    if (s.vanish_after >= 0 && !b.vanished && b.accepted_now >= s.vanish_after) {
        b.vanished = true;
        b.vanishing_generation = b.generation;
        add_event(b, strf("fault vanished after %d reports", b.accepted_now));
        o.result = -1;
        o.error = ENODEV;
        // Copied out because the follow-up runs later, when the reference to the settings may no
        // longer be valid.
        const int leave_after = s.vanish_ms;
        o.after = [leave_after](Board& board) {
            schedule_board(board, leave_after, [](Board& gone) {
                gone.resume = Mode::bootloader;
                unplug(gone, "vanished");
            });
        };
        return o;
    }
    // Stalling is tested before busy, so a board that is both answers with an error at once and
    // does not wait.
    if (now < b.stall_until) return refuse(b, "stalled (board busy)");
    if (now < b.busy_until) {
        long long wait = b.busy_until - now;
        // With a 500 ms timeout, a board busy for 800 ms more fails the write after 500 ms and
        // stores nothing; one busy for 300 ms takes the report and answers after 300 ms.
        if (wait > s.usb_timeout_ms) {
            add_event(b, "fault NAK until the USB timeout");
            o.result = -1;
            o.error = ETIMEDOUT;
            o.delay_ms = s.usb_timeout_ms;
            return o;
        }
        o.delay_ms = static_cast<int>(wait);
    }
    o.delay_ms += s.slow_ms;

    // One report number byte, then the header, then one block: 1 + 64 + 1024 = 1089 for kilo and 1
    // + 2 + 128 = 131 for bravo.
    size_t expected = static_cast<size_t>(m.block_size) + (m.long_header ? 65 : 3);
    if (length != expected) return refuse(b, strf("length %zu, expected %zu", length, expected));
    if (data[0] != 0) return refuse(b, strf("report number %u", data[0]));
    uint32_t address;
    bool is_reboot, is_trigger = false;
    const uint8_t* payload;
    if (m.long_header) {
        for (int i = 5; i < 65; ++i) {
            if (data[i] != 0) return refuse(b, strf("header byte %d is 0x%02X", i, data[i]));
        }
        address = le32(data + 1);
        is_reboot = address == kLongReboot;
        is_trigger = address == UPDATE_TRIGGER_ADDRESS;
        payload = data + 65;
    } else {
        uint32_t field = data[1] | data[2] << 8;
        is_reboot = field == kShortReboot;
        // Two bytes cannot address flash beyond 0xFFFF, so larger short-header models send the
        // address divided by 256: 0x01FB means 0x1FB00 on maxbravo.
        address = m.code_size > 0xFFFF ? field << 8 : field;
        payload = data + 3;
    }
    o.result = static_cast<long>(length);
    if (is_reboot) {
        add_event(b, "reboot");
        o.after = do_reboot;
    } else if (is_trigger) {
        if (!m.updatable) return refuse(b, strf("update trigger on a model without updater"));
        add_event(b, "update trigger");
        o.after = do_update;
    } else {
        // Every code_size in the model table is a multiple of its block size, so an aligned
        // address below code_size leaves room for a whole block. The last one on alpha starts at
        // 0x3D80 and ends at 0x3E00. A new model row has to keep this, or the copy below could run
        // past the flash.
        if (address % static_cast<uint32_t>(m.block_size) != 0)
            return refuse(b, strf("unaligned address 0x%X", address));
        if (address >= static_cast<uint32_t>(m.code_size))
            return refuse(b, strf("address 0x%X beyond code size", address));
        // Stored now, even when the answer to the host is delayed.
        std::memcpy(b.flash.data() + address, payload, static_cast<size_t>(m.block_size));
        b.block_writes[address / static_cast<uint32_t>(m.block_size)]++;
        add_event(b, strf("block 0x%05X", address));
    }
    // Reboot and trigger reports count as well as blocks, which matters when choosing
    // vanish_after.
    b.accepted_now++;
    b.accepted_total++;
    return o;
}

Outcome running_output(Board& b, NodeCtx&, const uint8_t* data, size_t length)
{
    // 33 bytes: the report number, which must be 0, and the 32 bytes the descriptor declares.
    if (length != 1 + static_cast<size_t>(RUNNING_OUTPUT_BYTES) || data[0] != 0)
        return refuse(b, strf("output report of %zu bytes", length));
    b.hid_output.emplace_back(data, data + length);
    Outcome o;
    o.result = static_cast<long>(length);
    o.delay_ms = b.config.slow_ms;
    return o;
}

Outcome feature_report(Board& b, NodeCtx& n, const uint8_t* data, size_t length)
{
    if (n.role != Role::running_hid) return refuse(b, "feature report (none in the descriptor)");
    // Logged before the length check, so malformed feature reports are kept as well.
    b.feature_reports.emplace_back(data, data + length);
    if (length != 1 + static_cast<size_t>(RUNNING_FEATURE_BYTES))
        return refuse(b, strf("feature report of %zu bytes", length));
    Outcome o;
    o.result = static_cast<long>(length);
    if (data[0] == 0 && std::memcmp(data + 1, REBOOT_GUARD, 4) == 0) {
        add_event(b, "feature reboot guard");
        // The board stays reachable for leave_ms after the answer, then is away for enter_ms
        // before the bootloader shows up.
        o.after = [](Board& board) {
            schedule_board(board, board.config.leave_ms, [](Board& b2) { enter_bootloader(b2, "feature report"); });
        };
    } else {
        // The host still gets the full length as its result, so an ignored report looks like a
        // success to it.
        add_event(b, strf("feature ignored %02X %02X %02X %02X %02X", data[0], data[1], data[2], data[3], data[4]));
    }
    return o;
}

void termios_set(Board& b, NodeCtx& n, const KernelTermios& t, bool two)
{
    // Stored before the rate is looked at, so a later read of the settings returns just what was
    // set.
    n.termios = t;
    speed_t code = t.cflag & CBAUD;
    int baud = 0;
    // Only the termios2 calls carry the rate as a number in ospeed; the older ones name it by
    // code, and a code not in the table counts as 0 baud.
    if (two && code == BOTHER) {
        baud = static_cast<int>(t.ospeed);
    } else {
        static const struct {
            speed_t code;
            int baud;
        } table[] = {{B0, 0},          {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},
                     {B150, 150},      {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},
                     {B1800, 1800},    {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
                     {B38400, 38400},  {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
                     {B921600, 921600}};
        for (const auto& row : table) {
            if (row.code == code) baud = row.baud;
        }
    }
    b.bauds.push_back(baud);
    b.baud_sets++;
    add_event(b, strf("baud %d", baud));
    const long long now = now_ms();
    const int hold = b.config.baud_hold_ms;
    if (b.baud_134_since >= 0 && baud != 134) {
        // The request counts only if the rate stood long enough for the
        // board's firmware to see it.
        long long held = now - b.baud_134_since;
        // Cleared before the decision, so one stretch at 134 baud is judged once. With
        // baud_hold_ms=50, leaving after 60 ms asks for the bootloader and leaving after 30 ms is
        // only logged.
        b.baud_134_since = -1;
        if (held >= hold) {
            schedule_board(b, b.config.leave_ms, [](Board& board) { enter_bootloader(board, "134 baud"); });
        } else {
            add_event(b, strf("134 baud for %lld ms, too short", held));
        }
    }
    if (baud == 134 && b.config.kind == Kind::zintra && b.mode == Mode::running) {
        if (hold <= 0) {
            // Like a real board it takes a moment to reset, so that the host's
            // restore of the old settings usually still reaches it.
            schedule_board(b, b.config.leave_ms, [](Board& board) { enter_bootloader(board, "134 baud"); });
        } else if (b.baud_134_since < 0) {
            b.baud_134_since = now;
            // Any later setting raises baud_sets, even one that sets 134 again, and makes this
            // timer give up. The stretch is then judged when the host changes to another rate.
            const int sets = b.baud_sets;
            schedule_board(b, hold, [sets](Board& board) {
                // Still 134 baud, set by the same request: it has stood.
                if (board.baud_sets != sets || board.baud_134_since < 0) return;
                // Marks the stretch as used, so the host's change back to its old rate does not
                // ask for the bootloader a second time.
                board.baud_134_since = -1;
                schedule_board(board, board.config.leave_ms, [](Board& b2) { enter_bootloader(b2, "134 baud"); });
            });
        }
    }
}

}  // namespace vboard
