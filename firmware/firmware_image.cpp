#include "firmware/firmware_image.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "firmware/board_models.h"
#include "platform/regular_file.h"
#include "platform/verbose_log.h"

FirmwareImage firmware_image;

// ---------------------------------------------------------------------------
// Intel HEX reader
//
// Lines are taken the way fgets with a 1024-byte buffer takes them: up to and
// including the next line feed, but never more than 1023 characters.  The
// rest of an overlong line is therefore read as a line of its own, with its
// own line number; it is checked like any other line (it rarely begins with
// ':', so it is normally a parse error), and every index the parser uses is
// bounded by the length of the text actually held, so no chunk can reach
// outside the line buffer or the image.
//
// The file is read in large blocks into one static buffer and cut into lines
// in place: no allocation, no copying per line, no sscanf.
//
// At most IHEX_MAX_FILE_SIZE bytes are read before the end-of-file record: a
// real file is a small fraction of that, and a huge sparse file (all NULs,
// which are skipped line by line) would otherwise hold the window for as
// long as reading it takes.

namespace {

constexpr size_t LINE_LIMIT = 1023;
constexpr size_t READ_SIZE = 64 * 1024;

// Room for one unread partial line in front of a fresh block.
unsigned char read_buffer[READ_SIZE + LINE_LIMIT];

struct LineReader {
    FILE* file;                   // nullptr: the bytes below instead
    const unsigned char* memory;  // the rest of the bytes still to read
    size_t memory_left;
    size_t start;    // first unread byte in read_buffer
    size_t end;      // one past the last byte read from the file
    bool at_end;     // the file has nothing more to give (or may not give more)
    uint64_t total;  // bytes read from the file so far
    bool too_large;  // the file holds more than IHEX_MAX_FILE_SIZE bytes
};

void refill(LineReader* reader)
{
    size_t kept = reader->end - reader->start;
    std::memmove(read_buffer, read_buffer + reader->start, kept);
    reader->start = 0;
    reader->end = kept;
    uint64_t allowed = IHEX_MAX_FILE_SIZE - reader->total;
    if (allowed == 0) {
        // Only one byte more is asked for, to tell a file of exactly the
        // limit from a larger one.
        unsigned char probe;
        reader->too_large = reader->file ? std::fread(&probe, 1, 1, reader->file) == 1 : reader->memory_left > 0;
        reader->at_end = true;
        return;
    }
    size_t wanted = allowed < READ_SIZE ? static_cast<size_t>(allowed) : READ_SIZE;
    size_t got;
    if (reader->file) {
        got = std::fread(read_buffer + kept, 1, wanted, reader->file);
    } else {
        got = wanted < reader->memory_left ? wanted : reader->memory_left;
        // Bytes read whole may come as no buffer at all (an empty input's
        // data() is null), and memcpy wants a valid source even for none.
        if (got > 0) std::memcpy(read_buffer + kept, reader->memory, got);
        reader->memory += got;
        reader->memory_left -= got;
    }
    if (got == 0) reader->at_end = true;
    reader->end += got;
    reader->total += got;
}

bool next_line(LineReader* reader, const unsigned char** line, size_t* length)
{
    if (reader->end - reader->start < LINE_LIMIT && !reader->at_end) refill(reader);
    size_t available = reader->end - reader->start;
    if (available == 0) return false;
    if (available > LINE_LIMIT) available = LINE_LIMIT;
    const unsigned char* begin = read_buffer + reader->start;
    const void* feed = std::memchr(begin, '\n', available);
    size_t taken = feed ? static_cast<size_t>(static_cast<const unsigned char*>(feed) - begin) + 1 : available;
    *line = begin;
    *length = taken;
    reader->start += taken;
    return true;
}

struct HexDigits {
    signed char value[256];
    constexpr HexDigits() : value()
    {
        for (int c = 0; c < 256; ++c) value[c] = -1;
        for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<signed char>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<signed char>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<signed char>(c - 'A' + 10);
    }
};
constexpr HexDigits hex_digits;

// Two hexadecimal digits, or -1.
inline int hex_byte(const unsigned char* p)
{
    int high = hex_digits.value[p[0]];
    int low = hex_digits.value[p[1]];
    if ((high | low) < 0) return -1;
    return (high << 4) | low;
}

// Four hexadecimal digits, or -1.
inline int32_t hex_word(const unsigned char* p)
{
    int high = hex_byte(p);
    int low = hex_byte(p + 2);
    if ((high | low) < 0) return -1;
    return (high << 8) | low;
}

enum LineResult { LINE_OK, LINE_END_OF_FILE, LINE_ERROR };

// One line of text_length characters (text_length > 10, line[0] == ':').
LineResult parse_record(FirmwareImage* image, const unsigned char* line, size_t text_length, uint64_t* base,
                        int64_t* byte_count)
{
    int count = hex_byte(line + 1);
    if (count < 0) return LINE_ERROR;
    if (static_cast<size_t>(2 * count + 10) >= text_length) return LINE_ERROR;
    int32_t address = hex_word(line + 3);
    int type = hex_byte(line + 7);
    if (address < 0 || type < 0) return LINE_ERROR;
    // 64-bit: a type-4 base near 4 GiB must not wrap around into the image.
    uint64_t first = *base + static_cast<uint64_t>(address);
    if (first + static_cast<uint64_t>(count) > static_cast<uint64_t>(IMAGE_SIZE)) return LINE_ERROR;
    unsigned sum = static_cast<unsigned>(count + (address >> 8) + (address & 0xFF) + type);

    switch (type) {
    case 0: {
        *byte_count += count;
        uint8_t* data = image->data + first;
        uint8_t* present = image->present + first;
        const unsigned char* digits = line + 9;
        for (int k = 0; k < count; ++k, digits += 2) {
            int value = hex_byte(digits);
            if (value < 0) return LINE_ERROR;
            data[k] = static_cast<uint8_t>(value);
            present[k] = 1;
            sum += static_cast<unsigned>(value);
        }
        int checksum = hex_byte(digits);
        if (checksum < 0) return LINE_ERROR;
        if (((sum + static_cast<unsigned>(checksum)) & 0xFF) != 0) return LINE_ERROR;
        return LINE_OK;
    }
    case 1: return LINE_END_OF_FILE;
    case 2:
    case 4: {
        if (count != 2) return LINE_OK;
        int32_t value = hex_word(line + 9);
        int checksum = hex_byte(line + 13);
        if (value < 0 || checksum < 0) return LINE_OK;
        sum += static_cast<unsigned>((value >> 8) + (value & 0xFF) + checksum);
        if ((sum & 0xFF) != 0) return LINE_OK;
        *base = type == 2 ? static_cast<uint64_t>(value) << 4 : static_cast<uint64_t>(value) << 16;
        return LINE_OK;
    }
    default: return LINE_OK;
    }
}

int saturate(int64_t value)
{
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

}  // namespace

namespace {

// The records of the file or bytes behind the reader into the image, which
// has been cleared; closes the file.  ihex_read's result.
int read_records(FirmwareImage* image, LineReader& reader, const char* path, bool* ended)
{
    if (ended) *ended = false;
    FILE* file = reader.file;
    uint64_t base = 0;
    int64_t byte_count = 0;
    int64_t line_number = 0;
    const unsigned char* line = nullptr;
    size_t length = 0;
    bool failed = false;
    bool end_record = false;
    while (next_line(&reader, &line, &length)) {
        ++line_number;
        if (line[0] == '\0') continue;
        if (line[0] != ':') {
            failed = true;
            break;
        }
        // The text ends at the first NUL, as a C string would.
        const void* nul = std::memchr(line, '\0', length);
        size_t text_length = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - line) : length;
        if (text_length <= 10) {
            failed = true;
            break;
        }
        LineResult result = parse_record(image, line, text_length, &base, &byte_count);
        if (result == LINE_END_OF_FILE) {
            end_record = true;
            break;
        }
        if (result == LINE_ERROR) {
            failed = true;
            break;
        }
    }
    // A read that failed before the end record (an I/O error, or a special
    // file with no data ready) leaves the file unread, not short: a partial
    // image must never pass for the whole one.
    bool unreadable = !end_record && file && std::ferror(file);
    if (file) std::fclose(file);
    if (unreadable) {
        verbose_log("ihex: Unable to read file %s\n", path);
        return -1;
    }
    if (failed) {
        verbose_log("ihex: parse error line %d\n", saturate(line_number));
        return -2;
    }
    if (!end_record && reader.too_large) {
        verbose_log("ihex: no end-of-file record in the first %d bytes, file not used\n",
                    static_cast<int>(IHEX_MAX_FILE_SIZE));
        return -1;
    }
    // Accepted, as build tools that leave the record out exist; but a file cut
    // short by a full disk or an interrupted copy looks just the same.
    if (!end_record) verbose_log("ihex: no end-of-file record, the file may be incomplete\n");
    if (ended) *ended = end_record;
    return saturate(byte_count);
}

void clear_image(FirmwareImage* image)
{
    std::memset(image->data, 0xFF, sizeof image->data);
    std::memset(image->present, 0, sizeof image->present);
}

}  // namespace

