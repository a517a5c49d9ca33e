// elf_board_code_size: the AVR vector mask and stack table, the ARM stack
// end table, and the symbol walk's bounds.
#include "elf_builder.h"
#include "firmware/elf.h"

#include <gtest/gtest.h>

namespace {

// Checks how a board's code size is derived from the symbols of a parsed ELF file. `with_symbols`
// builds a minimal program for one machine number, `plus` adds extra symbols to a list, and this
// helper builds, parses and asks for the size. The tables expect 0 for whatever is not recognised,
// so -100 keeps a failed parse apart from that answer. The last two tests patch the built bytes
// directly, using offsets read from elf_image after a first parse. The buffer is static so that
// the bytes outlive the call.
int code_size_of(ElfBuilder b)
{
    static std::vector<uint8_t> held;
    held = b.build();
    held.shrink_to_fit();
    if (elf_parse(held.data(), held.size()) != 0) return -100;
    return elf_board_code_size();
}

// The machine number selects the rules under test: 83 for AVR, 40 for ARM, 3 for a machine that is
// not recognised. The 16 zero bytes of code only give the segment something to point at, as the
// expected sizes come from the symbols.
ElfBuilder with_symbols(uint16_t machine, std::vector<ElfBuilder::Symbol> symbols, bool big_endian = false)
{
    ElfBuilder b;
    b.machine = machine;
    b.big_endian = big_endian;
    b.sections.push_back({".text", 1, 0x6, 0, std::vector<uint8_t>(16, 0)});
    b.segments.push_back({0, 0, 0});
    b.symbols = std::move(symbols);
    return b;
}

// Appends at the end and keeps the order, which the rows depend on where a later symbol has to
// override or spoil an earlier one.
std::vector<ElfBuilder::Symbol> plus(std::vector<ElfBuilder::Symbol> symbols,
                                     std::initializer_list<ElfBuilder::Symbol> more)
{
    symbols.insert(symbols.end(), more);
    return symbols;
}

struct AvrCase {
    const char* what;
    std::vector<ElfBuilder::Symbol> symbols;
    int expected;
};

TEST(ElfBoardCodeSize, AvrVectorMaskAndStack)
{
    // A size needs the exact set of vector numbers together with the matching __stack value; one
    // vector too many or too few gives 0. The stack value also separates models with equal
    // vectors: 37 vectors give 0xFC00 with 0x10FF and 0x1FC00 with 0x20FF. Vector numbers are bits
    // 0 to 63 of a mask, so 64, -1 or a huge number makes the whole result 0, whereas a name with
    // no number after the prefix is passed over.
    const AvrCase cases[] = {
        {"at90usb162", avr_symbols(28, 0x2FF), 0x3E00},
        {"atmega32u4", avr_symbols(42, 0xAFF), 0x7E00},
        {"at90usb646", avr_symbols(37, 0x10FF), 0xFC00},
        {"at90usb1286", avr_symbols(37, 0x20FF), 0x1FC00},
        {"atmega32u4 with vector 43", plus(avr_symbols(42, 0xAFF), {{"__vector_43", 0}}), 0},
        {"atmega32u4 without vector 42", avr_symbols(41, 0xAFF), 0},
        {"atmega32u4 with vector 0", plus(avr_symbols(42, 0xAFF), {{"__vector_0", 0}}), 0},
        {"vector 63 is a valid bit, just not a model's", plus(avr_symbols(42, 0xAFF), {{"__vector_63", 0}}), 0},
        {"vector 64 ends the walk", plus(avr_symbols(28, 0x2FF), {{"__vector_64", 0}}), 0},
        {"vector 64 alone", {{"__vector_64", 0}, {"__stack", 0x2FF}}, 0},
        {"negative vector", plus(avr_symbols(28, 0x2FF), {{"__vector_-1", 0}}), 0},
        {"a huge vector number", plus(avr_symbols(28, 0x2FF), {{"__vector_99999999999999999999", 0}}), 0},
        {"vector names without a number are skipped",
         plus(avr_symbols(28, 0x2FF), {{"__vector_", 0}, {"__vector_x1", 0}, {"__vector_default", 0}}), 0x3E00},
        {"trailing text after the number is ignored", plus(avr_symbols(27, 0x2FF), {{"__vector_28_handler", 0}}),
         0x3E00},
        {"a repeated vector sets the same bit", plus(avr_symbols(28, 0x2FF), {{"__vector_5", 0}}), 0x3E00},
        {"names only starting like the symbols do not count",
         plus(avr_symbols(28, 0x2FF), {{"__stack_end", 0x1234}, {"__vecto_30", 0}, {"x__vector_30", 0}}), 0x3E00},
        {"the last __stack wins", plus(avr_symbols(37, 0x10FF), {{"__stack", 0x20FF}}), 0x1FC00},
        {"wrong stack for the vectors", avr_symbols(42, 0x2FF), 0},
        {"no __stack", {{"__vector_1", 0}}, 0},
        {"no symbols", {}, 0},
    };
    for (const AvrCase& c : cases) {
        EXPECT_EQ(code_size_of(with_symbols(83, c.symbols)), c.expected) << c.what;
        // The same symbols in the other byte order must give the same size, as names, values and
        // table offsets are all read through the file's encoding.
        EXPECT_EQ(code_size_of(with_symbols(83, c.symbols, true)), c.expected) << c.what << " (big-endian)";
    }
}

TEST(ElfBoardCodeSize, ArmStackEnd)
{
    // One symbol decides here, matched by its whole name: "_estack_" and "estack" do not count.
    // When it occurs twice the later value is used, so 0x20002000 followed by 0x20008000 gives
    // 0x40000. A stack end that is not in the table, such as 0x20004000, gives 0.
    const struct {
        std::vector<ElfBuilder::Symbol> symbols;
        int expected;
    } cases[] = {
        {{{"_estack", 0x20002000}}, 0x20000},
        {{{"_estack", 0x20008000}}, 0x40000},
        {{{"_estack", 0x20010000}}, 0x80000},
        {{{"_estack", 0x20001800}}, 0xF800},
        {{{"_estack", 0x20004000}}, 0},
        {{{"_estack", 0x20002000}, {"_estack", 0x20008000}}, 0x40000},
        {{{"_estack_", 0x20002000}, {"estack", 0x20002000}}, 0},
        {{}, 0},
        // The AVR symbols mean nothing on ARM.
        {avr_symbols(42, 0xAFF), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code_size_of(with_symbols(40, c.symbols)), c.expected);
        EXPECT_EQ(code_size_of(with_symbols(40, c.symbols, true)), c.expected);
    }
}

TEST(ElfBoardCodeSize, OtherMachinesAreNotRecognised)
{
    // Symbols that would be recognised on one machine are tried on another, so the machine number
    // has to be checked before the names are given a meaning.
    EXPECT_EQ(code_size_of(with_symbols(3, {{"_estack", 0x20002000}})), 0);
    EXPECT_EQ(code_size_of(with_symbols(3, avr_symbols(42, 0xAFF))), 0);
    EXPECT_EQ(code_size_of(with_symbols(40, avr_symbols(42, 0xAFF))), 0);
    EXPECT_EQ(code_size_of(with_symbols(83, {{"_estack", 0x20002000}})), 0);
}

TEST(ElfBoardCodeSize, NeedsBothSymbolSections)
{
    // The headers come out as null, .text, .symtab, .strtab and .shstrtab, so index 3 is the
    // string table and index 4 the name table.
    ElfBuilder b = with_symbols(40, {{"_estack", 0x20008000}});
    std::vector<uint8_t> f = b.build();
    // This parse also fills elf_image, from which the patch below takes the name offset of section
    // 4.
    ASSERT_EQ(elf_parse(f.data(), f.size()), 0);
    ASSERT_EQ(elf_board_code_size(), 0x40000);
    // Rename .strtab (header 3) to the name table's own name: no ".strtab".
    b.put32(f, b.section_table + 40 * 3 + SH_NAME, elf_image.sections[4].name);
    ASSERT_EQ(elf_parse(f.data(), f.size()), 0);
    EXPECT_EQ(elf_board_code_size(), 0);
    ElfBuilder none = with_symbols(40, {});
    // Neither symbol section is written now, as opposed to one of them being there under another
    // name.
    none.with_symbol_table = false;
    EXPECT_EQ(code_size_of(none), 0);
}

TEST(ElfBoardCodeSize, SymbolWalkStaysInsideItsTables)
{
    ElfBuilder b = with_symbols(40, {{"_estack", 0x20008000}});
    std::vector<uint8_t> f = b.build();
    ASSERT_EQ(elf_parse(f.data(), f.size()), 0);
    // Header 2 is .symtab and the header 40 bytes after it is .strtab. Entry 0 of the symbol table
    // is the null symbol, so _estack is entry 1, 16 bytes in, and its first field is the name
    // offset.
    const uint32_t symtab = b.section_table + 40 * 2;
    const uint32_t symbols_at = elf_image.sections[2].offset;
    const uint32_t strings_size = elf_image.sections[3].size;

    // A symbol whose name offset is at or past the end of .strtab is skipped.
    std::vector<uint8_t> g = f;
    // strings_size is the first offset outside the table, the smallest value that has to be
    // rejected.
    b.put32(g, symbols_at + 16, strings_size);
    ASSERT_EQ(elf_parse(g.data(), g.size()), 0);
    EXPECT_EQ(elf_board_code_size(), 0);

    // A trailing partial entry is not a symbol: with the table cut to 31
    // bytes only entry 0 is walked.
    g = f;
    // 31 / 16 leaves one whole entry, the null symbol, so _estack is not reached.
    b.put32(g, symtab + SH_SIZE, 31);
    ASSERT_EQ(elf_parse(g.data(), g.size()), 0);
    EXPECT_EQ(elf_board_code_size(), 0);
    // With 32 bytes entry 1 is whole again and the size comes back, which shows that the lost byte
    // alone caused the 0 above.
    b.put32(g, symtab + SH_SIZE, 32);
    ASSERT_EQ(elf_parse(g.data(), g.size()), 0);
    EXPECT_EQ(elf_board_code_size(), 0x40000);

    // A name that runs to the end of .strtab without a terminator is compared
    // only up to that end: "_estack" cut to "_esta" is not "_estack".
    g = f;
    // One leading zero byte plus five characters make 6. The bytes "ck" still follow in the file,
    // so a comparison that ran past the table's size would find the full name and return 0x40000.
    b.put32(g, symtab + 40 + SH_SIZE, 6);  // .strtab = "\0_esta"
    ASSERT_EQ(elf_parse(g.data(), g.size()), 0);
    EXPECT_EQ(elf_board_code_size(), 0);
}

}  // namespace
