// An operation on one board, without a window: program it (write the
// firmware image, then leave the board in its bootloader or reboot it) or
// just reboot it, with the two detours a program operation may need on the
// way: writing the board's EEPROM through a small writer program that runs
// on the board, and replacing an outdated bootloader of the Zintra Kilo and
// Zintra Mike.
//
// The operation advances one step per call of operation_step, and one step
// reports at most one block (the blocks of the image go to the board a few
// at a time while it takes them quickly, each reported by its own step), so
// the front end keeps its own loop: the Loader
// steps its one operation from its window's idle events, the command-line
// loader steps one operation per board, each on a thread of its own.  All
// that an operation touches is in its Operation record, apart from the image
// and the EEPROM writer image, which it only reads; so operations on
// different boards run side by side.  The front end sees progress and the
// outcome through OperationFrontEnd, and the log lines through verbose_log.
#pragma once

#include <cstdint>
#include <string>

#include "bootloader/block_protocol.h"
#include "bootloader/bootloader_device.h"
#include "bootloader/hid_access.h"
#include "firmware/firmware_image.h"

enum { OPERATION_PROGRAM = 1, OPERATION_REBOOT = 2 };

// The steps, the values of Operation::state.
enum {
    STEP_IDLE = 0,
    STEP_PROGRAM = 1,         // next block of the image (or first the update, or the EEPROM writer)
    STEP_REBOOT = 2,          // reboot request, then wait for the board to leave
    STEP_EEPROM_REBOOT = 3,   // reboot into the EEPROM writer just written
    STEP_EEPROM_WAIT = 4,     // wait for the board to come back after the writer ran
    STEP_UPDATE_WRITE = 5,    // next block of the bootloader updater
    STEP_UPDATE_TRIGGER = 6,  // trigger the update, then wait for the board to leave
    STEP_UPDATE_WAIT = 7,     // wait for the board to come back with its new bootloader
};

enum class OperationOutcome {
    failed,        // a write failed, the board did not come back, or it ignored the update trigger
    written,       // the image is on the board, which stays in its bootloader
    not_rebooted,  // the board did not leave after the reboot request; it is still open
    rebooted,      // the board left after the reboot request
};

struct Operation;

// What an operation tells its front end, and asks it.  Every call comes from
// the thread that steps the operation.
class OperationFrontEnd {
public:
    virtual ~OperationFrontEnd() = default;

    // The checks before a program operation, with the answers the Loader's
    // boxes allow: a file built for another board is only refused (nothing
    // is written); one with data beyond the chip may go on, writing only
    // what fits (true), or not.
    virtual void refuse_file_for_another_board(int elf_size, int board_size) = 0;
    virtual bool accept_file_too_large() = 0;

    // The operation has begun (its state is the kind); progress follows.
    virtual void began() {}

    // Progress: shown when a program operation begins and hidden once the
    // image is complete or the operation ends.  The range is the number of
    // image blocks that hold data, or 80 (tenths of a second) while the
    // board installs a new bootloader; advance counts one image block.
    virtual void progress_show() {}
    virtual void progress_hide() {}
    virtual void progress_range(int range) { (void)range; }
    virtual void progress_value(int value) { (void)value; }
    virtual void progress_advance() {}
    virtual void progress_text(const char* text) { (void)text; }
    // The pass over the image's blocks begins (again, after an update).
    virtual void image_pass(int blocks) { (void)blocks; }

    // The detours: the EEPROM writer has run and the board is back; a new
    // bootloader is being written (the board is away for about 8 s after
    // it); the board is back with a new bootloader of that version (x 100).
    virtual void eeprom_written() {}
    virtual void bootloader_update_begins() {}
    virtual void bootloader_updated(int version) { (void)version; }

    // Asked once the image is complete (and for the log line of each block):
    // reboot the board now, or leave it in its bootloader?
    virtual bool reboot_when_written() = 0;

    // The operation has ended; its state is 0 again.
    virtual void finished(const Operation& op, OperationOutcome outcome) = 0;
};

constexpr int OPERATION_BLOCK_BUFFER = 1024;  // the largest block of any model

