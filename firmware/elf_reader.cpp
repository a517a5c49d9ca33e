// ELF32 reader: header, section and program header tables, section names,
// board recognition from the symbol table, and the block view of the
// loadable data.
//
// Every offset and size comes from the file and is checked against the bytes
// actually held before anything is read; a file whose header, tables, names
// or contents do not lie inside those bytes is not usable.  The checks use
// 64-bit sums, so no 32-bit offset + size can wrap.
#include "firmware/elf.h"

#include "firmware/board_models.h"

#include <cstring>

ElfImage elf_image;

namespace {

constexpr uint32_t SECTION_NOBITS = 8;  // occupies no file bytes (.bss, .noinit)
constexpr uint32_t SECTION_ALLOCATED = 0x2;
constexpr uint32_t SEGMENT_LOADABLE = 1;
constexpr uint16_t MACHINE_ARM = 40;
constexpr uint16_t MACHINE_AVR = 83;
constexpr size_t HEADER_SIZE = 52;
constexpr size_t SECTION_ENTRY_SIZE = 40;
constexpr size_t SEGMENT_ENTRY_SIZE = 32;
constexpr size_t SYMBOL_ENTRY_SIZE = 16;

// The length of the bytes elf_parse was given; ElfImage points into them.
size_t file_length = 0;

bool inside_file(uint64_t offset, uint64_t size)
{
    return offset <= file_length && size <= file_length - offset;
}

uint16_t read16(const uint8_t* p)
{
    if (elf_image.big_endian) return uint16_t(p[0] << 8 | p[1]);
    return uint16_t(p[1] << 8 | p[0]);
}

uint32_t read32(const uint8_t* p)
{
    if (elf_image.big_endian) return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// A table entry's fields, one 32-bit word each and in the file's order.
template <size_t N>
void read_words(const uint8_t* entry, uint32_t* const (&fields)[N])
{
    for (size_t i = 0; i < N; ++i) *fields[i] = read32(entry + 4 * i);
}

// The file bytes a section holds: none for a section that occupies no file
// space, whatever its size says.
uint32_t section_file_size(const ElfSection& s)
{
    return s.contents ? s.size : 0;
}

// A name inside a string table, bounded by the table's end.  Returns false
// when the offset is not inside the table.
struct BoundedText {
    const char* text;
    size_t length;
};

bool text_at(const ElfSection& table, uint32_t offset, BoundedText* out)
{
    uint32_t size = section_file_size(table);
    if (offset >= size) return false;
    const char* start = reinterpret_cast<const char*>(table.contents) + offset;
    const void* end = std::memchr(start, 0, size - offset);
    out->text = start;
    out->length = end ? size_t(static_cast<const char*>(end) - start) : size - offset;
    return true;
}

bool text_equals(const BoundedText& t, const char* literal)
{
    size_t n = std::strlen(literal);
    return t.length == n && std::memcmp(t.text, literal, n) == 0;
}

// What "%d" would read from the text: leading white space, an optional sign,
// then decimal digits, anything after them ignored.  Large values saturate
// instead of overflowing; every caller only asks whether the number is in
// 0..63.  Returns false when there are no digits.
bool read_decimal(const char* p, size_t length, long* value)
{
    size_t i = 0;
    while (i < length && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < length && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
    size_t first_digit = i;
    long v = 0;
    while (i < length && p[i] >= '0' && p[i] <= '9') {
        if (v < 1000000) v = v * 10 + (p[i] - '0');
        ++i;
    }
    if (i == first_digit) return false;
    *value = negative ? -v : v;
    return true;
}

bool segment_overlaps(const ElfSegment& s, uint32_t address, uint32_t length)
{
    if (s.type != SEGMENT_LOADABLE || s.file_size == 0) return false;
    uint64_t start = s.physical_address;
    uint64_t end = start + s.file_size;
    return start < uint64_t(address) + length && end > address;
}

int avr_code_size(const ElfSection& symtab, const ElfSection& strtab)
{
    uint64_t vector_mask = 0;
    uint32_t stack = 0;
    uint32_t count = section_file_size(symtab) / SYMBOL_ENTRY_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = symtab.contents + size_t(i) * SYMBOL_ENTRY_SIZE;
        BoundedText name;
        if (!text_at(strtab, read32(entry), &name)) continue;
        if (text_equals(name, "__stack")) {
            stack = read32(entry + 4);
            continue;
        }
        static const char prefix[] = "__vector_";
        const size_t prefix_length = sizeof prefix - 1;
        if (name.length < prefix_length || std::memcmp(name.text, prefix, prefix_length) != 0) continue;
        long k;
        if (!read_decimal(name.text + prefix_length, name.length - prefix_length, &k)) continue;
        if (k < 0 || k > 63) return 0;
        vector_mask |= uint64_t(1) << k;
    }
    for (const BoardModel& m : board_model_table)
        if (m.elf.arch == ElfArch::avr && vector_mask == m.elf.avr_vectors && stack == m.elf.stack) return m.code_size;
    return 0;
}

int arm_code_size(const ElfSection& symtab, const ElfSection& strtab)
{
    bool found = false;
    uint32_t estack = 0;
    uint32_t count = section_file_size(symtab) / SYMBOL_ENTRY_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = symtab.contents + size_t(i) * SYMBOL_ENTRY_SIZE;
        BoundedText name;
        if (!text_at(strtab, read32(entry), &name) || !text_equals(name, "_estack")) continue;
        estack = read32(entry + 4);
        found = true;
    }
    if (!found) return 0;
    for (const BoardModel& m : board_model_table)
        if (m.elf.arch == ElfArch::arm && estack == m.elf.stack) return m.code_size;
    return 0;
}

}  // namespace

