// Any bytes through the ELF reader: parsing, board recognition, the block
// view of every segment and the .eeprom copy into the writer image.  The
// reader must stay inside the input whatever its offsets and sizes say.
#include "firmware/elf.h"

#include <cstdint>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (elf_parse(size ? data : nullptr, size) < 0) return 0;
    int code = elf_board_code_size();

    uint8_t block[1024];
    for (uint32_t offset = 0; offset < 0x20000; offset += sizeof block) {
        if (elf_block_has_data(offset, sizeof block)) elf_read_block(offset, sizeof block, block);
    }
    // Around each segment's ends as well, wherever they are.
    for (int i = 0; i < elf_image.segment_count; ++i) {
        const ElfSegment& s = elf_image.segments[i];
        uint32_t end = s.physical_address + s.file_size;
        for (uint32_t at : {s.physical_address - 16, s.physical_address, end - 16, end}) {
            elf_read_block(at, 64, block);
            // A range without data reads as erased flash.
            if (!elf_block_has_data(at, 64))
                for (int k = 0; k < 64; ++k)
                    if (block[k] != 0xFF) __builtin_trap();
        }
    }
    elf_find_section(".eeprom");
    eeprom_writer_prepare(code);
    return 0;
}
