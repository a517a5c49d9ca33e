// Whether a file may be written to a board: built for it, and within it.
#include "operation/operation.h"

#include "platform/verbose_log.h"

FileCheck check_program_file(OperationFrontEnd& front_end, int elf_size, int board_size, const FirmwareImage* image)
{
    verbose_log("Code size from .elf file = %d", elf_size);
    if (elf_size > 0 && board_size > 0 && elf_size != board_size) {
        front_end.refuse_file_for_another_board(elf_size, board_size);
        return FileCheck::other_board;
    }
    // A board as large as the image or larger cannot be too small for it.
    if (!image_range_has_data_of(image, board_size, IMAGE_SIZE - 1)) return FileCheck::accepted;
    verbose_log("file contains data beyond chip capacity");
    if (!front_end.accept_file_too_large()) return FileCheck::too_large_declined;
    verbose_log("user accepted file too large!");
    return FileCheck::accepted;
}