int ihex_read_into(FirmwareImage* image, const char* path)
{
    return ihex_read_file(image, path, nullptr);
}

int ihex_read_file(FirmwareImage* image, const char* path, bool* ended)
{
    if (ended) *ended = false;
    if (!path) path = "";
    // Text mode, as the file is a text file; only a regular file, opened and
    // read without waiting.
    FILE* file = image ? plat_open_regular_file(path, true) : nullptr;
    return ihex_read_stream(image, file, path, ended);
}

int ihex_read_stream(FirmwareImage* image, std::FILE* file, const char* name, bool* ended)
{
    if (ended) *ended = false;
    if (!name) name = "";
    if (image) clear_image(image);
    if (!file || !image) {
        if (file) std::fclose(file);
        verbose_log("ihex: Unable to read file %s\n", name);
        return -1;
    }
    LineReader reader{file, nullptr, 0, 0, 0, false, 0, false};
    return read_records(image, reader, name, ended);
}

int ihex_read_bytes_into(FirmwareImage* image, const void* bytes, size_t length, const char* name, bool* ended)
{
    if (ended) *ended = false;
    if (!image) return -1;
    clear_image(image);
    LineReader reader{nullptr, static_cast<const unsigned char*>(bytes), bytes ? length : 0, 0, 0, false, 0, false};
    return read_records(image, reader, name ? name : "", ended);
}

