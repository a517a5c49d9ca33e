// The operation's state machine, one step per call.
#include "operation/operation.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "bootloader/board_constants.h"
#include "bootloader/hid_access.h"
#include "firmware/board_models.h"
#include "firmware/elf.h"
#include "platform/process.h"
#include "platform/verbose_log.h"

namespace {

// After a failed bootloader update, this many reboot operations pass before
// the update is offered again, so that a board that keeps failing it is still
// programmed meanwhile; the longer hold-offs follow the worse failures.
constexpr int HOLDOFF_UPDATER_WRITE_FAILED = 60;  // reboots
constexpr int HOLDOFF_TRIGGER_IGNORED = 40;       // reboots
constexpr int HOLDOFF_WRONG_VERSION = 100;        // reboots: the update ran and did not take
constexpr int HOLDOFF_NO_RETURN = 25;             // reboots

// Waits for a board that left to run the EEPROM writer or its new
// bootloader: rounds of a pause each, then the wait has failed.
constexpr int EEPROM_WAIT_ROUNDS = 99;
constexpr int EEPROM_WAIT_ROUND_MS = 50;  // about 5 s in all
constexpr int UPDATE_WAIT_ROUNDS = 299;
constexpr int UPDATE_WAIT_ROUND_MS = 100;   // about 30 s in all
constexpr int UPDATE_ESTIMATE_ROUNDS = 80;  // an update takes about 8 s: the gauge's full range
constexpr double UPDATE_WAIT_ROUNDS_PER_SECOND = 1000.0 / UPDATE_WAIT_ROUND_MS;
constexpr int UPDATE_GAUGE_RANGE = UPDATE_ESTIMATE_ROUNDS;

// Bootloaders up to this version (x 100) of the models with an updater are
// replaced before programming.
constexpr int LAST_OUTDATED_BOOTLOADER_VERSION = 101;

// A board asked to reboot must leave within this many looks.
constexpr int OFFLINE_ATTEMPTS = 50;
constexpr int OFFLINE_PAUSE_MS = 50;  // 2.5 s in all

// Operation::state takes the operation's kind as its first step.
static_assert(int{OPERATION_PROGRAM} == int{STEP_PROGRAM} && int{OPERATION_REBOOT} == int{STEP_REBOOT},
              "an operation's kind is the step it begins with");
constexpr uint8_t zero_block[OPERATION_BLOCK_BUFFER] = {};

void finish(Operation& op, OperationOutcome outcome)
{
    op.state = STEP_IDLE;
    op.front_end->finished(op, outcome);
}

void fail(Operation& op, const std::string& why)
{
    op.failure = why;
    finish(op, OperationOutcome::failed);
}

void forget_board(Operation& op)
{
    hid_close(op.device);
    op.device = nullptr;
}

// The board has left for a reboot or a detour.
void board_left(Operation& op)
{
    op.left_from = op.device->location;
    forget_board(op);
}

// The board that comes back after a detour, looked for where it left.
BootloaderDevice* find_board_again(const Operation& op)
{
    return hid_open_bootloader_at(op.left_from, op.access, nullptr);
}

// Shared end of a failed block write (steps 1 and 5).
void write_failure(Operation& op, const std::string& why)
{
    verbose_log("program: write error");
    // A board that vanished is closed without counting it as offline: this
    // operation, not the presence poll, lost it.
    bool gone = hid_device_online(op.device) != 0;
    if (gone) forget_board(op);
    op.front_end->progress_hide();
    fail(op, gone ? why + "; the board has gone" : why);
}

std::string block_words(const char* what, int index, uint32_t address)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s block %d (address 0x%X) was not written", what, index,
                  static_cast<unsigned>(address));
    return text;
}

// A run asks for more blocks while one takes less than this, and for fewer
// once one takes more than the longer time: the Loader's window waits for a
// run as it waited for one block.
constexpr auto RUN_QUICK = std::chrono::milliseconds(2);
constexpr auto RUN_SLOW = std::chrono::milliseconds(4);

void forget_run(Operation& op)
{
    op.run.count = op.run.taken = op.run.used = 0;
}

