// Builds small ELF32 files in memory for the reader's tests: a header, a
// program header table, the listed sections' contents, a symbol table with
// its string table, the section name table and the section header table.
// Tests patch the result with put16/put32 to make it malformed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ElfBuilder {
    struct Section {
        std::string name;
        uint32_t type = 1;  // PROGBITS
        uint32_t flags = 0x2;
        uint32_t address = 0;
        std::vector<uint8_t> data;
        uint32_t size_override = 0;  // non-zero: the header's size field
    };
    struct Segment {
        int section;  // index into `sections`; the segment starts at its contents
        uint32_t physical_address;
        uint32_t virtual_address;
        uint32_t type = 1;
        int64_t file_size = -1;  // -1: the section's data size
        uint32_t memory_size = 0;
    };
    struct Symbol {
        std::string name;
        uint32_t value;
    };

    bool big_endian = false;
    uint16_t machine = 83;
    uint16_t type = 2;
    bool with_symbol_table = true;
    std::vector<Section> sections;
    std::vector<Segment> segments;
    std::vector<Symbol> symbols;

    // Filled by build(): where things went.
    uint32_t segment_table = 0;
    uint32_t section_table = 0;
    std::vector<uint32_t> section_offsets;  // file offset of each listed section

    std::vector<uint8_t> build();

    // The header's index of `sections[i]` (section 0 is the null section).
    static int header_index(int i) { return i + 1; }

    void put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) const;
    void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) const;
};

// Header field offsets.
constexpr size_t ELF_TYPE = 16, ELF_MACHINE = 18, ELF_PHOFF = 28, ELF_SHOFF = 32, ELF_EHSIZE = 40, ELF_PHENTSIZE = 42,
                 ELF_PHNUM = 44, ELF_SHENTSIZE = 46, ELF_SHNUM = 48, ELF_SHSTRNDX = 50;
// Section header field offsets.
constexpr size_t SH_NAME = 0, SH_TYPE = 4, SH_FLAGS = 8, SH_OFFSET = 16, SH_SIZE = 20;
// Program header field offsets.
constexpr size_t PH_OFFSET = 4, PH_FILESZ = 16;

// The symbols that avr-libc's start-up code defines for a chip: __vector_1
// to __vector_<last>, __vector_default and __stack.
std::vector<ElfBuilder::Symbol> avr_symbols(int last_vector, uint32_t stack);