int elf_parse(const uint8_t* bytes, size_t length)
{
    std::memset(&elf_image, 0, sizeof elf_image);
    file_length = bytes ? length : 0;

    static const uint8_t magic[4] = {0x7F, 'E', 'L', 'F'};
    if (file_length < 4 || std::memcmp(bytes, magic, 4) != 0) return -1;
    if (file_length < 5 || bytes[4] != 1) return -2;
    if (file_length < 6 || (bytes[5] != 1 && bytes[5] != 2)) return -3;
    elf_image.big_endian = bytes[5] == 2;

    // A file too short for its header has no header size to speak of.
    if (file_length < HEADER_SIZE) return -5;
    uint16_t type = read16(bytes + 16);
    elf_image.machine = read16(bytes + 18);
    uint32_t segment_table = read32(bytes + 28);
    uint32_t section_table = read32(bytes + 32);
    uint16_t header_size = read16(bytes + 40);
    uint16_t segment_entry_size = read16(bytes + 42);
    uint16_t segment_count = read16(bytes + 44);
    uint16_t section_entry_size = read16(bytes + 46);
    uint16_t section_count = read16(bytes + 48);
    uint16_t name_table_index = read16(bytes + 50);

    if (type != 2) return -4;
    if (header_size != HEADER_SIZE) return -5;
    if (section_entry_size != SECTION_ENTRY_SIZE) return -6;
    if (segment_entry_size != SEGMENT_ENTRY_SIZE) return -7;

    int sections = section_count < ELF_MAX_SECTIONS ? section_count : ELF_MAX_SECTIONS;
    if (sections > 0 && !inside_file(section_table, uint64_t(sections) * SECTION_ENTRY_SIZE)) return -6;
    for (int i = 0; i < sections; ++i) {
        const uint8_t* h = bytes + section_table + size_t(i) * SECTION_ENTRY_SIZE;
        ElfSection& s = elf_image.sections[i];
        uint32_t* const fields[] = {&s.name, &s.type, &s.flags, &s.address,   &s.offset,
                                    &s.size, &s.link, &s.info,  &s.alignment, &s.entry_size};
        read_words(h, fields);
        s.name_text = "";
        if (s.type == SECTION_NOBITS) {
            s.contents = nullptr;
        } else {
            if (!inside_file(s.offset, s.size)) return -6;
            s.contents = bytes + s.offset;
        }
    }
    elf_image.section_count = sections;

    if (name_table_index != 0 && name_table_index < sections) {
        const ElfSection& table = elf_image.sections[name_table_index];
        uint32_t size = section_file_size(table);
        for (int i = 0; i < sections && size != 0; ++i) {
            ElfSection& s = elf_image.sections[i];
            if (s.name >= size) continue;
            // name_text is used as a C string: it must end inside the table.
            const char* name = reinterpret_cast<const char*>(table.contents) + s.name;
            if (!std::memchr(name, 0, size - s.name)) return -6;
            s.name_text = name;
        }
    }

    int segments = segment_count < ELF_MAX_SEGMENTS ? segment_count : ELF_MAX_SEGMENTS;
    if (segments == 0) return 0;
    if (sections == 0) return -8;
    if (!inside_file(segment_table, uint64_t(segments) * SEGMENT_ENTRY_SIZE)) return -7;
    for (int i = 0; i < segments; ++i) {
        const uint8_t* h = bytes + segment_table + size_t(i) * SEGMENT_ENTRY_SIZE;
        ElfSegment& g = elf_image.segments[i];
        uint32_t* const fields[] = {&g.type,      &g.offset,      &g.virtual_address, &g.physical_address,
                                    &g.file_size, &g.memory_size, &g.flags,           &g.alignment};
        read_words(h, fields);
        bool at_section = false;
        for (int k = 0; k < sections && !at_section; ++k) at_section = elf_image.sections[k].offset == g.offset;
        if (!at_section || !inside_file(g.offset, g.file_size)) {
            elf_image.segment_count = i;
            return -8;
        }
        g.contents = bytes + g.offset;
        elf_image.segment_count = i + 1;
    }
    return 0;
}

