// elf_parse: the order of its checks and its refusal to read outside the
// bytes it was given.
#include "elf_builder.h"
#include "firmware/elf.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include "tests/support/test_names.h"

namespace {

// Damages a small valid ELF file in one or two places and checks which code elf_parse returns,
// then checks the fields it stores and the limits it keeps to. This builder is the common starting
// point: its headers come out as null, .text, .bss, .symtab, .strtab and .shstrtab, and the
// patches address them by those indexes. The tables of mutations run through one parameterised
// test in both byte orders. Patches need the builder after `build`, because it supplies the table
// offsets and writes numbers in the file's byte order.
ElfBuilder small_program(bool big_endian = false)
{
    ElfBuilder b;
    b.big_endian = big_endian;
    b.sections.push_back({".text", 1, 0x6, 0, std::vector<uint8_t>(64, 0x11)});
    b.sections.push_back({".bss", 8, 0x3, 0x800100, std::vector<uint8_t>(), 0x400});
    b.segments.push_back({0, 0, 0});
    b.symbols = avr_symbols(42, 0xAFF);
    return b;
}

// Every file handed to elf_parse lives in its own allocation of exactly its
// size, so that a read past the end shows under the address sanitizer.
int parse(const std::vector<uint8_t>& bytes)
{
    // Static, so that the bytes are still there when a test looks at elf_image after the call.
    static std::vector<uint8_t> held;
    held = bytes;
    // Assigning a short file over a longer one keeps the old capacity, and a read past the end
    // would then land in memory the vector still owns.
    held.shrink_to_fit();
    // An empty vector may return any pointer from data(), so the empty file is passed as null with
    // size 0 to make that case definite.
    return elf_parse(held.empty() ? nullptr : held.data(), held.size());
}

// `change` edits the finished bytes, and `expected` is the exact code, so a file refused by the
// wrong check fails the test too.
struct Mutation {
    const char* what;
    std::function<void(ElfBuilder&, std::vector<uint8_t>&)> change;
    int expected;
};

// googletest finds this by argument lookup and prints the row's text for a parameter instead of a
// dump of the object's bytes.
void PrintTo(const Mutation& m, std::ostream* out)
{
    *out << m.what;
}

class ElfParseCodes : public ::testing::TestWithParam<Mutation> {};

TEST_P(ElfParseCodes, FirstFailingCheckDecides)
{
    for (bool big_endian : {false, true}) {
        // Built anew for each byte order, since the mutation may alter both the builder and the
        // bytes.
        ElfBuilder b = small_program(big_endian);
        std::vector<uint8_t> bytes = b.build();
        GetParam().change(b, bytes);
        EXPECT_EQ(parse(bytes), GetParam().expected) << GetParam().what << (big_endian ? " (big-endian)" : "");
    }
}

// The codes follow the order of the checks: -1 magic, -2 class, -3 encoding, -4 type, -5 header
// size, -6 sections, -7 segment table, -8 segment contents. Rows with two faults pin that order,
// because the earlier check has to win. A segment must start exactly where a section starts, so an
// offset 2 bytes into .text gives -8, and so does a file with segments but a section count of 0.
const Mutation mutations[] = {
    {"unchanged", [](ElfBuilder&, std::vector<uint8_t>&) {}, 0},
    {"bad magic", [](ElfBuilder&, std::vector<uint8_t>& f) { f[3] = 'G'; }, -1},
    {"64-bit class", [](ElfBuilder&, std::vector<uint8_t>& f) { f[4] = 2; }, -2},
    {"class 0 and type 1",
     [](ElfBuilder& b, std::vector<uint8_t>& f) {
         // Either change alone would be refused, the class with -2 and the type with -4.
         f[4] = 0;
         b.put16(f, ELF_TYPE, 1);
     },
     -2},
    {"encoding 0", [](ElfBuilder&, std::vector<uint8_t>& f) { f[5] = 0; }, -3},
    {"encoding 3", [](ElfBuilder&, std::vector<uint8_t>& f) { f[5] = 3; }, -3},
    {"relocatable type", [](ElfBuilder& b, std::vector<uint8_t>& f) { b.put16(f, ELF_TYPE, 1); }, -4},
    {"type 1 and header size 50",
     [](ElfBuilder& b, std::vector<uint8_t>& f) {
         b.put16(f, ELF_TYPE, 1);
         b.put16(f, ELF_EHSIZE, 50);
     },
     -4},
    {"header size 64", [](ElfBuilder& b, std::vector<uint8_t>& f) { b.put16(f, ELF_EHSIZE, 64); }, -5},
    {"section entry size 44", [](ElfBuilder& b, std::vector<uint8_t>& f) { b.put16(f, ELF_SHENTSIZE, 44); }, -6},
    {"section and segment entry sizes wrong",
     [](ElfBuilder& b, std::vector<uint8_t>& f) {
         // The section entry size is checked first, so its -6 hides the -7 that the segment entry
         // size would give.
         b.put16(f, ELF_SHENTSIZE, 0);
         b.put16(f, ELF_PHENTSIZE, 56);
     },
     -6},
    {"segment entry size 56", [](ElfBuilder& b, std::vector<uint8_t>& f) { b.put16(f, ELF_PHENTSIZE, 56); }, -7},
    {"segment not at a section start",
     [](ElfBuilder& b, std::vector<uint8_t>& f) { b.put32(f, b.segment_table + PH_OFFSET, b.section_offsets[0] + 2); },
     -8},
    {"segments but no sections", [](ElfBuilder& b, std::vector<uint8_t>& f) { b.put16(f, ELF_SHNUM, 0); }, -8},
    {"no segments, the table offset not looked at",
     [](ElfBuilder& b, std::vector<uint8_t>& f) {
         b.put16(f, ELF_PHNUM, 0);
         b.put32(f, ELF_PHOFF, 0xFFFFFFF0);
     },
     0},
    {"no sections nor segments",
     [](ElfBuilder& b, std::vector<uint8_t>& f) {
         // With both counts at 0 there is no entry to read, so even a section table offset of
         // 0xFFFFFFFF does no harm.
         b.put16(f, ELF_PHNUM, 0);
         b.put16(f, ELF_SHNUM, 0);
         b.put32(f, ELF_SHOFF, 0xFFFFFFFF);
     },
     0},
};

INSTANTIATE_TEST_SUITE_P(Table, ElfParseCodes, ::testing::ValuesIn(mutations), NamedBy<&Mutation::what>());

// Offsets and sizes that point outside the file, each of which must make the
// file unusable rather than be followed.
const Mutation outside[] = {
    {"truncated to 3 bytes", [](ElfBuilder&, std::vector<uint8_t>& f) { f.resize(3); }, -1},
    {"empty", [](ElfBuilder&, std::vector<uint8_t>& f) { f.clear(); }, -1},
    {"header cut at 30 bytes", [](ElfBuilder&, std::vector<uint8_t>& f) { f.resize(30); }, -5},
    {"section table beyond the end",
     [](ElfBuilder& b, std::vector<uint8_t>& f) { b.put32(f, ELF_SHOFF, uint32_t(f.size()) - 39); }, -6},
    {"section table offset wraps", [](ElfBuilder& b, std::vector<uint8_t>& f) { b.put32(f, ELF_SHOFF, 0xFFFFFFF0); },
     -6},
    {"section contents past the end",
     [](ElfBuilder& b, std::vector<uint8_t>& f) { b.put32(f, b.section_table + 40 * 1 + SH_SIZE, uint32_t(f.size())); },
     -6},
    {"section offset + size wraps to a small number",
     [](ElfBuilder& b, std::vector<uint8_t>& f) {
         // 0x100 + 0xFFFFFF10 is 0x100000010, which in 32 bits becomes 0x10 and would look like an
         // end inside the file. The bounds check must not depend on that wrapped sum.
         b.put32(f, b.section_table + 40 * 1 + SH_OFFSET, 0x100);
         b.put32(f, b.section_table + 40 * 1 + SH_SIZE, 0xFFFFFF10);
     },
     -6},
    {"section name not ended inside the name table",
     [](ElfBuilder& b, std::vector<uint8_t>& f) {
         size_t names = b.section_table + 40 * 5;  // .shstrtab, the last header
         uint32_t offset = 0, size = 0;
         // Puts the 32-bit field together from its bytes, lowest first. In a big-endian file the
         // lowest byte is at index 3, hence 3 - i.
         for (int i = 0; i < 4; ++i) offset |= uint32_t(f[names + SH_OFFSET + (b.big_endian ? 3 - i : i)]) << (8 * i);
         for (int i = 0; i < 4; ++i) size |= uint32_t(f[names + SH_SIZE + (b.big_endian ? 3 - i : i)]) << (8 * i);
         // The last byte of the table ends its last name. Without it a string read would run on
         // past the table, so the file is refused and the name is not cut short.
         f[offset + size - 1] = 'x';  // ".shstrtab" loses its terminator
     },
     -6},
    {"segment table beyond the end",
     [](ElfBuilder& b, std::vector<uint8_t>& f) { b.put32(f, ELF_PHOFF, uint32_t(f.size()) - 16); }, -7},
    {"segment contents past the end",
     [](ElfBuilder& b, std::vector<uint8_t>& f) { b.put32(f, b.segment_table + PH_FILESZ, uint32_t(f.size())); }, -8},
    {"segment size wraps",
     [](ElfBuilder& b, std::vector<uint8_t>& f) { b.put32(f, b.segment_table + PH_FILESZ, 0xFFFFFFFF); }, -8},
    {"bss larger than the file is fine",
     [](ElfBuilder& b, std::vector<uint8_t>& f) { b.put32(f, b.section_table + 40 * 2 + SH_SIZE, 0xFFFFFFFF); }, 0},
};

// Runs the same test body on the second table. Its offsets sit close to the limits: a section
// table at size - 39 leaves 39 bytes, one too few for a 40-byte header, and a segment table at
// size - 16 leaves half of a 32-byte entry.
INSTANTIATE_TEST_SUITE_P(Outside, ElfParseCodes, ::testing::ValuesIn(outside), NamedBy<&Mutation::what>());

TEST(ElfParse, ReadsFieldsInEitherByteOrder)
{
    for (bool big_endian : {false, true}) {
        ElfBuilder b = small_program(big_endian);
        // Four different bytes, so a value read in the wrong order would come out as 0x78563412
        // and not pass by chance.
        b.sections[0].address = 0x12345678;
        // The two segment addresses differ from each other, so mixing up the fields would fail the
        // checks below.
        b.segments[0].virtual_address = 0x800100;
        b.segments[0].physical_address = 0x4000;
        ASSERT_EQ(parse(b.build()), 0);
        EXPECT_EQ(elf_image.big_endian, big_endian);
        EXPECT_EQ(elf_image.machine, 83);
        ASSERT_EQ(elf_image.section_count, 6);  // null, .text, .bss, .symtab, .strtab, .shstrtab
        EXPECT_STREQ(elf_image.sections[1].name_text, ".text");
        EXPECT_EQ(elf_image.sections[1].address, 0x12345678u);
        EXPECT_EQ(elf_image.sections[1].size, 64u);
        EXPECT_EQ(elf_image.sections[1].contents[0], 0x11);
        // Section 3 is .symtab, whose entries take 16 bytes.
        EXPECT_EQ(elf_image.sections[3].entry_size, 16u);
        ASSERT_EQ(elf_image.segment_count, 1);
        EXPECT_EQ(elf_image.segments[0].virtual_address, 0x800100u);
        EXPECT_EQ(elf_image.segments[0].physical_address, 0x4000u);
        EXPECT_EQ(elf_image.segments[0].file_size, 64u);
        // The result points into elf_image itself. The next two lookups show that the match is
        // case-sensitive and needs the whole name, not just its beginning.
        EXPECT_EQ(elf_find_section(".symtab"), &elf_image.sections[3]);
        EXPECT_EQ(elf_find_section(".SYMTAB"), nullptr);
        EXPECT_EQ(elf_find_section(".sym"), nullptr);
    }
}

TEST(ElfParse, NamesNeedAUsableNameTable)
{
    ElfBuilder b = small_program();
    std::vector<uint8_t> f = b.build();
    // Index 0 means "no name table": every name stays empty.
    b.put16(f, ELF_SHSTRNDX, 0);
    // The file is still accepted; without names only the lookups by name find nothing.
    ASSERT_EQ(parse(f), 0);
    EXPECT_EQ(elf_find_section(".text"), nullptr);
    EXPECT_STREQ(elf_image.sections[1].name_text, "");
    // An index at or past the section count is ignored the same way.
    b.put16(f, ELF_SHSTRNDX, 6);
    // There are six sections, so 5 is the last valid index and 6 the first one to be ignored.
    ASSERT_EQ(parse(f), 0);
    EXPECT_EQ(elf_find_section(".text"), nullptr);
    // A name offset at or past the table's size leaves only that name empty.
    b.put16(f, ELF_SHSTRNDX, 5);
    b.put32(f, b.section_table + 40 * 1 + SH_NAME, 0x1000);
    ASSERT_EQ(parse(f), 0);
    EXPECT_STREQ(elf_image.sections[1].name_text, "");
    // The symbol table is still found, so the bad offset of .text did not spoil its neighbours.
    EXPECT_NE(elf_find_section(".symtab"), nullptr);
}

TEST(ElfParse, KeepsAtMost128SectionsAnd64Segments)
{
    ElfBuilder b;
    // Section i holds the single byte i, so a segment's first byte tells which section it was
    // placed on.
    for (int i = 0; i < 140; ++i) b.sections.push_back({".s" + std::to_string(i), 1, 0x2, 0, {uint8_t(i)}});
    for (int i = 0; i < 70; ++i) b.segments.push_back({i, uint32_t(i), uint32_t(i)});
    // Leaves 142 headers: the null one, these 140 and the name table at index 141.
    b.with_symbol_table = false;
    std::vector<uint8_t> f = b.build();
    // The name table is the last section, beyond the first 128: no names.
    ASSERT_EQ(parse(f), 0);
    EXPECT_EQ(elf_image.section_count, 128);
    EXPECT_EQ(elf_image.segment_count, 64);
    EXPECT_STREQ(elf_image.sections[5].name_text, "");
    // Segment 63 is the last one kept, and its byte shows that it was read from its own table
    // entry.
    EXPECT_EQ(elf_image.segments[63].contents[0], 63);
    // Segment 64 and beyond are not read, so one pointing nowhere is not seen.
    b.put32(f, b.segment_table + 32 * 65 + PH_OFFSET, 3);
    EXPECT_EQ(parse(f), 0);
    // Offset 3 lies inside the ELF header, where no section starts. Segment 65 gets away with it,
    // but segment 63 is within the limit and makes the file fail with -8.
    b.put32(f, b.segment_table + 32 * 63 + PH_OFFSET, 3);
    EXPECT_EQ(parse(f), -8);
}

}  // namespace
