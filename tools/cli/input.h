// The file zintra_cli writes: read whole into the firmware image before any
// board is looked at, from a HEX file (with the ELF file beside it), an ELF
// file (told by its header, whatever its name) or standard input.
#pragma once

#include <string>

// EXIT_OK with the code size of the board the file was built for in
// `elf_size` (0: not known), or EXIT_FILE with the reason in `why`.
int read_input(const std::string& file, int* elf_size, std::string* why);
