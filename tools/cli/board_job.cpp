/*
 * Takes one board through an upload. The program file is checked against the board first; then a
 * dry run only counts what would be written, while a real run steps an operation until it ends or
 * a signal stops it. The job passes itself to both the file check and the operation, so its other
 * methods answer their questions and turn progress into reports. The result is kept twice, as an
 * exit status in status_ and a word in outcome_.
 */
#include "tools/cli/board_job.h"

#include <string>

#include "firmware/board_models.h"
#include "firmware/elf.h"
#include "platform/interrupt.h"
#include "tools/cli/exit_status.h"

// The operation is given this job's own address, so the job must not be moved or copied while the
// operation is in use.
BoardJob::BoardJob(const BoardFacts& facts, BootloaderDevice* device, const JobSettings& settings)
    : facts_(facts), settings_(settings), device_(device), op_(device_, eeprom_length_, eeprom_offset_, this)
{
    // Opened again after a detour for this program alone, as it is now.
    op_.access = BoardAccess::exclusive;
    // After a signal the block in flight is finished and no other follows,
    // also within a run of blocks.
    op_.go_on = [] { return plat_interrupt_signal() == 0; };
    // Nothing waits for a run here but the board's next block.
    op_.full_runs = true;
}

BoardJob::~BoardJob()
{
    // The job owns the device it was constructed with, so the caller must not close it as well.
    hid_close(device_);
}

void BoardJob::run()
{
    report_set_thread_board(facts_.location);
    FileCheck check = check_program_file(*this, settings_.elf_size, device_code_size(device_), op_.image);
    // A refused file ends the job before anything is written, in a dry run too.
    if (check != FileCheck::accepted) return;
    if (settings_.dry_run) {
        dry_run();
        return;
    }
    if (plat_interrupt_signal() != 0) {
        report_interrupted();
        return;
    }
    // Every board gets the writer image the cross-check prepared, from its start.
    eeprom_length_ = eeprom_writer_length;
    // report_interrupted() reads this offset: above zero, with a writer length set, it means the
    // EEPROM writer was partly sent.
    eeprom_offset_ = 0;
    operation_begin(op_, OPERATION_PROGRAM);
    // A signal that arrives during the last step is not reported as an interruption: the loop ends
    // and the result already recorded stands.
    while (operation_step(op_)) {
        // Blocks the board has taken are reported before the run ends.
        if (plat_interrupt_signal() != 0 && operation_blocks_ahead(op_) == 0) {
            report_interrupted();
            return;
        }
    }
}

void BoardJob::dry_run()
{
    BoardGeometry geometry = board_geometry(device_);
    int blocks = image_count_blocks(op_.image, geometry);
    // Uses the global length because run() sets eeprom_length_ only after the dry run has
    // returned. Without the test for zero, a missing writer would give a negative count.
    int eeprom_bytes = eeprom_writer_length > 0 ? eeprom_writer_length - EEPROM_DATA_OFFSET : 0;
    int update = bootloader_update_due(op_);
    report_would_write(facts_.location, blocks, eeprom_bytes, update);
    status_ = EXIT_OK;
    outcome_ = "checked";
}

// Where the operation stood when it was stopped, in words a user can act on.
void BoardJob::report_interrupted()
{
    status_ = EXIT_FAILED;
    outcome_ = "interrupted";
    std::string text;
    switch (op_.state) {
    case STEP_IDLE: text = "interrupted before anything was written"; break;
    // The EEPROM writer and the sketch share this step, so the offset tells them apart. Otherwise,
    // with count_ 12 and total_ 60, the text reads "interrupted at block 12 of 60".
    case STEP_PROGRAM:
        if (eeprom_length_ > 0 && eeprom_offset_ > 0)
            text = "interrupted while writing its EEPROM writer; still in its bootloader, run again to finish";
        else
            text = "interrupted at block " + std::to_string(count_) + " of " + std::to_string(total_) +
                   "; still in its bootloader, run again to finish";
        break;
    case STEP_REBOOT:
        text = "interrupted with all " + std::to_string(total_) +
               " blocks written but not rebooted; still in its bootloader";
        break;
    case STEP_EEPROM_REBOOT:
    case STEP_EEPROM_WAIT:
        text = "interrupted while the board writes its EEPROM; it comes back in its bootloader, run again to finish";
        break;
    case STEP_UPDATE_WRITE:
        text =
            "interrupted while writing its new bootloader, before it was installed; the old one is still "
            "in place, run again to finish";
        break;
    // Any state not named above gets this text, so a new step that leaves the board elsewhere
    // needs its own case.
    default:
        text =
            "interrupted while the board installs its new bootloader; leave it plugged in, and run again "
            "once it is back in its bootloader";
        break;
    }
    report_stopped(facts_.location, text);
}

void BoardJob::refuse_file_for_another_board(int elf_size, int board_size)
{
    status_ = EXIT_OTHER_BOARD;
    outcome_ = "other_board";
    report_error(facts_.location, "the file is compiled for " + std::string(board_name(elf_size)) +
                                      ", but this board is " + board_name(board_size) +
                                      "; nothing was written (configure and recompile for this board)");
}

// True lets the upload go on and leaves status_ alone; false records the refusal first.
bool BoardJob::accept_file_too_large()
{
    if (settings_.yes) {
        report_note(facts_.location, "the file holds data beyond the board's " +
                                         std::to_string(device_code_size(device_)) +
                                         " bytes; writing only what fits (--yes)");
        return true;
    }
    status_ = EXIT_TOO_LARGE;
    outcome_ = "too_large";
    report_error(facts_.location, "the file holds data beyond the board's " +
                                      std::to_string(device_code_size(device_)) +
                                      " bytes; nothing was written (--yes writes only what fits)");
    return false;
}

// Restarts the count for a new range, so later messages count blocks of the latest range only.
void BoardJob::progress_range(int range)
{
    total_ = range;
    count_ = 0;
}

void BoardJob::progress_advance()
{
    // Counted before the report, so a range of 60 is shown as 1 to 60, not 0 to 59.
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
    report_note(facts_.location, "its bootloader is outdated; writing the new one (the board is away for about 8 s)");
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
        outcome_ = "written";
        break;
    case OperationOutcome::rebooted:
        report_written(facts_.location, count_);
        report_rebooted(facts_.location);
        status_ = EXIT_OK;
        outcome_ = "rebooted";
        break;
    // A board that was written but did not reboot also counts as a failure; only outcome_ tells
    // the two apart.
    case OperationOutcome::not_rebooted:
    case OperationOutcome::failed:
        report_error(facts_.location, op.failure);
        status_ = EXIT_FAILED;
        outcome_ = outcome == OperationOutcome::failed ? "failed" : "not_rebooted";
        break;
    }
}