// Image blocks handed to the board in one run (hid_write_blocks), ahead of
// their own steps: each step still reports its one block, in order, and the
// block that the board did not take is finished by its own step.
struct BlockRun {
    int blocks[HID_RUN_BLOCKS] = {};
    int count = 0;         // blocks in the run
    int taken = 0;         // of them, the ones the board took
    int used = 0;          // of those, the ones whose step has come
    HidFirstAttempt next;  // the first attempt at the block after the taken ones
    int length = 1;        // blocks the next run asks for, more while the board takes them quickly
};

struct Operation {
    // The board, and the EEPROM writer image still to be written, are kept
    // where their holder keeps them (the Loader: in its process-wide
    // variables; the command line: per board).
    Operation(BootloaderDevice*& holder, int& writer_length, int& writer_offset, OperationFrontEnd* front)
        : device(holder), eeprom_length(writer_length), eeprom_offset(writer_offset), front_end(front)
    {
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // The board: the operation closes it when a reboot makes it leave, and
    // opens it again when it comes back from the EEPROM writer or the
    // updater.
    BootloaderDevice*& device;
    // The EEPROM writer image (eeprom_writer_image) still to be written:
    // its length (0: none, or all sent) and the offset of its next block.
    int& eeprom_length;
    int& eeprom_offset;
    OperationFrontEnd* front_end;
    const FirmwareImage* image = &firmware_image;

    int state = STEP_IDLE;
    unsigned wait_rounds = 0;  // failed attempts to find the board again (steps 4 and 7)
    // While not 0 no bootloader update is tried; counted down by reboot
    // requests.  Kept from one operation to the next.
    int update_holdoff = 0;
    int block_cursor = -1;  // of the pass over the image or the updater

    const UpdaterImage* updater = nullptr;
    int update_target_version = 0;

    // Where the board was plugged in when it last left (for a reboot or a
    // detour): only a board there is taken up again after a detour; another
    // board in bootloader mode has had none of this operation's checks.  ""
    // when the system does not tell, which accepts any board.
    std::string left_from;
    // How the board is opened again after a detour.
    BoardAccess access = BoardAccess::shared;

    // Why the operation failed, in words, and the image block it could not
    // write (-1 when the failure was not an image block).
    std::string failure;
    int failed_block = -1;

    uint8_t block_buffer[OPERATION_BLOCK_BUFFER];

    BlockRun run;
    uint8_t run_buffer[HID_RUN_BLOCKS * OPERATION_BLOCK_BUFFER];
    // While this answers true (nullptr: always) a run goes on to its next
    // block; asked from the board's writer thread.  The command line stops
    // a run when a signal comes.
    bool (*go_on)() = nullptr;
    // Runs are kept short while a window waits for each of them (the
    // Loader's); a front end that has nothing else to do meanwhile (the
    // command line) asks for runs of the full length from the first block,
    // which only the board's pace, a block it does not take and go_on end.
    bool full_runs = false;
};

// Begins an operation of that kind on the board in the slot, which must be
// open; the checks of a program operation (operation_checks.h) come first.
void operation_begin(Operation& op, int kind);

// Does the step of the current state; true when another step follows.
// Nothing is done in state 0.
bool operation_step(Operation& op);

// Image blocks that the board has taken and whose steps are still to come
// (they write nothing more).
int operation_blocks_ahead(const Operation& op);

// The bootloader version (x 100) that a program operation beginning now
// would install before writing the image, or 0 when it would install none.
int bootloader_update_due(const Operation& op);

// Asks the board up to 50 times, 50 ms apart, whether it has left; true
// when it did.  The board is not closed here.
bool wait_until_offline(BootloaderDevice* device);

// The geometry of the board's model (the block view of the image needs it).
BoardGeometry board_geometry(const BootloaderDevice* device);

// The checks of a program operation on a file that has just been read into
// the image and cross-checked against its ELF file (elf_size: the code size
// of the board it was built for, 0 when unknown), for a board of that code
// size.  Asks the front end where the file is doubtful.
enum class FileCheck { accepted, other_board, too_large_declined };
FileCheck check_program_file(OperationFrontEnd& front_end, int elf_size, int board_size, const FirmwareImage* image);
