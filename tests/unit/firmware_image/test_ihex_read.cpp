/*
 * Runs the HEX reader on small texts and checks its result, its log lines and the image it leaves.
 * A result of zero or more counts the bytes stored, -2 is a parse error whose line number is
 * logged, and -1 is a file that could not be read. Two tables drive the parameterised tests, one
 * of texts that must fail and one of texts that must be accepted. The single tests after them
 * cover where bytes land, how base records act, what remains after a failure, and reading into a
 * second image. Most texts pass through read_text, which writes the fixture's temp file and reads
 * it into the global image.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "hex_text.h"
#include "tests/support/test_names.h"

namespace {

// Rows below change single characters by index: the colon is at 0, the count at 1, the address at
// 3, the type at 7, and data byte k at 9 + 2 * k. The checksum of this record is at 41, which
// makes 43 characters before the line feed.
const std::string record16 = data_record(0, 16, 0x40);               // 16 bytes at 0x0000
const std::string bare16 = record16.substr(0, record16.size() - 1);  // without its line feed

std::string with_char(std::string text, size_t at, char c)
{
    text[at] = c;
    return text;
}

// The length must be at least that of the line, since the unsigned difference would otherwise wrap
// to a huge count.
std::string padded(const std::string& line, size_t length, char pad = 'X')
{
    return line + std::string(length - line.size(), pad);
}

std::string lower(std::string text)
{
    // tolower is only defined for unsigned char values and EOF, hence the inner cast.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The rule every reading must keep, failed ones included: an address without a flag holds 0xFF.
// The reverse is not tested, as a record may well store 0xFF.
bool image_is_consistent(const FirmwareImage& image)
{
    for (int a = 0; a < IMAGE_SIZE; ++a)
        if (!image.present[a] && image.data[a] != 0xFF) return false;
    return true;
}

// ---------------------------------------------------------------------------

struct ParseErrorRow {
    const char* what;
    // A std::string and not a C string, because some rows contain NUL characters.
    std::string text;
    // Counted from 1, as the log line gives it.
    int line;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's words on a failure;
// without it the output would be the raw bytes of the struct.
void PrintTo(const ParseErrorRow& c, std::ostream* os)
{
    *os << c.what;
}

const ParseErrorRow parse_error_rows[] = {
    {"blank line before the end record", record16 + "\n" + end_record, 2},
    {"line ending alone after CR", record16 + "\r\n" + end_record, 2},
    {"first character not a colon", record16 + " " + end_record, 2},
    {"ten characters with the line feed", ":00000000\n", 1},
    {"count not hexadecimal", ":0g0000000000\n", 1},
    {"one data byte, checksum missing", ":01000000FF\n", 1},
    {"count larger than the line", ":FF00000000112233\n", 1},
    {"address not hexadecimal", with_char(record16, 4, 'X'), 1},
    {"type not hexadecimal", with_char(record16, 8, 'Z'), 1},
    {"data digit not hexadecimal", record16 + with_char(record16, 9 + 2 * 5, 'Q'), 2},
    {"checksum digit not hexadecimal", with_char(record16, 9 + 2 * 16 + 1, 'G'), 1},
    {"sign in front of a digit", with_char(record16, 9, '+'), 1},
    {"wrong checksum", record16 + hex_record(0, 0x100, {1, 2, 3}, 1), 2},
    {"record passes the end of the image", linear_base(3) + data_record(0xFFF1, 16), 2},
    {"one byte above a 0x40000 base", linear_base(4) + data_record(0, 1), 2},
    {"end record with address above a 0x40000 base", linear_base(4) + ":00000101FE\n", 2},
    {"base near 4 GiB does not wrap into the image", linear_base(0xFFFF) + data_record(0xFFFF, 2), 2},
    {"segment base beyond the image", segment_base(0xFFFF) + data_record(0, 1), 2},
    // The end-of-image test comes before the type is looked at: a record of a
    // type that is otherwise ignored, or a base record, fails it too.
    {"ignored type passing the end of the image", linear_base(3) + hex_record(5, 0xFFFE, {0, 0, 0, 0}), 2},
    {"base record at a 0x40000 base", linear_base(4) + linear_base(0) + data_record(0, 1), 2},
    // The line-length test, too: a base record short of its two value bytes
    // is a parse error, not one of the ignored malformed base records.
    {"base record too short for its count", linear_base(1) + ":0200000401\n", 2},
    {"NUL inside a record ends its text", with_char(record16, 20, '\0'), 1},
    {"rest of an overlong line", padded(bare16, 1500) + "\n" + end_record, 2},
    {"1023 characters, then the line feed alone", padded(bare16, 1023) + "\n" + end_record, 2},
    {"line numbers count skipped NUL lines", std::string("\0skip\n", 6) + record16 + "bad\n", 3},
};

struct ParseErrors : HexFileTest, ::testing::WithParamInterface<ParseErrorRow> {};

TEST_P(ParseErrors, ReturnMinusTwoAndLogTheLine)
{
    const ParseErrorRow& row = GetParam();
    EXPECT_EQ(read_text(row.text), -2);
    // An ASSERT, because the next check indexes the first line.
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_EQ(log_lines()[0], "ihex: parse error line " + std::to_string(row.line) + "\n");
    // The image need not be empty after an error, since earlier records stay in it, but flags and
    // data must still agree.
    EXPECT_TRUE(image_is_consistent(firmware_image));
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseErrors, ::testing::ValuesIn(parse_error_rows), NamedBy<&ParseErrorRow::what>());

// ---------------------------------------------------------------------------

struct ReadRow {
    const char* what;
    std::string text;
    // Counts each byte stored, repeats included.
    int bytes;    // result of ihex_read
    // Smaller than the byte count where records overlap: the same 16-byte record twice gives 32
    // bytes and 16 addresses.
    int present;  // addresses marked present
    // When false, the log must hold exactly the one line about the missing end record.
    bool ended;   // reading stopped at an end-of-file record
};

void PrintTo(const ReadRow& c, std::ostream* os)
{
    *os << c.what;
}

const std::string no_end_line = "ihex: no end-of-file record, the file may be incomplete\n";

std::string overlapping_1500()
{
    // 6 x 250 bytes; the last record starts 100 bytes early.
    std::string text;
    // Five records would join up at 1250, but the sixth starts at 1150, so 1150 to 1249 are
    // written twice. The last address is 1399, which gives 1500 bytes stored and 1400 addresses.
    const unsigned starts[] = {0, 250, 500, 750, 1000, 1150};
    for (unsigned start : starts) {
        std::vector<uint8_t> bytes(250, static_cast<uint8_t>(start));
        text += hex_record(0, start, bytes);
    }
    return text + end_record;
}

// Accepted texts, several of them one step away from a row that fails above. Characters after the
// checksum are ignored, so 1022 characters and a line feed are still one good line. With 1023 the
// line is full, and what follows directly is read as a line of its own: 16 + 4 = 20 bytes. Segment
// base 0x3000 is 0x30000, so 16 bytes at 0xFFF0 end exactly at 0x40000. A record without data at
// 0x40000 itself does not pass the end either.
const ReadRow read_rows[] = {
    {"end record only", end_record, 0, 0, true},
    {"empty file", "", 0, 0, false},
    {"no end record", record16, 16, 16, false},
    {"end record without line feed", record16 + ":00000001FF", 16, 16, true},
    {"lines after the end record are not read", record16 + end_record + "\ngarbage\n", 16, 16, true},
    {"end record checksum is not examined", record16 + ":00000001AA\n", 16, 16, true},
    {"1022 characters and a line feed make one line", padded(bare16, 1022) + "\n" + data_record(0x10, 16) + end_record,
     32, 32, true},
    {"rest of an overlong line read as a record", padded(bare16, 1023) + data_record(0x20, 4) + end_record, 20, 20,
     true},
    {"lower-case digits", lower(record16) + end_record, 16, 16, true},
    {"CR LF line endings", bare16 + "\r\n:00000001FF\r\n", 16, 16, true},
    {"line starting with NUL is skipped", std::string("\0junk\n", 6) + record16, 16, 16, false},
    {"other record types are ignored",
     hex_record(3, 0, {0, 0, 0x12, 0x34}) + hex_record(5, 0, {0, 0, 1, 0}) + hex_record(0x7F, 0, {}) + record16, 16, 16,
     false},
    {"zero-length data record", ":0000000000\n", 0, 0, false},
    {"zero-length data record, eleven characters, no line feed", ":0000000000", 0, 0, false},
    {"bytes written twice are counted twice", record16 + record16, 32, 16, false},
    {"1500 bytes overlapping by 100", overlapping_1500(), 1500, 1400, true},
    {"record ending at the last address", linear_base(3) + data_record(0xFFF0, 16), 16, 16, false},
    {"segment base: record ending at the last address", segment_base(0x3000) + data_record(0xFFF0, 16), 16, 16, false},
    {"end record at a 0x40000 base", linear_base(4) + ":0000000000\n" + end_record, 0, 0, true},
};

struct Reads : HexFileTest, ::testing::WithParamInterface<ReadRow> {};

TEST_P(Reads, CountBytesAndMarkAddresses)
{
    const ReadRow& row = GetParam();
    EXPECT_EQ(read_text(row.text), row.bytes);
    // Accepted either way; a missing end record is said in the log.
    EXPECT_EQ(log_lines(), row.ended ? std::vector<std::string>{} : std::vector<std::string>{no_end_line});
    EXPECT_EQ(present_count(), row.present);
    EXPECT_TRUE(image_is_consistent(firmware_image));
}

INSTANTIATE_TEST_SUITE_P(Rows, Reads, ::testing::ValuesIn(read_rows), NamedBy<&ReadRow::what>());

// ---------------------------------------------------------------------------

struct IhexRead : HexFileTest {};

TEST_F(IhexRead, PublishedExampleLandsAtItsAddresses)
{
    // The records start at 0x100, 0x110 and 0x130, leaving a gap from 0x120 to 0x12F. The flags
    // checked below lie just before the data, at the start of the gap and just after the data.
    ASSERT_EQ(read_text(":10010000214601360121470136007EFE09D2190140\n"
                        ":100110002146017E17C20001FF5F16002148011928\n"
                        ":100130003F0156702B5E712B722B732146013421C7\n"
                        ":00000001FF\n"),
              48);
    EXPECT_EQ(present_count(), 48);
    EXPECT_EQ(firmware_image.data[0x100], 0x21);
    EXPECT_EQ(firmware_image.data[0x10F], 0x01);
    EXPECT_EQ(firmware_image.data[0x13F], 0x21);
    EXPECT_FALSE(firmware_image.present[0xFF]);
    EXPECT_FALSE(firmware_image.present[0x120]);
    EXPECT_FALSE(firmware_image.present[0x140]);
}

TEST_F(IhexRead, LinearBaseMovesLaterRecords)
{
    // The value forms the upper 16 bits of the address: base 1 is 0x10000, and 0xFFF0 becomes
    // 0x1FFF0.
    ASSERT_EQ(read_text(linear_base(1) + data_record(0xFFF0, 16, 0xA0) + end_record), 16);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(firmware_image.data[0x1FFF0 + k], 0xA0 + k);
        EXPECT_TRUE(firmware_image.present[0x1FFF0 + k]);
    }
    EXPECT_FALSE(firmware_image.present[0xFFF0]);
}

TEST_F(IhexRead, SegmentBaseIsSixteenTimesTheValue)
{
    // 0x1000 * 16 + 0x10 = 0x10010.
    ASSERT_EQ(read_text(segment_base(0x1000) + data_record(0x0010, 1, 0x5A)), 1);
    EXPECT_EQ(firmware_image.data[0x10010], 0x5A);
}

TEST_F(IhexRead, MalformedBaseRecordsAreIgnored)
{
    // Unlike a data record, a base record with a wrong checksum or a bad digit is no parse error.
    // The same holds for a count other than 2, provided the line is as long as its count says.
    // Index 11 in the bad digit row is the first digit of the second value byte.
    const struct {
        const char* what;
        std::string record;
    } rows[] = {
        {"bad checksum", hex_record(4, 0, {0, 2}, 1)},
        {"count 3", hex_record(4, 0, {0, 2, 0})},
        {"count 1", hex_record(4, 0, {2})},
        {"bad digit", with_char(hex_record(4, 0, {0, 2}), 11, 'x')},
        {"bad segment checksum", hex_record(2, 0, {0x20, 0}, 0x80)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        log_lines().clear();
        // Base 1 is set first so that an ignored record can be told from one that took effect: the
        // byte would land at 0x20010 if the new base were used, and at 0x10 if the base were
        // reset. The end record keeps the log empty.
        ASSERT_EQ(read_text(linear_base(1) + row.record + data_record(0x10, 1, 0x77) + end_record), 1);
        EXPECT_EQ(firmware_image.data[0x10010], 0x77);  // the base stayed 0x10000
        EXPECT_TRUE(log_lines().empty());
    }
}

TEST_F(IhexRead, BaseStartsAtZeroForEveryFile)
{
    ASSERT_EQ(read_text(linear_base(2) + data_record(0, 1)), 1);
    // If the base of the previous file carried over, this byte would land at 0x20000, where the
    // flag must also be gone.
    ASSERT_EQ(read_text(data_record(0, 1, 0x33)), 1);
    EXPECT_EQ(firmware_image.data[0], 0x33);
    EXPECT_FALSE(firmware_image.present[0x20000]);
}

TEST_F(IhexRead, BadChecksumKeepsTheRecordAndEarlierOnes)
{
    // The bytes of a record are stored before its checksum is compared, so the failing record
    // stays in the image along with the one before it: 2 + 2 addresses. Reading stops there and
    // the third record is never stored. A caller that gets -2 therefore has a partly filled image.
    EXPECT_EQ(read_text(data_record(0x10, 2, 0x11) + hex_record(0, 0x20, {0xAB, 0xCD}, 7) + data_record(0x30, 1)), -2);
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_EQ(log_lines()[0], "ihex: parse error line 2\n");
    EXPECT_EQ(firmware_image.data[0x10], 0x11);
    EXPECT_EQ(firmware_image.data[0x20], 0xAB);
    EXPECT_EQ(firmware_image.data[0x21], 0xCD);
    EXPECT_FALSE(firmware_image.present[0x30]);
    EXPECT_EQ(present_count(), 4);
}

TEST_F(IhexRead, BadDigitStopsTheRecordWhereItIs)
{
    // Index 15 is the first digit of data byte 3.
    EXPECT_EQ(read_text(with_char(data_record(0, 8, 0x90), 9 + 2 * 3, 'k')), -2);
    EXPECT_EQ(present_count(), 3);  // bytes 0-2 were stored before the bad digit
    EXPECT_EQ(firmware_image.data[2], 0x92);
    EXPECT_EQ(firmware_image.data[3], 0xFF);
}

TEST_F(IhexRead, LastRecordWins)
{
    // The second record replaces the bytes at 6 and 7, and the result still counts all 4 + 2.
    ASSERT_EQ(read_text(hex_record(0, 4, {1, 2, 3, 4}) + hex_record(0, 6, {9, 9})), 6);
    const uint8_t expected[] = {1, 2, 9, 9};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(firmware_image.data[4 + k], expected[k]);
}

TEST_F(IhexRead, MissingFileClearsTheImageAndLogsThePath)
{
    // Fills the image first, so that the clearing by the failed reading can be seen.
    ASSERT_EQ(read_text(record16 + end_record), 16);
    std::string missing = ::testing::TempDir() + "zintra_no_such_file.hex";
    EXPECT_EQ(ihex_read(missing.c_str()), -1);
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_EQ(log_lines()[0], "ihex: Unable to read file " + missing + "\n");
    EXPECT_EQ(present_count(), 0);
    EXPECT_EQ(firmware_image.data[0], 0xFF);
}

TEST_F(IhexRead, DirectoryIsNotReadable)
{
    EXPECT_EQ(ihex_read(::testing::TempDir().c_str()), -1);
    ASSERT_EQ(log_lines().size(), 1u);
    // rfind with position 0 can only match at the start, so this tests for the prefix and leaves
    // the path open.
    EXPECT_EQ(log_lines()[0].rfind("ihex: Unable to read file ", 0), 0u);
}

TEST_F(IhexRead, SecondImageLeavesTheFirstAlone)
{
    ASSERT_EQ(read_text(data_record(0, 4, 0x10)), 4);
    // Replaces the temp file without reading it, so the global image still holds the first text.
    write_file(data_record(0x100, 2, 0x20));
    static FirmwareImage other;
    EXPECT_EQ(ihex_read_into(&other, path.c_str()), 2);
    EXPECT_EQ(other.data[0x100], 0x20);
    EXPECT_FALSE(other.present[0]);
    EXPECT_EQ(firmware_image.data[0], 0x10);
    EXPECT_FALSE(firmware_image.present[0x100]);
}

TEST_F(IhexRead, FullImageRoundTrips)
{
    std::string text;
    // 16384 records of 44 characters cover the 0x40000 bytes, with room to spare for the base and
    // end records.
    text.reserve(16384 * 44 + 16 * 20);
    for (unsigned base = 0; base < 4; ++base) {
        text += linear_base(base);
        for (unsigned address = 0; address < 0x10000; address += 16) {
            std::vector<uint8_t> bytes(16);
            for (unsigned k = 0; k < 16; ++k) {
                unsigned a = (base << 16) + address + k;
                // a * 31 alone repeats every 256 addresses. The added a >> 9 changes the byte by
                // 128 for a step of 0x10000, so a record placed one base too high or too low is
                // noticed.
                bytes[k] = static_cast<uint8_t>(a * 31 + (a >> 9));
            }
            text += hex_record(0, address, bytes);
        }
    }
    ASSERT_EQ(read_text(text + end_record), IMAGE_SIZE);
    EXPECT_EQ(present_count(), IMAGE_SIZE);
    // Mismatches are counted, so a broken reader gives one failure and not one for each address.
    int wrong = 0;
    for (unsigned a = 0; a < static_cast<unsigned>(IMAGE_SIZE); ++a)
        wrong += firmware_image.data[a] != static_cast<uint8_t>(a * 31 + (a >> 9));
    EXPECT_EQ(wrong, 0);
}

}  // namespace
