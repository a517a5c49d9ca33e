/*
 * Derives an ELF path from a HEX path by its text alone.
 */
#include "firmware/elf.h"

#include "platform/text.h"

#include <cstring>

std::string elf_file_beside(const std::string& hex_path)
{
    for (const char* ending : {".hex", ".HEX"}) {
        // The new ending is lower case either way: app.HEX gives app.elf.
        if (ends_with(hex_path, ending)) return hex_path.substr(0, hex_path.size() - std::strlen(ending)) + ".elf";
    }
    return "";
}
