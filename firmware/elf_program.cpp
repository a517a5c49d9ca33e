// An ELF file given to be written itself, instead of a HEX file made from it.
#include "firmware/elf.h"
#include "firmware/firmware_image.h"
#include "platform/verbose_log.h"

#include <cstring>

namespace {

constexpr uint16_t MACHINE_AVR = 83;
// AVR toolchains place the other memories (RAM, EEPROM, fuses, lock bits,
// signature) at 0x800000 and above; only what lies below is flash.
constexpr uint32_t AVR_OTHER_MEMORIES = 0x800000;

}  // namespace

int elf_read_program(const uint8_t* bytes, size_t length, FirmwareImage* image, int* code_size, uint32_t* beyond)
{
    *code_size = 0;
    eeprom_writer_discard();
    std::memset(image->data, 0xFF, sizeof image->data);
    std::memset(image->present, 0, sizeof image->present);
    if (elf_parse(bytes, length) < 0) return -1;
    int result = 0;
    for (int i = 0; i < elf_image.segment_count && result == 0; i++) {
        const ElfSegment& segment = elf_image.segments[i];
        if (segment.type != 1 || segment.file_size == 0) continue;
        uint32_t first = segment.physical_address;
        if (elf_image.machine == MACHINE_AVR && first >= AVR_OTHER_MEMORIES) continue;
        uint64_t end = uint64_t(first) + segment.file_size;
        if (end > uint64_t(IMAGE_SIZE)) {
            *beyond = first;
            result = -2;
            break;
        }
        // Later segments overwrite earlier ones, as elf_read_block places them.
        for (uint32_t k = 0; k < segment.file_size; k++) {
            image->data[first + k] = segment.contents[k];
            image->present[first + k] = 1;
        }
    }
    if (result == 0) {
        *code_size = elf_board_code_size();
        verbose_log("elf size appears to be %d", *code_size);
        if (*code_size > 0) {
            int n = eeprom_writer_prepare(*code_size);
            if (n > 0) verbose_log("elf has %d bytes eeprom data", n);
        }
    }
    // Leave no ElfImage pointing into the caller's bytes.
    elf_parse(nullptr, 0);
    return result;
}
