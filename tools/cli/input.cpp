#include "tools/cli/input.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "firmware/elf.h"
#include "firmware/firmware_image.h"
#include "firmware/settled_file.h"
#include "platform/regular_file.h"
#include "platform/system_names.h"
#include "tools/cli/exit_status.h"

namespace {

// Bytes read at most: one more than either reader takes, so that a larger
// file is told from one of exactly the limit.
constexpr size_t READ_LIMIT = (IHEX_MAX_FILE_SIZE > ELF_MAX_FILE_SIZE ? IHEX_MAX_FILE_SIZE : ELF_MAX_FILE_SIZE) + 1;

// Up to READ_LIMIT bytes of the stream; false on a read error.  A stream
// that tells its size (a regular file) is read into room for all of it and
// one byte more (to see its end, or that it grew) in one go: growing the
// buffer as it fills copied the file again at each step and touched about
// twice its size in fresh memory, a page fault for every 4 KiB.
bool read_stream(std::FILE* stream, std::vector<uint8_t>* bytes)
{
    size_t room = 64 * 1024;
    const long at = std::ftell(stream);
    if (at >= 0 && std::fseek(stream, 0, SEEK_END) == 0) {
        const long end = std::ftell(stream);
        if (std::fseek(stream, at, SEEK_SET) != 0) return false;
        if (end >= at) room = static_cast<size_t>(end - at) + 1;
    }
    if (room > READ_LIMIT) room = READ_LIMIT;
    bytes->resize(room);
    size_t got = 0;
    for (;;) {
        if (got == bytes->size()) {
            if (got == READ_LIMIT) break;
            bytes->resize(std::min(READ_LIMIT, 2 * got));
        }
        const size_t wanted = bytes->size() - got;
        const size_t chunk = std::fread(bytes->data() + got, 1, wanted, stream);
        got += chunk;
        if (chunk < wanted) break;
    }
    bytes->resize(got);
    return !std::ferror(stream);
}

std::string quoted(const std::string& file)
{
    return file == "-" ? "standard input" : "\"" + file + "\"";
}

// An ELF file's header begins so.
bool is_elf(const uint8_t* bytes, size_t size)
{
    return size >= 4 && std::memcmp(bytes,
                                    "\x7F"
                                    "ELF",
                                    4) == 0;
}

int read_elf(const std::string& file, const std::vector<uint8_t>& bytes, int* elf_size, std::string* why)
{
    if (bytes.size() > ELF_MAX_FILE_SIZE) {
        *why = quoted(file) + " is an ELF file larger than 32 MiB, more than this program reads";
        return EXIT_FILE;
    }
    uint32_t beyond = 0;
    int result = elf_read_program(bytes.data(), bytes.size(), &firmware_image, elf_size, &beyond);
    if (result == -1) {
        *why = quoted(file) + " is not an ELF file that can be written (32-bit, executable)";
        return EXIT_FILE;
    }
    if (result == -2) {
        char address[16];
        std::snprintf(address, sizeof address, "0x%X", beyond);
        *why = quoted(file) + " is an ELF file with loadable data at " + address +
               ", beyond the 256 KiB of flash that any board has";
        return EXIT_FILE;
    }
    return EXIT_OK;
}

// What the HEX reader made of the input.
struct HexOutcome {
    int count = -1;  // as ihex_read
    bool end_record = false;
    bool too_large = false;  // the input is larger than the reader takes
};

int judge_hex(const std::string& file, const HexOutcome& hex, int* elf_size, std::string* why)
{
    const int count = hex.count;
    // Whatever the reader made of its first 32 MiB, a file that large is
    // no HEX file of a board's program, and the size is what to tell.
    if (count < 0 && hex.too_large) {
        *why = quoted(file) + " is over 32 MiB, larger than a HEX file for any board can be";
        return EXIT_FILE;
    }
    if (count == -2) {
        *why = quoted(file) + " is not valid Intel HEX (-v names the line)";
        return EXIT_FILE;
    }
    if (count < 0) {
        *why = "cannot read " + quoted(file);
        return EXIT_FILE;
    }
    // Writing no data would still erase block 0 and report success.
    if (count == 0) {
        *why = quoted(file) + " holds no data (an empty file, or an end-of-file record alone): nothing to write";
        return EXIT_FILE;
    }
    // A file cut short (a full disk, an interrupted copy, a build still
    // writing it, a pipe whose writer died) looks just like that.
    if (!hex.end_record) {
        *why = quoted(file) + " has no end-of-file record: it may be incomplete, and is not written";
        return EXIT_FILE;
    }
    // Standard input has no ELF file beside it.
    if (file == "-") {
        eeprom_writer_discard();
        *elf_size = 0;
    } else {
        *elf_size = elf_cross_check(elf_file_beside(file));
    }
    return EXIT_OK;
}

}  // namespace

