#include "tools/cli/board_job.h"

#include <string>

#include "firmware/board_models.h"
#include "firmware/elf.h"
#include "tools/cli/exit_status.h"

BoardJob::BoardJob(const BoardFacts& facts, BootloaderDevice* device, const JobSettings& settings)
    : facts_(facts), settings_(settings), device_(device), op_(device_, eeprom_length_, eeprom_offset_, this)
{
    // Opened again after a detour for this program alone, as it is now.
    op_.access = BoardAccess::exclusive;
}

BoardJob::~BoardJob()
{
    hid_close(device_);
}

void BoardJob::run()
{
    report_set_thread_board(facts_.location);
    FileCheck check = check_program_file(*this, settings_.elf_size, device_code_size(device_), op_.image);
    if (check != FileCheck::accepted) return;
    // Every board gets the writer image the cross-check prepared, from its start.
    eeprom_length_ = eeprom_writer_length;
    eeprom_offset_ = 0;
    operation_begin(op_, OPERATION_PROGRAM);
    while (operation_step(op_)) {
    }
}

void BoardJob::refuse_file_for_another_board(int elf_size, int board_size)
{
    status_ = EXIT_OTHER_BOARD;
    report_error(facts_.location, "the file is compiled for " + std::string(board_name(elf_size)) +
                                      ", but this board is " + board_name(board_size) +
                                      "; nothing was written (configure and recompile for this board)");
}

bool BoardJob::accept_file_too_large()
{
    if (settings_.yes) {
        report_note(facts_.location + ": the file holds data beyond the board's " +
                    std::to_string(device_code_size(device_)) + " bytes; writing only what fits (--yes)");
        return true;
    }
    status_ = EXIT_TOO_LARGE;
    report_error(facts_.location, "the file holds data beyond the board's " +
                                      std::to_string(device_code_size(device_)) +
                                      " bytes; nothing was written (--yes writes only what fits)");
    return false;
}

void BoardJob::progress_range(int range)
{
    total_ = range;
    count_ = 0;
}

void BoardJob::progress_advance()
{
    count_++;
    report_block(facts_.location, count_, total_, op_.block_cursor);
}

void BoardJob::image_pass(int blocks)
{
    report_begin(facts_.location, blocks);
}

void BoardJob::eeprom_written()
{
    report_eeprom_written(facts_.location);
}

void BoardJob::bootloader_update_begins()
{
    report_note(facts_.location + ": its bootloader is outdated; writing the new one (the board is away for about 8 s)");
}

void BoardJob::bootloader_updated(int version)
{
    report_bootloader_updated(facts_.location, version);
}

bool BoardJob::reboot_when_written()
{
    return settings_.reboot;
}

void BoardJob::finished(const Operation& op, OperationOutcome outcome)
{
    switch (outcome) {
    case OperationOutcome::written:
        report_written(facts_.location, count_);
        status_ = EXIT_OK;
        break;
    case OperationOutcome::rebooted:
        report_written(facts_.location, count_);
        report_rebooted(facts_.location);
        status_ = EXIT_OK;
        break;
    case OperationOutcome::not_rebooted:
    case OperationOutcome::failed:
        report_error(facts_.location, op.failure);
        status_ = EXIT_FAILED;
        break;
    }
}
