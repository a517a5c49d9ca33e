// The ELF file beside the HEX file: board recognition, cross-check against the
// firmware image, and the EEPROM writer image built from its .eeprom section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int ELF_MAX_SECTIONS = 128;
constexpr int ELF_MAX_SEGMENTS = 64;
constexpr size_t ELF_MAX_FILE_SIZE = 33554432;  // 32 MiB

struct ElfSection {
    uint32_t name, type, flags, address, offset, size, link, info, alignment, entry_size;
    const uint8_t* contents;  // the file bytes from `offset` on; nullptr for a
                              // section without file bytes (type 8, .bss)
    const char* name_text;    // "" unless resolved from the name table
};

struct ElfSegment {
    uint32_t type, offset, virtual_address, physical_address, file_size, memory_size, flags, alignment;
    const uint8_t* contents;
};

struct ElfImage {
    bool big_endian;
    uint16_t machine;
    int section_count;
    ElfSection sections[ELF_MAX_SECTIONS];
    int segment_count;
    ElfSegment segments[ELF_MAX_SEGMENTS];
};

// The one parsed ELF file.  Its section and segment contents point into the
// bytes given to elf_parse, which must outlive every use of the image; the
// calls below read only this image and never look outside those bytes.
extern ElfImage elf_image;

// Where a build leaves the ELF file of a HEX file: the same path with
// ".elf" for its ".hex" (or ".HEX") ending; "" when it has neither.
std::string elf_file_beside(const std::string& hex_path);

// The board code size the ELF file at `elf_path` was built for, when its
// program is the one in the firmware image, or 0 (also for the path "").
// Only a check that returns non-zero can leave an EEPROM writer image
// waiting (its own); every other result leaves none.
int elf_cross_check(const std::string& elf_path);
// 0, or -1..-8 when the bytes are not a usable ELF file.  Besides the checks
// of the format, every table, name and content must lie inside the bytes
// given: a file too short for its header gives -5, a section table, section
// contents or a name outside the bytes -6, a program header table outside
// them -7, segment contents outside them -8.
int elf_parse(const uint8_t* bytes, size_t length);

// The first section of that name, or nullptr.
const ElfSection* elf_find_section(const char* name);

// The code size of the board model the program was built for, told by its
// symbols as the board table's ELF signatures say (an AVR or ARM build with a
// symbol table), or 0 when no model's signature fits.
int elf_board_code_size();

// Whether a loadable segment's file bytes (by physical address) overlap
// [address, address + length): 1 or 0.
int elf_block_has_data(uint32_t address, uint32_t length);

// Fills `length` bytes at `destination` with the loadable segments' bytes of
// that range, 0xFF where no segment has file bytes.
void elf_read_block(uint32_t address, uint32_t length, uint8_t* destination);

// Copies up to `maximum` bytes of the allocated ".eeprom" section and returns
// how many; 0 without such a section (or for a maximum that is not positive).
int elf_eeprom_data(uint8_t* destination, int maximum);

// The EEPROM writer image: routine at 0-51, parameter block at 52-55, the
// EEPROM bytes from 56.  One spare block of 0xFF follows the 16384 bytes so
// that the step that writes one block past the end never reads outside it.
constexpr int EEPROM_WRITER_SIZE = 16384;
constexpr int EEPROM_WRITER_ROUTINE_SIZE = 52;
constexpr int EEPROM_DATA_OFFSET = 56;
constexpr int EEPROM_MAX_DATA = EEPROM_WRITER_SIZE - EEPROM_DATA_OFFSET;  // 16328
constexpr int EEPROM_WRITER_SPARE = 1024;

extern uint8_t eeprom_writer_image[EEPROM_WRITER_SIZE + EEPROM_WRITER_SPARE];
extern int eeprom_writer_length;  // n + 56 while EEPROM data waits, else 0
extern int eeprom_write_offset;   // next block-sized piece to write
extern const uint8_t eeprom_writer_routine[EEPROM_WRITER_ROUTINE_SIZE];

// The bootloader's word address W that the routine jumps to when it is done:
// the model's row of the board table says it for the AVR models (the code
// size divided by 2); any other code size gets 0x1F00.
uint16_t eeprom_writer_bootloader_word(int code_size);

// Fills the writer image from the parsed ELF file's .eeprom data for a board
// of that code size (routine, parameter block, data; the rest of the 16384
// bytes cleared) and sets eeprom_writer_length (n + 56, or 0 without data)
// and eeprom_write_offset.  Returns n.
int eeprom_writer_prepare(int code_size);

struct FirmwareImage;

// An ELF file to be written as it is: the image becomes its loadable data
// (placed by physical address; on AVR only the flash below 0x800000), the
// board it was built for is recognised from its symbols (code_size, 0 when
// not), and its .eeprom data is prepared for that board.  0; -1 when the
// bytes are not a usable ELF file; -2 when a segment has data at or beyond
// the image's end (its address in `beyond`).  Every result but 0 leaves no
// EEPROM writer image waiting.
int elf_read_program(const uint8_t* bytes, size_t length, FirmwareImage* image, int* code_size, uint32_t* beyond);

// Leaves no EEPROM writer image waiting.  A prepared image belongs to the
// operation whose cross-check prepared it: every other way out drops it, so
// that it can never reach another board or follow another file.
void eeprom_writer_discard();