// Hands the board the image block `index` and those that follow it, as
// many as the run's length asks for.
void start_run(Operation& op, int index, int bs)
{
    BlockRun& run = op.run;
    const BoardGeometry geometry = board_geometry(op.device);
    int cursor = op.block_cursor;
    HidBlock blocks[HID_RUN_BLOCKS];
    run.count = 0;
    for (int block = index; block >= 0; block = image_next_block(op.image, geometry, &cursor)) {
        uint8_t* data = op.run_buffer + run.count * OPERATION_BLOCK_BUFFER;
        image_read_block_of(op.image, block * bs, bs, data);
        blocks[run.count] = {static_cast<uint32_t>(block * bs), data};
        run.blocks[run.count++] = block;
        if (run.count == run.length) break;
    }
    const auto began = std::chrono::steady_clock::now();
    run.taken = hid_write_blocks(op.device, blocks, run.count, op.go_on, &run.next);
    run.used = 0;
    if (op.full_runs) return;
    const auto took = std::chrono::steady_clock::now() - began;
    if (run.taken == run.count && took < RUN_QUICK && run.length < HID_RUN_BLOCKS)
        run.length *= 2;
    else if (took > RUN_SLOW && run.length > 1)
        run.length /= 2;
}

// The write of the image block of this step: taken already in the run, or
// written now in a new run with the blocks after it; a block that the board
// did not take in the run gets the rest of its attempts here.
int write_image_block(Operation& op, int index, int bs)
{
    BlockRun& run = op.run;
    if (run.used >= run.count || run.blocks[run.used] != index) start_run(op, index, bs);
    if (run.used < run.taken) {
        run.used++;
        return 0;
    }
    const HidFirstAttempt first = run.next;
    forget_run(op);
    image_read_block_of(op.image, index * bs, bs, op.block_buffer);
    return hid_write_block_after(op.device, static_cast<uint32_t>(index * bs), op.block_buffer, first);
}

// The progress of the pass over the image starts from its first block.
void begin_image_pass(Operation& op)
{
    forget_run(op);
    op.run.length = op.full_runs ? HID_RUN_BLOCKS : 1;
    int blocks = image_count_blocks(op.image, board_geometry(op.device));
    op.front_end->progress_range(blocks);
    op.front_end->progress_text("Erasing...");
    op.front_end->image_pass(blocks);
}

// The block size of the board's model, or 0 when it cannot be sent from the
// block buffer.
int block_size_for_buffer(const Operation& op)
{
    int32_t bs = device_block_size(op.device);
    return (bs > 0 && bs <= OPERATION_BLOCK_BUFFER) ? bs : 0;
}

// The updater the board gets before its program, or nullptr.
const UpdaterImage* updater_due(const Operation& op)
{
    int32_t code_size = device_code_size(op.device);
    if (code_size != 0x20000 && code_size != 0xF800) return nullptr;
    if (device_version(op.device) > LAST_OUTDATED_BOOTLOADER_VERSION || op.update_holdoff != 0) return nullptr;
    return updater_for_code_size(code_size);
}

bool start_bootloader_update(Operation& op)
{
    const UpdaterImage* updater = updater_due(op);
    if (updater == nullptr) return false;
    op.updater = updater;
    op.update_target_version = updater->target_version;
    verbose_log("Bootloader upgrade: %.02f -> %.02f", device_version(op.device) / 100.0,
                op.update_target_version / 100.0);
    op.state = STEP_UPDATE_WRITE;
    op.block_cursor = -1;
    op.front_end->progress_range(UPDATE_GAUGE_RANGE);
    op.front_end->progress_text("Bootloader Update");
    op.front_end->bootloader_update_begins();
    return true;
}

// Copies one block of the EEPROM writer image from the offset; what lies past
// the buffer (never reached with the spare block, but cheap to guard) is 0xFF.
void read_eeprom_writer_block(Operation& op, int bs)
{
    std::memset(op.block_buffer, 0xFF, static_cast<size_t>(bs));
    int available = static_cast<int>(sizeof eeprom_writer_image) - op.eeprom_offset;
    if (op.eeprom_offset < 0 || available <= 0) return;
    std::memcpy(op.block_buffer, eeprom_writer_image + op.eeprom_offset,
                static_cast<size_t>(available < bs ? available : bs));
}

