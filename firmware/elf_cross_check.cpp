// The check of the ELF file beside the HEX file against the firmware image,
// and the EEPROM writer image prepared from it.
#include "firmware/elf.h"
#include "firmware/firmware_image.h"
#include "platform/regular_file.h"
#include "platform/text.h"
#include "platform/verbose_log.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int COMPARED_SIZE = 0x20000;  // the first 128 KiB
constexpr int COMPARE_BLOCK = 1024;

// The whole file, or false when it is not a regular file, cannot be opened,
// its length cannot be told, it is empty or larger than ELF_MAX_FILE_SIZE,
// or it reads short (a read that would wait fails, and so reads short).
bool read_whole_file(const std::string& path, std::vector<uint8_t>* bytes)
{
    std::FILE* f = plat_open_regular_file(path, false);
    if (!f) return false;
    bool ok = false;
    long length = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
    if (length > 0 && static_cast<unsigned long>(length) <= ELF_MAX_FILE_SIZE && std::fseek(f, 0, SEEK_SET) == 0) {
        bytes->resize(size_t(length));
        ok = std::fread(bytes->data(), 1, bytes->size(), f) == bytes->size();
    }
    std::fclose(f);
    return ok;
}

// 1 when the ELF's loadable data in the first 128 KiB agrees with the image.
bool elf_matches_image()
{
    uint8_t from_hex[COMPARE_BLOCK];
    uint8_t from_elf[COMPARE_BLOCK];
    for (int offset = 0; offset < COMPARED_SIZE; offset += COMPARE_BLOCK) {
        if (!elf_block_has_data(uint32_t(offset), COMPARE_BLOCK)) continue;
        // Data that only the ELF file has means the two were not built together.
        if (!image_range_has_data(offset, offset + COMPARE_BLOCK - 1)) return false;
        image_read_block(offset, COMPARE_BLOCK, from_hex);
        elf_read_block(uint32_t(offset), COMPARE_BLOCK, from_elf);
        for (int k = 0; k < COMPARE_BLOCK; ++k) {
            if (from_hex[k] != from_elf[k]) {
                verbose_log("elf & hex differ @ 0x%X", unsigned(offset + k));
                return false;
            }
        }
    }
    return true;
}

// Steps after the file is read; ElfImage points into `bytes`.
int check_parsed_file()
{
    int code = elf_board_code_size();
    verbose_log("elf size appears to be %d", code);
    if (code <= 0) return 0;
    if (!elf_matches_image()) return 0;
    verbose_log("elf binary data matches hex file");
    int n = eeprom_writer_prepare(code);
    if (n > 0) verbose_log("elf has %d bytes eeprom data", n);
    return code;
}

}  // namespace

int elf_cross_check(const std::string& elf_path)
{
    // An image prepared by an earlier check is of another file, or of this
    // one for another board; only this check may leave one waiting.
    eeprom_writer_discard();
    std::vector<uint8_t> bytes;
    if (elf_path.empty() || !read_whole_file(elf_path, &bytes)) return 0;
    int code = elf_parse(bytes.data(), bytes.size()) < 0 ? 0 : check_parsed_file();
    // The file's bytes go now; leave no ElfImage pointing into them.
    elf_parse(nullptr, 0);
    return code;
}