int ihex_read(const char* path)
{
    return ihex_read_into(&firmware_image, path);
}

// ---------------------------------------------------------------------------
// Block view

void image_read_block_of(const FirmwareImage* image, int32_t address, int32_t length, uint8_t* destination)
{
    if (length <= 0 || !destination) return;
    if (address < 0 || static_cast<int64_t>(address) + length > IMAGE_SIZE) {
        std::memset(destination, 0xFF, static_cast<size_t>(length));
        return;
    }
    const uint8_t* data = image->data + address;
    const uint8_t* present = image->present + address;
    // Eight bytes at a time where their eight flags are all set or all clear
    // (nearly everywhere in a program's image), byte by byte elsewhere.
    constexpr uint64_t ALL_SET = 0x0101010101010101ULL;
    int32_t k = 0;
    for (; k + 8 <= length; k += 8) {
        uint64_t flags;
        std::memcpy(&flags, present + k, sizeof flags);
        if (flags == ALL_SET) {
            std::memcpy(destination + k, data + k, 8);
        } else if (flags == 0) {
            std::memset(destination + k, 0xFF, 8);
        } else {
            for (int32_t j = k; j < k + 8; ++j) destination[j] = present[j] ? data[j] : 0xFF;
        }
    }
    for (; k < length; ++k) destination[k] = present[k] ? data[k] : 0xFF;
}

int image_range_has_data_of(const FirmwareImage* image, int32_t first, int32_t last)
{
    if (last < 0 || static_cast<uint32_t>(first) > 0x3FFFF || last > 0x3FFFF || first > last) return 0;
    const uint8_t* p = image->present + first;
    const uint8_t* end = image->present + last + 1;
    // Eight flags at a time; stops at the first word that holds a set flag.
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if (word != 0) return 1;
        p += 8;
    }
    for (; p < end; ++p)
        if (*p) return 1;
    return 0;
}

namespace {

int block_has_data(const FirmwareImage* image, int block, int32_t block_size)
{
    int64_t size = block_size;
    int64_t first = static_cast<int64_t>(block) * size;
    int64_t last = first + size - 1;
    if (first < INT32_MIN || first > INT32_MAX || last < INT32_MIN || last > INT32_MAX) return 0;
    return image_range_has_data_of(image, static_cast<int32_t>(first), static_cast<int32_t>(last));
}

}  // namespace

int image_next_block(const FirmwareImage* image, BoardGeometry board, int* cursor)
{
    int32_t block_count = board.block_size != 0 ? board.code_size / board.block_size : 0;
    int64_t i = *cursor < 0 ? 0 : static_cast<int64_t>(*cursor) + 1;
    for (; i < block_count; ++i) {
        if (block_has_data(image, static_cast<int>(i), board.block_size)) {
            *cursor = static_cast<int>(i);
            return *cursor;
        }
    }
    if (*cursor < 0) {
        // A pass over an empty image still writes block 0 once.
        *cursor = 0;
        return 0;
    }
    *cursor = -1;
    return -1;
}

int image_count_blocks(const FirmwareImage* image, BoardGeometry board)
{
    int32_t block_count = board.block_size != 0 ? board.code_size / board.block_size : 0;
    int count = 0;
    for (int32_t i = 0; i < block_count; ++i) count += block_has_data(image, i, board.block_size);
    return count > 0 ? count : 1;
}

void image_read_block(int32_t address, int32_t length, uint8_t* destination)
{
    image_read_block_of(&firmware_image, address, length, destination);
}

int image_range_has_data(int32_t first, int32_t last)
{
    return image_range_has_data_of(&firmware_image, first, last);
}
