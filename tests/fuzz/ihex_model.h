// A second HEX reader, written the slow and obvious way (fgets into a
// 1024-byte buffer, strlen, one step after the other), for the fuzz target
// to compare with ihex_read: the fast reader cuts lines out of large blocks
// in place, and any difference in what the two make of the same bytes is a
// fault in one of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "firmware/firmware_image.h"

namespace ihex_model {

// The value of one hexadecimal digit, or -1.
inline int digit(char c)
{
    static const char digits[] = "0123456789abcdef";
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    const char* at = c ? std::strchr(digits, c) : nullptr;
    return at ? static_cast<int>(at - digits) : -1;
}

// The number written with `count` digits at `text`, or -1.
inline long number(const char* text, int count)
{
    long value = 0;
    for (int i = 0; i < count; ++i) {
        int d = digit(text[i]);
        if (d < 0) return -1;
        value = value * 16 + d;
    }
    return value;
}

struct Result {
    int value;        // what ihex_read returns
    long error_line;  // the line of a parse error, else 0
    bool ended;       // an end-of-file record stopped the reading
};

// Reads `path` into `image` and returns what ihex_read should return and log.
inline Result read(const char* path, FirmwareImage* image)
{
    std::memset(image->data, 0xFF, sizeof image->data);
    std::memset(image->present, 0, sizeof image->present);
    std::FILE* file = std::fopen(path, "r");
    if (!file) return {-1, 0, false};

    char line[1024];
    uint64_t base = 0;
    long long bytes = 0;
    long line_number = 0;
    bool error = false;
    bool ended = false;
    for (;;) {
        if (std::feof(file)) break;
        if (!std::fgets(line, sizeof line, file)) break;
        ++line_number;
        if (line[0] == '\0') continue;
        if (line[0] != ':') {
            error = true;
            break;
        }
        size_t length = std::strlen(line);
        if (length <= 10) {
            error = true;
            break;
        }
        long count = number(line + 1, 2);
        if (count < 0 || static_cast<size_t>(2 * count + 10) >= length) {
            error = true;
            break;
        }
        long address = number(line + 3, 4);
        long type = number(line + 7, 2);
        if (address < 0 || type < 0) {
            error = true;
            break;
        }
        if (base + static_cast<uint64_t>(address) + static_cast<uint64_t>(count) > 0x40000) {
            error = true;
            break;
        }
        long sum = count + (address >> 8) + (address & 0xFF) + type;
        if (type == 0) {
            bytes += count;
            for (long k = 0; k < count; ++k) {
                long value = number(line + 9 + 2 * k, 2);
                if (value < 0) {
                    error = true;
                    break;
                }
                image->data[base + static_cast<uint64_t>(address + k)] = static_cast<uint8_t>(value);
                image->present[base + static_cast<uint64_t>(address + k)] = 1;
                sum += value;
            }
            if (error) break;
            long checksum = number(line + 9 + 2 * count, 2);
            if (checksum < 0 || (sum + checksum) % 256 != 0) {
                error = true;
                break;
            }
        } else if (type == 1) {
            ended = true;
            break;
        } else if ((type == 2 || type == 4) && count == 2) {
            long value = number(line + 9, 4);
            long checksum = number(line + 13, 2);
            if (value >= 0 && checksum >= 0 && (sum + (value >> 8) + (value & 0xFF) + checksum) % 256 == 0)
                base = static_cast<uint64_t>(value) * (type == 2 ? 16 : 65536);
        }
    }
    std::fclose(file);
    if (error) return {-2, line_number, false};
    return {static_cast<int>(bytes), 0, ended};
}

}  // namespace ihex_model