bool eeprom_writer_step(Operation& op)
{
    if (op.eeprom_length <= op.eeprom_offset) {
        // The whole writer image is on the board; this step still writes the
        // block at the offset (from the spare 0xFF block), then the board is
        // rebooted into the writer.
        op.eeprom_length = 0;
        op.state = STEP_EEPROM_REBOOT;
    }
    int bs = block_size_for_buffer(op);
    if (bs == 0) {
        write_failure(op, "the board's block size is unusable");
        return false;
    }
    int index = static_cast<int>(static_cast<unsigned>(op.eeprom_offset) / static_cast<unsigned>(bs));
    verbose_log("eeprom, block=%d, bs=%d", index, bs);
    read_eeprom_writer_block(op, bs);
    if (hid_write_block(op.device, static_cast<uint32_t>(op.eeprom_offset), op.block_buffer) != 0) {
        write_failure(op, block_words("EEPROM writer", index, static_cast<uint32_t>(op.eeprom_offset)));
        return false;
    }
    if (op.eeprom_offset == 0) op.front_end->progress_text("EEPROM");
    op.eeprom_offset += bs;
    return true;
}

bool program_step(Operation& op)
{
    if (op.device == nullptr) {
        write_failure(op, "the board has gone");
        return false;
    }
    if (start_bootloader_update(op)) return true;
    if (op.eeprom_length != 0) return eeprom_writer_step(op);

    int index = image_next_block(op.image, board_geometry(op.device), &op.block_cursor);
    if (index < 0) {
        op.front_end->progress_hide();
        if (op.front_end->reboot_when_written()) {
            op.state = STEP_REBOOT;
            return true;
        }
        finish(op, OperationOutcome::written);
        return false;
    }
    int bs = block_size_for_buffer(op);
    verbose_log("flash, block=%d, bs=%d, auto=%d", index, bs, op.front_end->reboot_when_written() ? 1 : 0);
    if (bs == 0) {
        write_failure(op, "the board's block size is unusable");
        return false;
    }
    if (write_image_block(op, index, bs) != 0) {
        op.failed_block = index;
        write_failure(op, block_words("image", index, static_cast<uint32_t>(index * bs)));
        return false;
    }
    op.front_end->progress_advance();
    if (index == 0 || index == 1) op.front_end->progress_text("Programming");
    return true;
}

bool reboot_step(Operation& op)
{
    verbose_log("sending reboot");
    if (op.update_holdoff > 0) op.update_holdoff--;
    hid_write_block(op.device, REBOOT_ADDRESS, zero_block);
    if (wait_until_offline(op.device)) {
        board_left(op);
        finish(op, OperationOutcome::rebooted);
    } else {
        verbose_log("reboot error");
        op.failure = "the board did not leave its bootloader after the reboot request";
        finish(op, OperationOutcome::not_rebooted);
    }
    return false;
}

bool eeprom_wait_step(Operation& op)
{
    op.device = find_board_again(op);
    if (op.device != nullptr) {
        verbose_log("eeprom write finished, waited %d", op.wait_rounds);
        op.state = STEP_PROGRAM;
        op.front_end->eeprom_written();
        return true;
    }
    op.wait_rounds++;
    if (op.wait_rounds <= EEPROM_WAIT_ROUNDS) {
        plat_sleep_ms(EEPROM_WAIT_ROUND_MS);
        return true;
    }
    verbose_log("timeout waiting for eeprom program");
    op.front_end->progress_hide();
    fail(op, "the board did not come back after writing its EEPROM");
    return false;
}

bool eeprom_reboot_step(Operation& op)
{
    verbose_log("rebooting to eeprom writer");
    hid_write_block(op.device, REBOOT_ADDRESS, zero_block);
    if (!wait_until_offline(op.device)) {
        verbose_log("reboot error");
        op.front_end->progress_hide();
        op.failure = "the board did not leave its bootloader to run the EEPROM writer";
        finish(op, OperationOutcome::not_rebooted);
        return false;
    }
    board_left(op);
    op.wait_rounds = 0;
    op.state = STEP_EEPROM_WAIT;
    return eeprom_wait_step(op);
}

bool update_write_step(Operation& op)
{
    int bs = block_size_for_buffer(op);
    int index = update_next_block(op.updater, device_block_size(op.device), &op.block_cursor);
    if (index < 0) {
        op.state = STEP_UPDATE_TRIGGER;
        return true;
    }
    verbose_log("flash, block=%d, bs=%d", index, bs);
    if (bs != 0) update_read_block(op.updater, static_cast<uint32_t>(index * bs), bs, op.block_buffer);
    if (bs == 0 || hid_write_block(op.device, static_cast<uint32_t>(index * bs), op.block_buffer) != 0) {
        write_failure(op, block_words("bootloader updater", index, static_cast<uint32_t>(index * bs)));
        op.update_holdoff = HOLDOFF_UPDATER_WRITE_FAILED;
        return false;
    }
    return true;
}

