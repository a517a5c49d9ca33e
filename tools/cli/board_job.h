// One board written by zintra_cli: the command line's front end of the
// operation core, and the run of one operation on one board.
#pragma once

#include <string>

#include "operation/operation.h"
#include "tools/cli/exit_status.h"
#include "tools/cli/report.h"

struct JobSettings {
    int elf_size = 0;      // the board the ELF file beside the HEX file was built for; 0: unknown
    bool reboot = true;    // reboot the board once it is written
    bool yes = false;      // write a file too large for the board
    bool dry_run = false;  // check and say what would be written, write nothing
};

class BoardJob : public OperationFrontEnd {
public:
    BoardJob(const BoardFacts& facts, BootloaderDevice* device, const JobSettings& settings);
    ~BoardJob() override;
    BoardJob(const BoardJob&) = delete;
    BoardJob& operator=(const BoardJob&) = delete;

    // Checks the file against the board, then writes it and reboots the
    // board as asked.  Runs on the calling thread until the operation ends,
    // or until a signal asks the program to end: then the step under way
    // (at most one block) is finished, no other follows, and the board's
    // state is reported.
    void run();

    const BoardFacts& facts() const { return facts_; }
    int status() const { return status_; }  // an EXIT_ value
    // How it ended, in one word: "rebooted", "written", "checked" (dry
    // run), "failed", "not_rebooted", "other_board", "too_large",
    // "interrupted".
    const char* outcome() const { return outcome_; }

    // OperationFrontEnd
    void refuse_file_for_another_board(int elf_size, int board_size) override;
    bool accept_file_too_large() override;
    void progress_range(int range) override;
    void progress_advance() override;
    void image_pass(int blocks) override;
    void eeprom_written() override;
    void bootloader_update_begins() override;
    void bootloader_updated(int version) override;
    bool reboot_when_written() override;
    void finished(const Operation& op, OperationOutcome outcome) override;

private:
    BoardFacts facts_;
    JobSettings settings_;
    BootloaderDevice* device_;
    int eeprom_length_ = 0;
    int eeprom_offset_ = 0;
    Operation op_;
    int status_ = EXIT_FAILED;
    int total_ = 0;
    int count_ = 0;
    const char* outcome_ = "failed";

    void dry_run();
    void report_interrupted();
};
