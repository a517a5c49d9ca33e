// The EEPROM writer image and the routine it starts with.
#include "firmware/elf.h"

#include "firmware/board_models.h"

#include <cstring>

// firmware/avr/eeprom_writer.S assembled; a test re-assembles the source and
// compares, so that builds without an AVR toolchain can carry the bytes.
const uint8_t eeprom_writer_routine[EEPROM_WRITER_ROUTINE_SIZE] = {
    0xf8, 0x94, 0x11, 0x24, 0xe4, 0xe3, 0xf0, 0xe0, 0x85, 0x91, 0x95, 0x91, 0xa5, 0x91, 0xb5, 0x91, 0xa8, 0x95,
    0xf9, 0x99, 0xfd, 0xcf, 0xef, 0x01, 0xe8, 0x97, 0xca, 0x17, 0xdb, 0x07, 0x41, 0xf0, 0x1f, 0xba, 0x05, 0x90,
    0xd2, 0xbd, 0xc1, 0xbd, 0x00, 0xbc, 0xfa, 0x9a, 0xf9, 0x9a, 0xf0, 0xcf, 0xfc, 0x01, 0x09, 0x94,
};

uint8_t eeprom_writer_image[EEPROM_WRITER_SIZE + EEPROM_WRITER_SPARE];
int eeprom_writer_length = 0;
int eeprom_write_offset = 0;

namespace {

// The spare block after the image is 0xFF for the whole run; nothing writes
// it, so setting it once before main is enough.
struct SpareBlockFill {
    SpareBlockFill() { std::memset(eeprom_writer_image + EEPROM_WRITER_SIZE, 0xFF, EEPROM_WRITER_SPARE); }
} spare_block_fill;

}  // namespace

uint16_t eeprom_writer_bootloader_word(int code_size)
{
    // A size no AVR row has gets the smallest AVR's word, as before the
    // writer knew the model: the ELF check has refused foreign builds anyway.
    const BoardModel* model = board_model_of_code_size(code_size);
    return model && model->eeprom_boot_word ? model->eeprom_boot_word : 0x1F00;
}

int eeprom_writer_prepare(int code_size)
{
    uint8_t* image = eeprom_writer_image;
    int n = elf_eeprom_data(image + EEPROM_DATA_OFFSET, EEPROM_MAX_DATA);
    std::memset(image + EEPROM_DATA_OFFSET + n, 0, size_t(EEPROM_MAX_DATA - n));
    eeprom_writer_length = n;
    if (n > 0) {
        std::memcpy(image, eeprom_writer_routine, EEPROM_WRITER_ROUTINE_SIZE);
        uint16_t word = eeprom_writer_bootloader_word(code_size);
        image[52] = uint8_t(word & 0xFF);
        image[53] = uint8_t(word >> 8);
        image[54] = uint8_t(n & 0xFF);
        image[55] = uint8_t(n >> 8);
        eeprom_write_offset = 0;
        eeprom_writer_length = n + EEPROM_DATA_OFFSET;
    }
    return n;
}

void eeprom_writer_discard()
{
    eeprom_writer_length = 0;
    eeprom_write_offset = 0;
}