int read_input(const std::string& file, int* elf_size, std::string* why)
{
    *elf_size = 0;
    std::vector<uint8_t> bytes;
    if (file == "-") {
        if (!read_stream(plat_stdin_binary(), &bytes)) {
            *why = "cannot read standard input";
            return EXIT_FILE;
        }
    } else {
        // Looked at through the platform's own calls, which take the path in
        // the encoding the command line gave it (std::filesystem would read
        // it in another one on Windows).
        const plat_file_state state = plat_file_state_of(file);
        if (state == PLAT_FILE_MISSING) {
            *why = "cannot read \"" + file + "\": no such file";
            return EXIT_FILE;
        }
        if (state == PLAT_FILE_NO_ACCESS) {
            *why = "cannot read \"" + file + "\": permission denied";
            return EXIT_FILE;
        }
        if (state == PLAT_FILE_BAD_NAME) {
            *why = "cannot read \"" + file +
                   "\": the system cannot use this name (a part of it too long, or "
                   "characters it does not allow)";
            return EXIT_FILE;
        }
        // Only a regular file: a FIFO or a device named by mistake would block.
        if (state != PLAT_FILE_REGULAR) {
            *why = "cannot read \"" + file + "\": not a regular file" +
                   (state == PLAT_FILE_DIRECTORY ? " (a folder)" : "");
            return EXIT_FILE;
        }
        // Only from a reading that saw the file unchanged: a compiler may be
        // rewriting it right now.  An ELF file, told by its header, is read
        // whole; HEX text goes to the reader as it comes, without a copy of
        // the whole file in memory.
        bool read = false, elf = false;
        HexOutcome hex;
        RegularFileStamp stamp;
        const UnchangedRead outcome = read_unchanged(
            file,
            [&] {
                hex = HexOutcome();
                std::FILE* stream = plat_open_regular_file(file, false);
                read = stream != nullptr;
                if (!stream) return;
                uint8_t header[4] = {};
                elf = is_elf(header, std::fread(header, 1, sizeof header, stream));
                if (std::fseek(stream, 0, SEEK_SET) != 0) {
                    read = false;
                    std::fclose(stream);
                } else if (elf) {
                    read = read_stream(stream, &bytes);
                    std::fclose(stream);
                } else {
                    hex.count = ihex_read_stream(&firmware_image, stream, file.c_str(), &hex.end_record);
                }
            },
            &stamp);
        if (outcome == UnchangedRead::changing) {
            *why = quoted(file) + " keeps changing while it is read (is it still being written?)";
            return EXIT_FILE;
        }
        if (outcome != UnchangedRead::unchanged || !read) {
            *why = "cannot read \"" + file + "\"";
            return EXIT_FILE;
        }
        if (elf) return read_elf(file, bytes, elf_size, why);
        hex.too_large = stamp.size > static_cast<int64_t>(IHEX_MAX_FILE_SIZE);
        return judge_hex(file, hex, elf_size, why);
    }
    if (is_elf(bytes.data(), bytes.size())) return read_elf(file, bytes, elf_size, why);
    HexOutcome hex;
    hex.count = ihex_read_bytes_into(&firmware_image, bytes.data(), bytes.size(), file.c_str(), &hex.end_record);
    hex.too_large = bytes.size() > IHEX_MAX_FILE_SIZE;
    return judge_hex(file, hex, elf_size, why);
}
