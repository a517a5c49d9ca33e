// The EEPROM writer image, prepared by the cross-check from a real program's
// ELF file, run from flash address 0 on simulated chips: EEPROM must hold
// exactly the program's EEPROM bytes and the routine must end up at the
// bootloader's address.
#include "firmware/elf.h"
#include "firmware/firmware_image.h"

#include <avr_eeprom.h>
#include <sim_avr.h>
#include <sim_io.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "tests/support/test_names.h"

// simavr has no call that frees a simulated chip (its IRQ names and tables
// stay allocated after avr_terminate); the leak checker of sanitizer builds
// is told so.  Unused in other builds.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libsimavr.so\n";
}

namespace {

constexpr uint32_t FREQUENCY = 16000000;
// 300 writes of 3.4 ms each at 16 MHz, as the busy EEPROM below makes them
// take, are about 16.3 million cycles; the limit only stops a routine that
// never arrives.
constexpr uint64_t CYCLE_LIMIT = 200000000;

std::vector<uint8_t> read_fixture(const std::string& name)
{
    std::ifstream in(std::string(ZINTRA_FIXTURE_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Prepares the writer image the way the Loader does before an EEPROM phase.
void prepare(const std::string& program, int expected_code_size)
{
    const std::string hex_path = std::string(ZINTRA_FIXTURE_DIR) + "/" + program + ".hex";
    ASSERT_GT(ihex_read(hex_path.c_str()), 0);
    ASSERT_EQ(elf_cross_check(elf_file_beside(hex_path)), expected_code_size);
    ASSERT_GT(eeprom_writer_length, EEPROM_DATA_OFFSET);
}

// simavr finishes an EEPROM write at once, so on its own it never shows
// whether the routine waits.  This makes the EEPROM busy for the 3.4 ms a
// real write takes: after every byte handed to EEDR (and for a moment at the
// start, as if a write were still running) the routine's polls of EEPE
// (sbic EECR, EEPE) see it set, and a byte handed over while it is busy is
// counted as a fault.
struct BusyEeprom {
    uint64_t busy_until = 1000;
    int busy_polls = 0;
    int bytes = 0;
    int bytes_while_busy = 0;
    bool forced = false;  // EEPE in the register is ours, not the simulator's
};

constexpr uint64_t WRITE_CYCLES = FREQUENCY / 1000 * 34 / 10;  // 3.4 ms
constexpr avr_io_addr_t EECR_ADDRESS = 0x1F + 0x20;
constexpr avr_io_addr_t EEDR_ADDRESS = 0x20 + 0x20;
constexpr avr_io_addr_t MCUSR_ADDRESS = 0x34 + 0x20;
constexpr avr_io_addr_t WDTCSR_ADDRESS = 0x60;  // the same on every chip used here
constexpr uint8_t WDRF = 0x08;

uint8_t read_eecr(avr_t* avr, avr_io_addr_t address, void* param)
{
    BusyEeprom* e = static_cast<BusyEeprom*>(param);
    // simavr keeps what a read hook returns in the register, so a bit set
    // here stays until it is taken out again.
    uint8_t value = e->forced ? uint8_t(avr->data[address] & ~0x02) : avr->data[address];
    e->forced = false;
    bool polling = avr->flash[avr->pc] == 0xF9 && avr->flash[avr->pc + 1] == 0x99;  // sbic EECR, EEPE
    if (!polling || avr->cycle >= e->busy_until) return value;
    ++e->busy_polls;
    e->forced = true;
    return uint8_t(value | 0x02);
}

void write_eedr(avr_t* avr, avr_io_addr_t address, uint8_t value, void* param)
{
    BusyEeprom* e = static_cast<BusyEeprom*>(param);
    avr->data[address] = value;
    ++e->bytes;
    if (avr->cycle < e->busy_until) ++e->bytes_while_busy;
    e->busy_until = avr->cycle + WRITE_CYCLES;
}

struct SimOptions {
    BusyEeprom* busy = nullptr;
    bool watchdog = false;       // running at its shortest period, 16 ms
    bool interrupts_on = false;  // the I flag as the routine finds it
};

struct SimRun {
    bool arrived = false;  // the PC reached the bootloader's byte address
    uint32_t final_pc = 0;
    uint64_t cycles = 0;
    bool interrupts_on = true;
    bool watchdog_reset = false;
    std::vector<uint8_t> eeprom;
};

// Loads the prepared image at flash 0, an endless loop ("rjmp .") at the
// bootloader's byte address 2W, and runs until the PC gets there.
SimRun run_writer(const char* mcu, const SimOptions& options = SimOptions())
{
    SimRun result;
    avr_t* avr = avr_make_mcu_by_name(mcu);
    if (!avr) {
        ADD_FAILURE() << "simavr has no core " << mcu;
        return result;
    }
    avr_init(avr);
    avr->frequency = FREQUENCY;
    avr->log = LOG_NONE;
    std::memcpy(avr->flash, eeprom_writer_image, size_t(eeprom_writer_length));
    uint32_t word = uint32_t(eeprom_writer_image[52] | eeprom_writer_image[53] << 8);
    uint32_t bootloader = 2 * word;
    if (bootloader + 1 > avr->flashend) {
        ADD_FAILURE() << "bootloader address 0x" << std::hex << bootloader << " is beyond the flash";
        return result;
    }
    avr->flash[bootloader] = 0xFF;  // rjmp .
    avr->flash[bootloader + 1] = 0xCF;
    avr->pc = 0;
    if (options.busy) {
        avr_register_io_read(avr, EECR_ADDRESS, read_eecr, options.busy);
        avr_register_io_write(avr, EEDR_ADDRESS, write_eedr, options.busy);
    }
    if (options.watchdog) {
        // As the chip's own code would: change enable, then WDE with the
        // shortest prescaler.  Through the watchdog's register handler.
        auto& wdtcsr = avr->io[AVR_DATA_TO_IO(WDTCSR_ADDRESS)].w;
        if (!wdtcsr.c) {
            ADD_FAILURE() << mcu << " has no watchdog handler";
            return result;
        }
        wdtcsr.c(avr, WDTCSR_ADDRESS, 0x18, wdtcsr.param);
        wdtcsr.c(avr, WDTCSR_ADDRESS, 0x08, wdtcsr.param);
    }
    avr->data[MCUSR_ADDRESS] = 0;
    avr->sreg[S_I] = options.interrupts_on;

    while (avr->cycle < CYCLE_LIMIT) {
        int state = avr_run(avr);
        if (avr->data[MCUSR_ADDRESS] & WDRF) result.watchdog_reset = true;
        if (state == cpu_Done || state == cpu_Crashed || result.watchdog_reset) break;
        if (avr->pc == bootloader) {
            result.arrived = true;
            break;
        }
    }
    result.final_pc = avr->pc;
    result.cycles = avr->cycle;
    result.interrupts_on = avr->sreg[S_I] != 0;
    result.eeprom.assign(avr->e2end + 1, 0);
    avr_eeprom_desc_t desc{result.eeprom.data(), 0, uint32_t(result.eeprom.size())};
    avr_ioctl(avr, AVR_IOCTL_EEPROM_GET, &desc);
    avr_terminate(avr);
    return result;
}

struct Chip {
    const char* mcu;
    const char* program;
    int code_size;
    uint32_t bootloader;  // byte address
    size_t eeprom_size;
};

void PrintTo(const Chip& chip, std::ostream* out)
{
    *out << chip.mcu << " running " << chip.program;
}

class EepromWriterSim : public ::testing::TestWithParam<Chip> {};

TEST_P(EepromWriterSim, WritesTheBytesThenJumpsToTheBootloader)
{
    const Chip& chip = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare(chip.program, chip.code_size));
    std::vector<uint8_t> expected = read_fixture(std::string(chip.program) + ".eep.bin");
    ASSERT_EQ(size_t(eeprom_writer_length), expected.size() + EEPROM_DATA_OFFSET);

    SimRun run = run_writer(chip.mcu);
    EXPECT_TRUE(run.arrived) << "stopped at pc 0x" << std::hex << run.final_pc;
    EXPECT_EQ(run.final_pc, chip.bootloader);
    ASSERT_EQ(run.eeprom.size(), chip.eeprom_size);
    std::vector<uint8_t> written(run.eeprom.begin(), run.eeprom.begin() + long(expected.size()));
    EXPECT_EQ(written, expected);
    for (size_t a = expected.size(); a < run.eeprom.size(); ++a) ASSERT_EQ(run.eeprom[a], 0xFF) << "EEPROM " << a;
}

TEST_P(EepromWriterSim, WaitsWhileTheEepromIsBusy)
{
    const Chip& chip = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare(chip.program, chip.code_size));
    std::vector<uint8_t> expected = read_fixture(std::string(chip.program) + ".eep.bin");

    BusyEeprom busy;
    SimOptions options;
    options.busy = &busy;
    SimRun run = run_writer(chip.mcu, options);
    EXPECT_TRUE(run.arrived) << "stopped at pc 0x" << std::hex << run.final_pc;
    EXPECT_EQ(busy.bytes, int(expected.size()));
    EXPECT_EQ(busy.bytes_while_busy, 0);
    EXPECT_GT(busy.busy_polls, busy.bytes);
    // The jump to the bootloader also waits for the last write.
    EXPECT_GE(run.cycles, busy.busy_until);
    EXPECT_EQ(std::vector<uint8_t>(run.eeprom.begin(), run.eeprom.begin() + long(expected.size())), expected);
}

// After a watchdog reset the watchdog stays on at 16 ms, far shorter than a
// few hundred writes of 3.4 ms; and the code before may have left interrupts
// on.  Neither may cut the writing short.
TEST_P(EepromWriterSim, SurvivesARunningWatchdogAndDisablesInterrupts)
{
    const Chip& chip = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare(chip.program, chip.code_size));
    std::vector<uint8_t> expected = read_fixture(std::string(chip.program) + ".eep.bin");

    BusyEeprom busy;
    SimOptions options;
    options.busy = &busy;
    options.watchdog = true;
    options.interrupts_on = true;
    SimRun run = run_writer(chip.mcu, options);
    EXPECT_FALSE(run.watchdog_reset) << "after " << busy.bytes << " bytes";
    EXPECT_TRUE(run.arrived);
    EXPECT_GT(run.cycles, 16 * FREQUENCY / 1000);  // the watchdog period did pass
    EXPECT_EQ(busy.bytes, int(expected.size()));
    EXPECT_FALSE(run.interrupts_on);
    EXPECT_EQ(std::vector<uint8_t>(run.eeprom.begin(), run.eeprom.begin() + long(expected.size())), expected);
}

// simavr has cores for two of the four chips.  For the two larger ones it
// runs chips with the same flash and EEPROM sizes and the same EEPROM
// registers: atmega644 for the at90usb646 and atmega1284p for the
// at90usb1286, whose bootloader at byte 0x1FC00 is only reached because
// ijmp takes a word address.
INSTANTIATE_TEST_SUITE_P(Chips, EepromWriterSim,
                         ::testing::Values(Chip{"atmega32u4", "avr_atmega32u4_eeprom", 0x7E00, 0x7E00, 1024},
                                           Chip{"at90usb162", "avr_at90usb162_eeprom", 0x3E00, 0x3E00, 512},
                                           Chip{"atmega644", "avr_at90usb646_eeprom", 0xFC00, 0xFC00, 2048},
                                           Chip{"atmega1284p", "avr_at90usb1286_eeprom", 0x1FC00, 0x1FC00, 4096}),
                         NamedBy<&Chip::mcu>());

// No bytes, one byte and the whole EEPROM of the 32u4: the loop's ends.
TEST(EepromWriterSimSizes, NoneOneAndWholeEeprom)
{
    ASSERT_NO_FATAL_FAILURE(prepare("avr_atmega32u4_eeprom", 0x7E00));
    for (int n : {0, 1, 1024}) {
        for (int i = 0; i < n; ++i) eeprom_writer_image[EEPROM_DATA_OFFSET + i] = uint8_t(0xA0 ^ i ^ (i >> 8));
        eeprom_writer_image[54] = uint8_t(n & 0xFF);
        eeprom_writer_image[55] = uint8_t(n >> 8);
        eeprom_writer_length = n + EEPROM_DATA_OFFSET;
        SimRun run = run_writer("atmega32u4");
        EXPECT_TRUE(run.arrived) << n;
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(run.eeprom[size_t(i)], uint8_t(0xA0 ^ i ^ (i >> 8))) << "n " << n << " address " << i;
        for (size_t a = size_t(n); a < run.eeprom.size(); ++a) ASSERT_EQ(run.eeprom[a], 0xFF) << a;
    }
}

}  // namespace
