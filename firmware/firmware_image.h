// The one in-memory firmware image, its Intel HEX reader and its block view.
#pragma once

#include <cstdint>

constexpr int32_t IMAGE_SIZE = 0x40000;  // 262144 bytes, addresses 0x00000-0x3FFFF

struct FirmwareImage {
    uint8_t data[IMAGE_SIZE];     // 0xFF where no record wrote
    uint8_t present[IMAGE_SIZE];  // 1 where a data record wrote
};

extern FirmwareImage firmware_image;

// Index of the last block handed out in the current pass, -1 between passes.
// Shared with update_next_block.
extern int block_cursor;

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

// The block view of the one image for the connected board.
void image_read_block(int32_t address, int32_t length, uint8_t* destination);
int image_range_has_data(int32_t first, int32_t last);
int image_block_has_data(int block);
int image_next_block();
int image_count_blocks();
void reset_block_cursor();

// The same block view of any image for a board of the given geometry, with
// the pass's cursor kept by the caller: an operation per board keeps its own.
struct BoardGeometry {
    int32_t code_size;
    int32_t block_size;  // not positive: no board, so no block holds data
};
void image_read_block_of(const FirmwareImage* image, int32_t address, int32_t length, uint8_t* destination);
int image_range_has_data_of(const FirmwareImage* image, int32_t first, int32_t last);
int image_next_block_of(const FirmwareImage* image, BoardGeometry board, int* cursor);
int image_count_blocks_of(const FirmwareImage* image, BoardGeometry board);