const ElfSection* elf_find_section(const char* name)
{
    for (int i = 0; i < elf_image.section_count; ++i)
        if (std::strcmp(elf_image.sections[i].name_text, name) == 0) return &elf_image.sections[i];
    return nullptr;
}

int elf_board_code_size()
{
    if (elf_image.machine != MACHINE_AVR && elf_image.machine != MACHINE_ARM) return 0;
    const ElfSection* symtab = elf_find_section(".symtab");
    const ElfSection* strtab = elf_find_section(".strtab");
    if (!symtab || !strtab) return 0;
    if (elf_image.machine == MACHINE_AVR) return avr_code_size(*symtab, *strtab);
    return arm_code_size(*symtab, *strtab);
}

int elf_block_has_data(uint32_t address, uint32_t length)
{
    for (int i = 0; i < elf_image.segment_count; ++i)
        if (segment_overlaps(elf_image.segments[i], address, length)) return 1;
    return 0;
}

void elf_read_block(uint32_t address, uint32_t length, uint8_t* destination)
{
    std::memset(destination, 0xFF, length);
    uint64_t block_end = uint64_t(address) + length;
    for (int i = 0; i < elf_image.segment_count; ++i) {
        const ElfSegment& s = elf_image.segments[i];
        if (!segment_overlaps(s, address, length)) continue;
        uint64_t start = s.physical_address;
        uint64_t end = start + s.file_size;
        uint64_t from = start > address ? start : address;
        uint64_t to = end < block_end ? end : block_end;
        std::memcpy(destination + (from - address), s.contents + (from - start), size_t(to - from));
    }
}

int elf_eeprom_data(uint8_t* destination, int maximum)
{
    for (int i = 0; i < elf_image.section_count; ++i) {
        const ElfSection& s = elf_image.sections[i];
        if (!(s.flags & SECTION_ALLOCATED) || std::strcmp(s.name_text, ".eeprom") != 0) continue;
        uint32_t size = section_file_size(s);
        int count = maximum <= 0 ? 0 : size < uint32_t(maximum) ? int(size) : maximum;
        if (count > 0) std::memcpy(destination, s.contents, size_t(count));
        return count;
    }
    return 0;
}
