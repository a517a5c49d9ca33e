// The one in-memory firmware image, its Intel HEX reader and its block view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int32_t IMAGE_SIZE = 0x40000;  // 262144 bytes, addresses 0x00000-0x3FFFF

struct FirmwareImage {
    uint8_t data[IMAGE_SIZE];     // 0xFF where no record wrote
    uint8_t present[IMAGE_SIZE];  // 1 where a data record wrote
};

extern FirmwareImage firmware_image;

// Bytes of a HEX file read at most before its end-of-file record.
constexpr uint64_t IHEX_MAX_FILE_SIZE = 32u * 1024 * 1024;

// Replaces the image with the file's data records.  Returns the number of data
// bytes read, -1 when the file cannot be opened or read (not a regular file, a
// read error, or more than IHEX_MAX_FILE_SIZE bytes without an end-of-file
// record), -2 on a parse error (the image then holds what was stored before
// the error, including the bytes of a failing record that came before its bad
// digit or checksum).  A file without an end-of-file record is read to its
// end and accepted, with a log line saying so.
int ihex_read(const char* path);

// The same reading into another image (the Loader reads a file named while an
// operation runs into a second image, so that the one being written stays put).
int ihex_read_into(FirmwareImage* image, const char* path);

// The same, telling also whether the reading ended at an end-of-file record
// (false for every failure).
int ihex_read_file(FirmwareImage* image, const char* path, bool* end_record);

// The same reading from a stream the caller opened (in the mode it chose),
// from where it stands; the stream is closed.  `name` only names it in the
// log lines.
int ihex_read_stream(FirmwareImage* image, std::FILE* file, const char* name, bool* end_record);

// The same reading from bytes already in memory (standard input, read
// whole); `name` only names them in the log lines.  `end_record` as above,
// when given.
int ihex_read_bytes_into(FirmwareImage* image, const void* bytes, size_t length, const char* name,
                         bool* end_record = nullptr);

// The block view of the one image for the connected board.
void image_read_block(int32_t address, int32_t length, uint8_t* destination);
int image_range_has_data(int32_t first, int32_t last);

// The same block view of any image for a board of the given geometry.  A pass
// over the blocks that hold data keeps its cursor with the caller (an
// operation per board keeps its own): -1 before the first block and after the
// last, else the index of the block last handed out.  image_next_block
// returns the next block holding data, or -1 at the end of the pass; a pass
// over an image with no data hands out block 0 once.  image_count_blocks is
// the number of blocks that pass hands out (at least 1).
struct BoardGeometry {
    int32_t code_size;
    int32_t block_size;  // not positive: no board, so no block holds data
};
void image_read_block_of(const FirmwareImage* image, int32_t address, int32_t length, uint8_t* destination);
int image_range_has_data_of(const FirmwareImage* image, int32_t first, int32_t last);
int image_next_block(const FirmwareImage* image, BoardGeometry board, int* cursor);
int image_count_blocks(const FirmwareImage* image, BoardGeometry board);
