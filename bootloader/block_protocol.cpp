/*
 * Lays out the bootloader's reports and walks the two parts of an updater image block by block.
 * The device's model decides the header form, the block size and the retry budget that travels
 * with the report. For an updater, update_next_block yields block indices, and update_read_block
 * fills a block from the address that belongs to such an index.
 */
#include "bootloader/block_protocol.h"

#include <cstring>

#include "firmware/board_models.h"
#include "firmware/firmware_image.h"

// ---------------------------------------------------------------------------
// Reports

void build_block_report(const BootloaderDevice* device, uint32_t address, const uint8_t* data, BlockReport* report)
{
    // Clearing the whole buffer matters because callers reuse it: header bytes not set below, and
    // the payload when data is null, must be zero.
    std::memset(report->bytes, 0, sizeof report->bytes);
    report->length = 0;
    report->retry_budget_ms = 0;
    const BoardModel* model = device_model(device);
    if (!model || model->block_size <= 0) return;
    int32_t block_size = model->block_size;

    uint8_t* out = report->bytes;
    out[0] = 0x00;  // report number, required in front of the payload
    size_t header;
    if (model->header == ReportHeader::long_address) {
        out[1] = static_cast<uint8_t>(address);
        out[2] = static_cast<uint8_t>(address >> 8);
        out[3] = static_cast<uint8_t>(address >> 16);
        out[4] = static_cast<uint8_t>(address >> 24);
        header = 65;  // bytes 5-64 stay zero
        report->retry_budget_ms = 2500;
    } else {
        // The short header has only 16 address bits. With short_pages, address 0x1FC00 becomes
        // 0x1FC, sent as FC 01; unshifted, its top bit would be lost.
        uint32_t field = model->header == ReportHeader::short_pages ? address >> 8 : address;
        out[1] = static_cast<uint8_t>(field);
        out[2] = static_cast<uint8_t>(field >> 8);
        header = 3;
    }
    if (data) std::memcpy(out + header, data, static_cast<size_t>(block_size));
    report->length = static_cast<int>(header) + block_size;
}

// ---------------------------------------------------------------------------
// Bootloader updater

int update_next_block(const UpdaterImage* image, int32_t block_size, int* cursor)
{
    // Without an updater or a board there is nothing to hand out; without this
    // a negative block size would never end the pass.
    if (!image || block_size <= 0) {
        *cursor = -1;
        return -1;
    }
    // The cursor holds the index of the block handed out last, and a negative one starts the pass.
    // As the end also leaves -1 there, a further call begins again. The 64-bit index keeps the
    // products below from overflowing.
    int64_t i = *cursor < 0 ? 0 : static_cast<int64_t>(*cursor) + 1;
    *cursor = static_cast<int>(i);
    if (i * block_size < image->size_a) return *cursor;
    // With 1024-byte blocks, a part A of 1040 bytes takes blocks 0 and 1, then the pass jumps to
    // block 7 (0x1C00 / 1024). A part B of 16896 bytes ends with block 23, which it fills only
    // halfway.
    int64_t first_b = UPDATER_PART_B_ADDRESS / static_cast<uint32_t>(block_size);
    if (i < first_b) {
        i = first_b;
        *cursor = static_cast<int>(i);
    }
    if ((i - first_b) * block_size < image->size_b) return *cursor;
    *cursor = -1;
    return -1;
}

namespace {

// Copies the part's bytes that fall in [address, address + length).
void copy_overlap(uint64_t address, uint64_t length, const uint8_t* part, uint64_t part_start, uint64_t part_size,
                  uint8_t* destination)
{
    // Intersects two half-open ranges. Addresses are 64-bit here so that an address near the top
    // of the 32-bit range plus its length cannot wrap.
    uint64_t from = address > part_start ? address : part_start;
    uint64_t to = address + length < part_start + part_size ? address + length : part_start + part_size;
    if (from >= to) return;
    std::memcpy(destination + (from - address), part + (from - part_start), static_cast<size_t>(to - from));
}

}  // namespace

void update_read_block(const UpdaterImage* image, uint32_t address, int32_t length, uint8_t* destination)
{
    if (length <= 0 || !destination) return;
    // The fill comes first, and the parts are then copied over it. For address 1024 and length
    // 1024, a part A of 1040 bytes supplies 16 bytes and the other 1008 stay 0xFF.
    std::memset(destination, 0xFF, static_cast<size_t>(length));
    if (!image) return;
    copy_overlap(address, static_cast<uint64_t>(length), image->part_a, 0, static_cast<uint64_t>(image->size_a),
                 destination);
    copy_overlap(address, static_cast<uint64_t>(length), image->part_b, UPDATER_PART_B_ADDRESS,
                 static_cast<uint64_t>(image->size_b), destination);
}