bool update_trigger_step(Operation& op)
{
    hid_write_block(op.device, UPDATE_TRIGGER_ADDRESS, zero_block);
    if (wait_until_offline(op.device)) {
        board_left(op);
        op.wait_rounds = 0;
        op.state = STEP_UPDATE_WAIT;
        return true;
    }
    verbose_log("reboot error");
    op.front_end->progress_hide();
    fail(op, "the board ignored the bootloader update");
    op.update_holdoff = HOLDOFF_TRIGGER_IGNORED;
    return false;
}

bool update_wait_step(Operation& op)
{
    verbose_log("Bootloader update: %.0f%% of estimated 8 seconds",
                op.wait_rounds / static_cast<double>(UPDATE_ESTIMATE_ROUNDS) * 100.0);
    op.front_end->progress_value(op.wait_rounds > UPDATE_GAUGE_RANGE ? UPDATE_GAUGE_RANGE
                                                                     : static_cast<int>(op.wait_rounds));
    op.device = find_board_again(op);
    if (op.device != nullptr) {
        verbose_log("Bootloader update finished, %.1f seconds", op.wait_rounds / UPDATE_WAIT_ROUNDS_PER_SECOND);
        int version = device_version(op.device);
        verbose_log("Board is: %s, version %.02f", board_name(device_code_size(op.device)), version / 100.0);
        if (version != op.update_target_version) op.update_holdoff = HOLDOFF_WRONG_VERSION;
        op.front_end->bootloader_updated(version);
        op.block_cursor = -1;
        begin_image_pass(op);
        op.state = STEP_PROGRAM;
        return true;
    }
    op.wait_rounds++;
    if (op.wait_rounds <= UPDATE_WAIT_ROUNDS) {
        plat_sleep_ms(UPDATE_WAIT_ROUND_MS);
        return true;
    }
    verbose_log("timeout waiting for bootloader");
    op.front_end->progress_hide();
    fail(op, "the board did not come back after the bootloader update");
    op.update_holdoff = HOLDOFF_NO_RETURN;
    return false;
}

}  // namespace

BoardGeometry board_geometry(const BootloaderDevice* device)
{
    return {device_code_size(device), device_block_size(device)};
}

bool wait_until_offline(BootloaderDevice* device)
{
    verbose_log("begin wait_until_offline");
    for (int attempt = 1;; attempt++) {
        if (hid_device_online(device) != 0) {
            verbose_log("offline, waited %d", attempt - 1);
            return true;
        }
        if (attempt >= OFFLINE_ATTEMPTS) {
            verbose_log("offline failed, timeout after %d", OFFLINE_ATTEMPTS);
            return false;
        }
        plat_sleep_ms(OFFLINE_PAUSE_MS);
    }
}

int operation_blocks_ahead(const Operation& op)
{
    return op.run.taken - op.run.used;
}

int bootloader_update_due(const Operation& op)
{
    const UpdaterImage* updater = updater_due(op);
    return updater ? updater->target_version : 0;
}

void operation_begin(Operation& op, int kind)
{
    verbose_log("begin operation");
    op.block_cursor = -1;
    op.failure.clear();
    op.failed_block = -1;
    op.state = kind;
    op.front_end->began();
    if (kind == OPERATION_PROGRAM) {
        begin_image_pass(op);
        op.front_end->progress_show();
    }
}

bool operation_step(Operation& op)
{
    switch (op.state) {
    case STEP_PROGRAM: return program_step(op);
    case STEP_REBOOT: return reboot_step(op);
    case STEP_EEPROM_REBOOT: return eeprom_reboot_step(op);
    case STEP_EEPROM_WAIT: return eeprom_wait_step(op);
    case STEP_UPDATE_WRITE: return update_write_step(op);
    case STEP_UPDATE_TRIGGER: return update_trigger_step(op);
    case STEP_UPDATE_WAIT: return update_wait_step(op);
    default: return false;
    }
}
