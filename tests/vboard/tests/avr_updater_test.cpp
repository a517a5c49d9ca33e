// The AVR models' simulated run after a reboot, and the bootloader updater's
// container check on the two updatable models.
#include "tests/vboard/tests/rig_helpers.h"

#include "bootloader/board_constants.h"
#include "tests/support/test_names.h"

using namespace rigtest;

namespace {

// Hand-assembled: write `value` to EEPROM address 5, then jump to the
// bootloader (word address = code size / 2), as an EEPROM writer does.
//   ldi r16,5 ; out EEARL,r16 ; ldi r16,0 ; out EEARH,r16 ; ldi r16,value
//   out EEDR,r16 ; sbi EECR,EEMPE ; sbi EECR,EEPE ; jmp boot
std::vector<uint8_t> eeprom_program(uint8_t value, uint32_t code_size)
{
    // LDI splits its constant around the register field: the high nibble goes to bits 8 to 11, the
    // low nibble to bits 0 to 3, and a zero register field means r16. For 0xA7 this gives 0xE000 |
    // 0x0A00 | 0x07 = 0xEA07.
    uint16_t ldi_value = static_cast<uint16_t>(0xE000 | ((value & 0xF0) << 4) | (value & 0x0F));
    // JMP counts in 16-bit words, so code size 0x7E00 becomes target 0x3F00. The bits above 16 go
    // into the first opcode word below, and the low 16 bits form the second.
    uint32_t word = code_size / 2;
    // The order matters: address and data registers are loaded first, then EEMPE is set directly
    // before EEPE, because the hardware starts a write only if EEPE follows within a few cycles.
    std::vector<uint16_t> words = {0xE005,
                                   0xBD01,
                                   0xE000,
                                   0xBD02,
                                   ldi_value,
                                   0xBD00,
                                   0x9AFA,
                                   0x9AF9,
                                   static_cast<uint16_t>(0x940C | ((word >> 16) & 1) | (((word >> 17) & 0x1F) << 4)),
                                   static_cast<uint16_t>(word & 0xFFFF)};
    std::vector<uint8_t> bytes;
    for (uint16_t w : words) {
        // AVR flash stores each word low byte first, so 0xE005 goes out as 05 E0.
        bytes.push_back(static_cast<uint8_t>(w));
        bytes.push_back(static_cast<uint8_t>(w >> 8));
    }
    return bytes;
}

// Programs block 0 with `code` through the short layout and sends the reboot command.
void program_and_reboot(int id, const std::vector<uint8_t>& code)
{
    // The state is read afresh on each call, so a second call opens the node the board has after
    // its last reboot. The ASSERTs leave only this helper, not the calling test.
    vboard::BoardState s = vboard::board_state(id);
    int fd = open_node(s.hidraw);
    ASSERT_GE(fd, 0);
    // Bytes behind the program stay 0xFF, like erased flash. The code starts after the 3 header
    // bytes and must fit in one block, since the copy below does not check its length.
    std::vector<uint8_t> block = short_report(0, s.block_size, 0xFF);
    std::copy(code.begin(), code.end(), block.begin() + 3);
    ASSERT_EQ(write_report(fd, block), static_cast<long>(block.size()));
    // Address 0xFFFF in the short header is the reboot command. The report still has the full
    // block length.
    ASSERT_EQ(write_report(fd, short_report(0xFFFF, s.block_size, 0)), static_cast<long>(block.size()));
    close(fd);
}

struct AvrCase {
    const char* config;
    uint32_t code_size;
    uint8_t value;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it, a failure would show the parameter as raw bytes.
void PrintTo(const AvrCase& c, std::ostream* os)
{
    *os << c.config;
}

// Rig is already a test fixture, so only the parameter interface is added. TestWithParam would
// bring in a second ::testing::Test base.
class EepromWriter : public Rig, public ::testing::WithParamInterface<AvrCase> {};

TEST_P(EepromWriter, ProgramWritesEepromAndReturnsToTheBootloader)
{
    const AvrCase& c = GetParam();
    int id = add(c.config);
    program_and_reboot(id, eeprom_program(c.value, c.code_size));
    // The mode alone proves nothing, since the board was in the bootloader when it took the
    // reports. The count goes from 1 to 2 only when it has come back.
    ASSERT_TRUE(vboard::wait_for(
        id, [](const vboard::BoardState& s) { return s.mode == vboard::Mode::bootloader && s.enumerations == 2; },
        5000))
        << vboard::board_line(id);
    vboard::BoardState s = vboard::board_state(id);
    ASSERT_GT(s.eeprom.size(), 5u);
    EXPECT_EQ(s.eeprom[5], c.value);
    // Erased EEPROM reads 0xFF, so the neighbours show that address 5 alone was written.
    EXPECT_EQ(s.eeprom[4], 0xFF);
    EXPECT_EQ(s.eeprom[6], 0xFF);
    EXPECT_TRUE(has_event(s, "simavr")) << s.events.back();
    bool reached = false;
    for (const std::string& e : s.events) reached = reached || e.find(": bootloader after") != std::string::npos;
    EXPECT_TRUE(reached);
    // The jump to the bootloader must not show up as a program start in between, so no event may
    // report the board plugged in running mode.
    for (const std::string& e : s.events) EXPECT_EQ(e.find("plug running"), std::string::npos) << e;
}

// The code sizes give the jump targets 0x1F00, 0x3F00, 0x7E00 and 0xFE00 in words. The value 0x00
// also proves a write, because an untouched cell would read 0xFF.
INSTANTIATE_TEST_SUITE_P(AvrModels, EepromWriter,
                         ::testing::Values(AvrCase{"alpha", 0x3E00, 0xA7}, AvrCase{"bravo", 0x7E00, 0x3C},
                                           AvrCase{"maxalpha", 0xFC00, 0x00}, AvrCase{"maxbravo", 0x1FC00, 0x5A}),
                         NamedBy<&AvrCase::config>());

TEST_F(Rig, EepromSurvivesLaterRebootsAndAProgramThatNeverReturns)
{
    int id = add("bravo,avr_cycles=200000,back_ms=20");
    program_and_reboot(id, eeprom_program(0x42, 0x7E00));
    // The second program can only be sent once the board is back with a bootloader node, so this
    // wait has to come first.
    ASSERT_TRUE(vboard::wait_for(
        id, [](const vboard::BoardState& s) { return s.enumerations == 2; }, 5000));
    // rjmp .-2: loops for ever, never reaches the bootloader.
    program_and_reboot(id, {0xFF, 0xCF});
    // The endless loop is cut off by avr_cycles, and the board then counts as running. That is why
    // a "cycle bound" event is expected below.
    ASSERT_TRUE(vboard::wait_mode(id, vboard::Mode::running, 5000)) << vboard::board_line(id);
    vboard::BoardState s = vboard::board_state(id);
    // The second program never touches the EEPROM, so 0x42 can only come from the first one.
    EXPECT_EQ(s.eeprom[5], 0x42);
    EXPECT_EQ(s.tty, "/dev/ttyACM0");
    EXPECT_TRUE(has_event(s, "simavr atmega32u4: cycle bound"));
}

// Changing the watchdog takes two writes in quick succession: 0x18 sets the change-enable bit
// together with the reset-enable bit, then 0x08 keeps reset enabled with the shortest timeout.
// Interrupts are off so nothing can come between them, and the final loop spins until the reset.
TEST_F(Rig, WatchdogResetLandsInTheBootloader)
{
    int id = add("bravo");
    // cli; wdr; ldi r16,0x18; sts WDTCSR,r16; ldi r16,0x08; sts WDTCSR,r16; rjmp .-2
    program_and_reboot(id, {0xF8, 0x94, 0xA8, 0x95, 0x08, 0xE1, 0x00, 0x93, 0x60, 0x00, 0x08, 0xE0, 0x00, 0x93, 0x60,
                            0x00, 0xFF, 0xCF});
    ASSERT_TRUE(vboard::wait_for(
        id, [](const vboard::BoardState& s) { return s.enumerations == 2; }, 5000));
    vboard::BoardState s = vboard::board_state(id);
    EXPECT_EQ(s.mode, vboard::Mode::bootloader);
    EXPECT_TRUE(has_event(s, "simavr atmega32u4: bootloader after")) << s.events.back();
}

// The container a valid updater image starts with, plus part B, for a model.
struct Container {
    std::vector<uint8_t> part_a;  // 1040 bytes at 0
    std::vector<uint8_t> part_b;  // at 0x1C00
};

// Stores x low byte first: 0xF800 at offset 6 becomes 00 F8 00 00 in bytes 6 to 9. The vector must
// already reach at + 4 bytes.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v[at + static_cast<size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
}

// Builds a container that is consistent in itself, even for sizes the model will refuse. Fields
// are filled in offset order because the header CRC covers bytes 0 to 17, including the CRC of
// part B, and so must be computed last.
Container make_container(uint32_t code_size, uint32_t size_b)
{
    Container c;
    c.part_a.assign(1040, 0x77);
    c.part_b.resize(size_b);
    for (size_t i = 0; i < size_b; ++i) c.part_b[i] = static_cast<uint8_t>(i * 31 + 3);
    std::memcpy(c.part_a.data(), "ZUPD", 4);
    c.part_a[4] = 102;
    c.part_a[5] = 0;
    put32(c.part_a, 6, code_size);
    put32(c.part_a, 10, size_b);
    put32(c.part_a, 14, vboard::crc32(c.part_b.data(), size_b));
    put32(c.part_a, 18, vboard::crc32(c.part_a.data(), 18));
    return c;
}

// Sends both parts block by block and the trigger last, when the whole container is in place. A
// short final block is padded with 0xFF: part A with 1024-byte blocks takes two reports, the
// second holding 16 bytes of data and 1008 of padding.
void send_container(int fd, const Container& c, int block_size)
{
    auto send_part = [&](const std::vector<uint8_t>& part, uint32_t base) {
        for (size_t off = 0; off < part.size(); off += static_cast<size_t>(block_size)) {
            std::vector<uint8_t> r = long_report(base + static_cast<uint32_t>(off), block_size, 0xFF);
            for (size_t k = 0; k < static_cast<size_t>(block_size) && off + k < part.size(); ++k)
                r[65 + k] = part[off + k];
            ASSERT_EQ(write_report(fd, r), static_cast<long>(r.size()));
        }
    };
    send_part(c.part_a, 0);
    send_part(c.part_b, 0x1C00);
    ASSERT_EQ(write_report(fd, long_report(UPDATE_TRIGGER_ADDRESS, block_size, 0)), block_size + 65);
}

struct UpdateCase {
    const char* name;
    const char* config;
    uint32_t code_size, size_b;
    int block_size;
    std::function<void(Container&)> spoil;  // null: keep it valid
    int version_after;
    const char* event;
};

void PrintTo(const UpdateCase& c, std::ostream* os)
{
    *os << c.name;
}

class Updater : public Rig, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(Updater, ContainerDecidesTheVersionTheBoardComesBackWith)
{
    const UpdateCase& c = GetParam();
    int id = add(c.config);
    Container container = make_container(c.code_size, c.size_b);
    // Spoiling happens after the CRCs were computed, so a changed byte no longer matches them. An
    // empty std::function must not be called, as it would throw.
    if (c.spoil) c.spoil(container);
    int fd = open_node(vboard::board_state(id).hidraw);
    ASSERT_GE(fd, 0);
    send_container(fd, container, c.block_size);
    close(fd);
    // The board re-enumerates whether it accepts or rejects the container, so the count shows only
    // that the check is over; version and event tell the outcome.
    ASSERT_TRUE(vboard::wait_for(
        id, [](const vboard::BoardState& s) { return s.enumerations == 2; }, 3000));
    vboard::BoardState s = vboard::board_state(id);
    EXPECT_EQ(s.mode, vboard::Mode::bootloader);
    EXPECT_EQ(s.version, c.version_after);
    EXPECT_TRUE(has_event(s, c.event)) << s.events.back();
    std::vector<UdevHid> list = udev_hidraw();
    ASSERT_EQ(list.size(), 1u);
    char bcd[8];
    // Each decimal digit of the version takes one hex digit: 102 gives 1 << 8 | 0 << 4 | 2 =
    // 0x0102, printed as "0102".
    snprintf(bcd, sizeof bcd, "%04x",
             ((c.version_after / 100) << 8) | ((c.version_after % 100 / 10) << 4) | (c.version_after % 10));
    EXPECT_EQ(list[0].bcd, bcd);
}

// The boards start at 1.01 because the container carries 102; with equal versions an accepted
// update could not be told from a rejected one.
const char* kKilo = "kilo,version=1.01,update_ms=50";
const char* kMike = "mike,version=1.01,update_ms=50";

// Each rejected case reaches a different check. BadMagic also leaves the header CRC stale, yet the
// magic is what gets reported, so it is tested first. HeaderCrcWrong flips a bit in the stored CRC
// itself, at bytes 18 to 21. The no-op lambda behaves like null.
INSTANTIATE_TEST_SUITE_P(
    Containers, Updater,
    ::testing::Values(UpdateCase{"KiloValid", kKilo, 0x20000, 16896, 1024, nullptr, 102, "update accepted"},
                      UpdateCase{"MikeValid", kMike, 0xF800, 31232, 512, nullptr, 102, "update accepted"},
                      UpdateCase{"ValidButDidNotTake", "kilo,version=1.01,update_ms=50,update_version=1.01", 0x20000,
                                 16896, 1024, nullptr, 101, "update accepted: target 102, comes back with 101"},
                      UpdateCase{"BadMagic", kKilo, 0x20000, 16896, 1024, [](Container& c) { c.part_a[0] = 'X'; }, 101,
                                 "update rejected: no ZUPD magic"},
                      UpdateCase{"PartBCorrupted", kMike, 0xF800, 31232, 512,
                                 [](Container& c) { c.part_b[31231] ^= 1; }, 101, "update rejected: CRC-32 of part B"},
                      UpdateCase{"HeaderCrcWrong", kKilo, 0x20000, 16896, 1024,
                                 [](Container& c) { c.part_a[21] ^= 0x80; }, 101,
                                 "update rejected: CRC-32 of part A header"},
                      UpdateCase{"OtherModelsContainer", kKilo, 0xF800, 16896, 1024, [](Container&) {}, 101,
                                 "update rejected: code size 0xF800"},
                      UpdateCase{"WrongPartBSize", kMike, 0xF800, 16896, 512, nullptr, 101,
                                 "update rejected: part B size 16896, expected 31232"}),
    NamedBy<&UpdateCase::name>());

TEST(Crc32, CheckValue)
{
    const char* text = "123456789";
    EXPECT_EQ(vboard::crc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
    // With length 0 the pointer must not be read, and the initial value and final inversion cancel
    // out to 0.
    EXPECT_EQ(vboard::crc32(nullptr, 0), 0u);
}

}  // namespace
