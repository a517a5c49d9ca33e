/*
 * Lays out an ELF32 file front to back in one byte vector, with the section header table last.
 * Offsets are known only once contents are placed, so build() collects the section headers in
 * memory as it goes, and writes the program headers and the rest of the file header at the end.
 * Multi-byte fields go through put16 and put32, which apply the chosen byte order.
 */
#include "elf_builder.h"

namespace {

void align4(std::vector<uint8_t>& bytes)
{
    while (bytes.size() % 4) bytes.push_back(0);
}

// Appends a zero-terminated string and returns where it starts, the form in which ELF headers
// refer to names. The tables begin with one zero byte, so offset 0 stays the empty name and the
// first text added gets 1.
uint32_t add_text(std::vector<uint8_t>& table, const std::string& text)
{
    uint32_t at = uint32_t(table.size());
    table.insert(table.end(), text.begin(), text.end());
    table.push_back(0);
    return at;
}

}  // namespace

// Grows the buffer if the field reaches past its end, then stores the value in the file's byte
// order: 0x1234 becomes 34 12, or 12 34 when big_endian is set.
void ElfBuilder::put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) const
{
    if (bytes.size() < at + 2) bytes.resize(at + 2);
    for (int i = 0; i < 2; ++i) bytes[at + (big_endian ? 1 - i : i)] = uint8_t(value >> (8 * i));
}

void ElfBuilder::put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) const
{
    if (bytes.size() < at + 4) bytes.resize(at + 4);
    for (int i = 0; i < 4; ++i) bytes[at + (big_endian ? 3 - i : i)] = uint8_t(value >> (8 * i));
}

std::vector<uint8_t> ElfBuilder::build()
{
    struct Header {
        uint32_t name, type, flags, address, offset, size, link;
    };
    std::vector<uint8_t> out(52, 0);
    out[0] = 0x7F, out[1] = 'E', out[2] = 'L', out[3] = 'F';
    out[4] = 1;
    out[5] = big_endian ? 2 : 1;
    out[6] = 1;

    // Only room is reserved here: the entries need section_offsets, which the loop over the
    // sections fills.
    segment_table = uint32_t(out.size());
    out.resize(out.size() + 32 * segments.size(), 0);

    std::vector<uint8_t> names(1, 0);
    std::vector<Header> headers(1, Header{0, 0, 0, 0, 0, 0, 0});
    section_offsets.clear();
    for (const Section& s : sections) {
        align4(out);
        uint32_t offset = uint32_t(out.size());
        section_offsets.push_back(offset);
        // Type 8 is NOBITS: such a section gets an offset and a size in its header but takes no
        // bytes in the file.
        if (s.type != 8) out.insert(out.end(), s.data.begin(), s.data.end());
        uint32_t size = s.size_override ? s.size_override : uint32_t(s.data.size());
        headers.push_back(Header{add_text(names, s.name), s.type, s.flags, s.address, offset, size, 0});
    }
    if (with_symbol_table) {
        std::vector<uint8_t> strings(1, 0);
        std::vector<uint8_t> table(16, 0);  // entry 0, the null symbol
        for (const Symbol& sym : symbols) {
            size_t at = table.size();
            table.resize(at + 16, 0);
            put32(table, at, add_text(strings, sym.name));
            put32(table, at + 4, sym.value);
            table[at + 12] = 0x10;          // global, no type
            put16(table, at + 14, 0xFFF1);  // absolute
        }
        align4(out);
        uint32_t symtab = uint32_t(out.size());
        out.insert(out.end(), table.begin(), table.end());
        uint32_t strtab = uint32_t(out.size());
        out.insert(out.end(), strings.begin(), strings.end());
        // .symtab must link to its string table, whose header is not pushed yet. With one listed
        // section, headers holds 2 entries here, so .symtab becomes index 2 and .strtab index 3.
        uint32_t strtab_index = uint32_t(headers.size() + 1);
        headers.push_back(Header{add_text(names, ".symtab"), 2, 0, 0, symtab, uint32_t(table.size()), strtab_index});
        headers.push_back(Header{add_text(names, ".strtab"), 3, 0, 0, strtab, uint32_t(strings.size()), 0});
    }
    // The table contains its own name, so that name must be added before the bytes are copied and
    // the size is taken.
    uint32_t shstrtab_name = add_text(names, ".shstrtab");
    uint32_t shstrtab = uint32_t(out.size());
    out.insert(out.end(), names.begin(), names.end());
    headers.push_back(Header{shstrtab_name, 3, 0, 0, shstrtab, uint32_t(names.size()), 0});

    align4(out);
    section_table = uint32_t(out.size());
    for (const Header& h : headers) {
        size_t at = out.size();
        out.resize(at + 40, 0);
        put32(out, at + SH_NAME, h.name);
        put32(out, at + SH_TYPE, h.type);
        put32(out, at + SH_FLAGS, h.flags);
        put32(out, at + 12, h.address);
        put32(out, at + SH_OFFSET, h.offset);
        put32(out, at + SH_SIZE, h.size);
        put32(out, at + 24, h.link);
        put32(out, at + 32, 1);
        if (h.type == 2) put32(out, at + 36, 16);
    }

    for (size_t i = 0; i < segments.size(); ++i) {
        const Segment& g = segments[i];
        const Section& s = sections.at(size_t(g.section));
        size_t at = segment_table + 32 * i;
        // An explicit file_size of 0 is kept, as only a negative value selects the data size. For
        // memory_size, 0 is the default and gives the file size.
        uint32_t file_size = g.file_size < 0 ? uint32_t(s.data.size()) : uint32_t(g.file_size);
        put32(out, at, g.type);
        put32(out, at + PH_OFFSET, section_offsets[size_t(g.section)]);
        put32(out, at + 8, g.virtual_address);
        put32(out, at + 12, g.physical_address);
        put32(out, at + PH_FILESZ, file_size);
        put32(out, at + 20, g.memory_size ? g.memory_size : file_size);
        put32(out, at + 24, 5);
        put32(out, at + 28, 1);
    }

    put16(out, ELF_TYPE, type);
    put16(out, ELF_MACHINE, machine);
    put32(out, 20, 1);
    put32(out, ELF_PHOFF, segments.empty() ? 0 : segment_table);
    put32(out, ELF_SHOFF, section_table);
    put16(out, ELF_EHSIZE, 52);
    put16(out, ELF_PHENTSIZE, 32);
    put16(out, ELF_PHNUM, uint16_t(segments.size()));
    put16(out, ELF_SHENTSIZE, 40);
    put16(out, ELF_SHNUM, uint16_t(headers.size()));
    // The section name table's header was pushed last, so its index is the count less one.
    put16(out, ELF_SHSTRNDX, uint16_t(headers.size() - 1));
    return out;
}

std::vector<ElfBuilder::Symbol> avr_symbols(int last_vector, uint32_t stack)
{
    std::vector<ElfBuilder::Symbol> symbols;
    for (int k = 1; k <= last_vector; ++k) symbols.push_back({"__vector_" + std::to_string(k), 0x100});
    symbols.push_back({"__vector_default", 0});
    symbols.push_back({"__stack", stack});
    return symbols;
}
