// Finding, writing to and losing a board in bootloader mode, against the
// scripted HID seam of fake_hid.h and its fake clock.
#include "bootloader/hid_access.h"

#include "bootloader/board_constants.h"
#include "fake_hid.h"
#include "platform/verbose_log.h"

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
#include "tests/support/test_names.h"

namespace {

// Large enough for the biggest block written here, 1024 bytes; models with smaller blocks read
// just the start of it.
const uint8_t zeros[1024] = {};

// Gives each test an empty device list, an empty log, a log that speaks and the fake clock. A
// board stored in device is closed by TearDown, so a test that closes it itself has to set the
// pointer back to null.
class HidAccess : public testing::Test {
protected:
    void SetUp() override
    {
        fake_hid::reset();
        log_lines.clear();
        // A global of the code under test that fake_hid::reset() does not touch; without this line
        // a test would inherit the silence left by the one before it.
        hid_quiet = 0;
        verbose_log_set_sink(capture_log);
        // Static, so the clock still exists after SetUp returns, while the test body runs.
        static const HidClock clock = {fake_hid::now_100ns, fake_hid::sleep_ms};
        hid_set_clock(&clock);
    }
    void TearDown() override
    {
        // Undoes what a test may have switched off, so the next one starts from the kept list
        // again.
        hid_use_kept_list(true);
        hid_close(device);
        hid_set_clock(nullptr);
        verbose_log_set_sink(nullptr);
    }
    BootloaderDevice* device = nullptr;
};

TEST_F(HidAccess, FirstScanListsEverythingLaterScansStayQuiet)
{
    fake_hid::add("/dev/hidraw0", 0x046D, 0xC52B, 0x1201);  // a receiver
    fake_hid::add("/dev/hidraw1", 0x16C0, 0x0486, 0x0100);  // a running board
    fake_hid::bootloader("/dev/hidraw2", 0x22);             // not a model

    // All three devices are turned down, each at a different point: the first two by their
    // identities, before a usage line is logged, and the third by its usage, after that line. The
    // failed scan then raises hid_quiet, which silences the scans that follow.
    EXPECT_EQ(hid_open_bootloader(), nullptr);
    std::vector<std::string> expected = {
        "HID/win32:  vid:046D pid:C52B ver:1201",
        "HID/win32:  vid:16C0 pid:0486 ver:0100",
        "HID/win32:  vid:16C0 pid:0478 ver:0101",
        "HID/win32:  usage_page:FF9C, usage:0022",
    };
    EXPECT_EQ(log_lines, expected);
    EXPECT_EQ(hid_quiet, 1);
    EXPECT_EQ(fake_hid::open_handles(), 0);

    log_lines.clear();
    EXPECT_EQ(hid_open_bootloader(), nullptr);
    EXPECT_EQ(hid_open_bootloader(), nullptr);
    EXPECT_TRUE(log_lines.empty());

    // A board arrives: found without a word (still quiet), and the flag drops.
    fake_hid::bootloader("/dev/hidraw3", 0x1B);
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(log_lines.empty());
    EXPECT_EQ(hid_quiet, 0);
    EXPECT_EQ(fake_hid::open_handles(), 1);
}

// One device and the verdict expected on it. usage_line tells whether the scan gets far enough to
// log the usage page and usage, which separates devices dropped before that line from those
// dropped after it.
struct IdentityCase {
    const char* name;
    uint16_t vendor, product, page, usage;
    int value_caps;
    uint16_t value_usage;
    bool opened;
    bool usage_line;
};

void PrintTo(const IdentityCase& c, std::ostream* os)
{
    *os << c.name;
}

// Rows come in pairs around each limit: usages 0x19 and 0x21 are accepted, 0x18 and 0x22 are not.
// A wrong page or model is refused after the usage line, but a wrong vendor, product or value
// description before it. The value usage matters for 0x1B, which needs 0x2D, while 0x1A is
// accepted with 0x2C.
const IdentityCase identity_cases[] = {
    {"first_model", 0x16C0, 0x0478, 0xFF9C, 0x19, 1, 0x01, true, true},
    {"last_model", 0x16C0, 0x0478, 0xFF9C, 0x21, 1, 0x01, true, true},
    {"below_models", 0x16C0, 0x0478, 0xFF9C, 0x18, 1, 0x01, false, true},
    {"above_models", 0x16C0, 0x0478, 0xFF9C, 0x22, 1, 0x01, false, true},
    {"other_page", 0x16C0, 0x0478, 0xFF9B, 0x1A, 1, 0x01, false, true},
    {"bravo_with_2d", 0x16C0, 0x0478, 0xFF9C, 0x1B, 1, 0x2D, true, true},
    {"bravo_without_2d", 0x16C0, 0x0478, 0xFF9C, 0x1B, 1, 0x2C, false, false},
    {"other_model_any_value_usage", 0x16C0, 0x0478, 0xFF9C, 0x1A, 1, 0x2C, true, true},
    {"two_value_caps", 0x16C0, 0x0478, 0xFF9C, 0x1A, 2, 0x01, false, false},
    {"no_value_caps", 0x16C0, 0x0478, 0xFF9C, 0x1A, 0, 0x00, false, false},
    {"other_vendor", 0x16C1, 0x0478, 0xFF9C, 0x1A, 1, 0x01, false, false},
    {"running_product", 0x16C0, 0x0482, 0xFF9C, 0x1A, 1, 0x01, false, false},
};

class Identity : public HidAccess, public testing::WithParamInterface<IdentityCase> {};

TEST_P(Identity, DecidesAndLogs)
{
    const IdentityCase& c = GetParam();
    FakeHidDevice& d = fake_hid::add("/dev/hidraw0", c.vendor, c.product, 0x0101);
    // Overwrites the capabilities field by field, since add() sets identities alone and
    // bootloader() would fill in values that already pass.
    d.caps.usage_page = c.page;
    d.caps.usage = c.usage;
    d.caps.output_value_caps = c.value_caps;
    d.caps.first_output_value_usage = c.value_usage;

    device = hid_open_bootloader();
    EXPECT_EQ(device != nullptr, c.opened);
    if (device) {
        EXPECT_EQ(device->usage, c.usage);
    }
    EXPECT_EQ(count_containing("usage_page:"), c.usage_line ? 1 : 0);
    // A device that was opened for a look and then refused has to be closed again, so a handle
    // remains only for an accepted board.
    EXPECT_EQ(fake_hid::open_handles(), c.opened ? 1 : 0);
    EXPECT_EQ(hid_quiet, c.opened ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Table, Identity, testing::ValuesIn(identity_cases), NamedBy<&IdentityCase::name>());

TEST_F(HidAccess, VersionComesFromTheReleaseNumberInBcd)
{
    // The two bytes are read separately, each as two decimal digits, and a byte with a digit above
    // 9 counts as zero. So 0x0210 gives 2 * 100 + 10 = 210, 0x01A0 keeps its upper byte and gives
    // 100, and 0x1F01 keeps its lower byte and gives 1.
    const struct {
        uint16_t release;
        int version;
    } cases[] = {
        {0x0101, 101}, {0x0102, 102},  {0x01A0, 100}, {0xA101, 1},
        {0x0000, 0},   {0x9999, 9999}, {0x1F01, 1},   {0x0210, 210},
    };
    for (const auto& c : cases) {
        // Leaves one board in the list per round; otherwise the scan would find the board of the
        // first round again.
        fake_hid::reset();
        fake_hid::bootloader("/dev/hidraw0", 0x1D, c.release);
        BootloaderDevice* d = hid_open_bootloader();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->version, c.version) << std::hex << c.release;
        hid_close(d);
    }
}

TEST_F(HidAccess, TakesTheFirstBoardThatOpens)
{
    // A failed open does not end the scan: the second board is taken, and the third is left alone.
    fake_hid::bootloader("/dev/hidraw0", 0x1A).open_status = PLAT_ERROR;
    fake_hid::bootloader("/dev/hidraw1", 0x1D);
    fake_hid::bootloader("/dev/hidraw2", 0x20);
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->usage, 0x1D);
    EXPECT_EQ(fake_hid::open_handles(), 1);
}

// A board asked for by its location is the only one opened; the others
// are not even opened to look.  Without a location any board will do.
TEST_F(HidAccess, BoardAtALocationOnly)
{
    fake_hid::bootloader("/dev/hidraw0", 0x1D).entry.location = "1-1";
    FakeHidDevice& second = fake_hid::bootloader("/dev/hidraw1", 0x20);
    second.entry.location = "1-2";
    // Locations are compared whole, so "1-", which begins both of them, finds nothing. The empty
    // string stands for no location and yields the first board in the list.
    const struct {
        const char* location;
        int usage;  // 0: none opened
    } cases[] = {{"1-2", 0x20}, {"1-1", 0x1D}, {"1-3", 0}, {"1-", 0}, {"", 0x1D}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        BootloaderDevice* d = hid_open_bootloader_at(c.location);
        EXPECT_EQ(d != nullptr ? d->usage : 0, c.usage);
        if (d != nullptr) {
            EXPECT_EQ(d->location, c.usage == 0x20 ? "1-2" : "1-1");
        }
        hid_close(d);
    }
    // Five scans ran, yet this board was opened in the "1-2" round alone: the empty location
    // stopped at the first board, and the other rounds passed it by.
    EXPECT_EQ(second.opens, 1) << "opened only when asked for by its location";
    EXPECT_EQ(fake_hid::open_handles(), 0);
}

// Looking for boards from the platform's kept list sees what its watch has
// heard of; asked of the system each time, a board that has just arrived is
// found and listed at once, and one just gone is not looked for.  Switched
// back, the kept list is used again.
TEST_F(HidAccess, TheListAskedOfTheSystemEachTimeSeesWhatTheKeptOneHasNotHeardOf)
{
    fake_hid::bootloader("/dev/hidraw0", 0x1D).entry.location = "1-1";
    // Taken before the two changes below, so the kept list still names hidraw0 and lacks hidraw1.
    // The fake no longer opens hidraw0 by that path, which is why the kept rounds expect nothing.
    fake_hid::freeze_kept_list();
    fake_hid::remove("/dev/hidraw0");
    fake_hid::bootloader("/dev/hidraw1", 0x20).entry.location = "1-2";
    const struct {
        bool kept;
        const char* listed;  // the paths listed, in order
        int usage;           // of the board opened anywhere; 0: none
    } cases[] = {{true, "", 0}, {false, "/dev/hidraw1", 0x20}, {true, "", 0}, {false, "/dev/hidraw1", 0x20}};
    // The setting alternates, which shows that asking the system does not refresh the kept list:
    // the third round sees as little as the first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept ? "kept list" : "asked each time");
        hid_use_kept_list(c.kept);
        std::vector<BootloaderListing> listings;
        ASSERT_EQ(hid_list_bootloaders(&listings), PLAT_OK);
        std::string listed;
        for (const BootloaderListing& l : listings) listed += (listed.empty() ? "" : " ") + l.path;
        EXPECT_EQ(listed, c.listed);
        BootloaderDevice* d = hid_open_bootloader_at("", BoardAccess::exclusive, nullptr);
        EXPECT_EQ(d != nullptr ? d->usage : 0, c.usage);
        hid_close(d);
    }
    EXPECT_EQ(fake_hid::open_handles(), 0);
}

TEST_F(HidAccess, IdentitiesFromTheOpenHandleWhenTheListHasNone)
{
    FakeHidDevice& bad = fake_hid::bootloader("/dev/hidraw0", 0x1A);
    // The entry still holds the right numbers, but they are marked unknown, so the code has to ask
    // the open handle, and for this board that fails.
    bad.entry.ids_known = false;
    bad.attributes_status = PLAT_ERROR;
    FakeHidDevice& good = fake_hid::bootloader("/dev/hidraw1", 0x1C, 0x0105);
    good.entry.ids_known = false;

    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->usage, 0x1C);
    EXPECT_EQ(device->version, 105);
    EXPECT_EQ(bad.opens, 1);
    EXPECT_EQ(fake_hid::open_handles(), 1);  // the one without attributes was closed
    EXPECT_EQ(count_lines("HID/win32:  vid:16C0 pid:0478 ver:0105"), 1);
    // The board whose attributes could not be read gets no identity line, although its list entry
    // contains the values.
    EXPECT_EQ(count_containing("vid:"), 1);
}

TEST_F(HidAccess, UnreadableDescriptorsAreLoggedAndSkipped)
{
    // The two failures differ in status so that each reaches its own log line: PLAT_GONE means the
    // descriptor could not be read, and PLAT_ERROR that it could not be interpreted.
    fake_hid::bootloader("/dev/hidraw0", 0x1A).caps_status = PLAT_GONE;
    fake_hid::bootloader("/dev/hidraw1", 0x1A).caps_status = PLAT_ERROR;
    EXPECT_EQ(hid_open_bootloader(), nullptr);
    EXPECT_EQ(count_lines("HID/win32: HidD_GetPreparsedData failed"), 1);
    EXPECT_EQ(count_lines("HID/win32: HidP_GetCaps failed"), 1);
    EXPECT_EQ(fake_hid::open_handles(), 0);
}

TEST_F(HidAccess, AListThatCannotBeHadIsLoggedOnce)
{
    fake_hid::list_status = PLAT_ERROR;
    EXPECT_EQ(hid_open_bootloader(), nullptr);
    EXPECT_EQ(hid_open_bootloader(), nullptr);
    // The second scan fails in the same way but is silent, because the first left hid_quiet at 1.
    EXPECT_EQ(log_lines, std::vector<std::string>{"HID/win32: SetupDiGetClassDevs failed"});
    EXPECT_EQ(hid_quiet, 1);
}

TEST_F(HidAccess, NoDeviceMeansFailure)
{
    // Each call has to accept a null device, and do so without logging. TearDown relies on this
    // when it closes a device that was never opened.
    EXPECT_EQ(hid_write_block(nullptr, 0, zeros), -1);
    EXPECT_EQ(hid_device_online(nullptr), -1);
    hid_close(nullptr);
    EXPECT_TRUE(log_lines.empty());
}

TEST_F(HidAccess, ShortHeaderModelGetsOneAttempt)
{
    FakeHidDevice& d = fake_hid::bootloader("/dev/hidraw0", 0x1B);
    // Never accepted, so a retry loop would show up as more than one recorded write.
    d.refusals = -1;
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    log_lines.clear();

    // The address is 384, or 0x180, sent low byte first as 0x80 and 0x01. The report is 131 bytes:
    // three leading bytes and 128 of data.
    EXPECT_EQ(hid_write_block(device, 3 * 128, zeros), -1);
    ASSERT_EQ(d.writes.size(), 1u);
    EXPECT_EQ(d.writes[0].size(), 131u);
    EXPECT_EQ(d.writes[0][1], 0x80);
    EXPECT_EQ(d.writes[0][2], 0x01);
    EXPECT_GT(d.timeouts[0], 0);
    // A refused attempt is reported as zero bytes, not as its status code.
    EXPECT_EQ(log_lines, std::vector<std::string>{"HID/win32:   write failure, num = 0"});
    EXPECT_EQ(hid_quiet, 0);
    EXPECT_EQ(fake_hid::time_100ns, 0u);  // no pause after a single attempt
}

TEST_F(HidAccess, ShortHeaderModelAcceptedAtOnce)
{
    FakeHidDevice& d = fake_hid::bootloader("/dev/hidraw0", 0x1C);
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    log_lines.clear();
    // With 256-byte blocks the address is sent without its lowest byte: 0x1F000 becomes 0x01F0,
    // hence 0xF0 and then 0x01. The report is 3 + 256 = 259 bytes.
    EXPECT_EQ(hid_write_block(device, 0x1F000, zeros), 0);
    ASSERT_EQ(d.writes.size(), 1u);
    EXPECT_EQ(d.writes[0].size(), 259u);
    EXPECT_EQ(d.writes[0][1], 0xF0);
    EXPECT_EQ(d.writes[0][2], 0x01);
    EXPECT_TRUE(log_lines.empty());
    // An accepted block raises the flag, just as a failed one clears it.
    EXPECT_EQ(hid_quiet, 1);
}

TEST_F(HidAccess, LongHeaderModelRetriesForTheBudget)
{
    FakeHidDevice& d = fake_hid::bootloader("/dev/hidraw0", 0x1D);
    d.refusals = -1;
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    log_lines.clear();

    // Refusals cost no fake time here, so the clock moves by the pauses alone. The first attempt
    // is at 0 and the last at 167 * 15 = 2505 ms, which makes 168 attempts with 167 waits between
    // them.
    EXPECT_EQ(hid_write_block(device, 0x400, zeros), -1);
    // Attempts every 15 ms; the one that finds the budget spent is at 2505 ms.
    EXPECT_EQ(d.writes.size(), 168u);
    EXPECT_EQ(count_lines("HID/win32: waiting for device"), 167);
    EXPECT_EQ(d.attempt_times.back(), 2505u * 10000u);
    EXPECT_EQ(log_lines.back(), "HID/win32:   write failure, num = 0");
    // The long header makes the report 65 bytes longer than its data: 65 + 1024 = 1089.
    EXPECT_EQ(d.writes[0].size(), 1089u);
    // The bound given to an attempt may shrink as the budget runs out but stays at 50 ms or more,
    // so even the last attempt gets some time.
    for (int timeout : d.timeouts) {
        EXPECT_GE(timeout, 50);
        EXPECT_LE(timeout, 500);
    }
    EXPECT_EQ(hid_quiet, 0);
}

TEST_F(HidAccess, LongHeaderAttemptsThatHangStayWithinTheBudget)
{
    FakeHidDevice& d = fake_hid::bootloader("/dev/hidraw0", 0x20);
    d.refusals = -1;
    d.refusal = PLAT_TIMEOUT;
    // Longer than any bound the writer gives, so each attempt lasts exactly as long as its
    // timeout. With the full 500 ms and a 15 ms pause, the first five would start at 0, 515, 1030,
    // 1545 and 2060 ms.
    d.attempt_ms = 100000;  // takes whatever time it is given
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(hid_write_block(device, 0x600, zeros), -1);
    EXPECT_GE(d.writes.size(), 5u);
    // The last attempt starts about 2.5 s after the first, and is cut to what
    // is left of the budget, so the call ends soon after it.
    EXPECT_GE(d.attempt_times.back(), 2500u * 10000u);
    EXPECT_LE(d.attempt_times.back(), 2520u * 10000u);
    EXPECT_LE(fake_hid::time_100ns, 2600u * 10000u);
    // This model has 512-byte blocks: 65 + 512 = 577.
    EXPECT_EQ(d.writes[0].size(), 577u);
}

TEST_F(HidAccess, LongHeaderModelAcceptedAfterRefusals)
{
    FakeHidDevice& d = fake_hid::bootloader("/dev/hidraw0", 0x1E);
    d.refusals = 3;
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    // Set by hand so that the waiting lines counted below are certain to be logged.
    hid_quiet = 0;
    log_lines.clear();
    EXPECT_EQ(hid_write_block(device, 0x3FC00, zeros), 0);
    EXPECT_EQ(d.writes.size(), 4u);
    EXPECT_EQ(count_lines("HID/win32: waiting for device"), 3);
    // The three waiting lines are the whole log: the acceptance on the fourth attempt adds none.
    EXPECT_EQ(log_lines.size(), 3u);
    EXPECT_EQ(hid_quiet, 1);
}

// What the board saw and the log said when five blocks were written, and
// how many of them were taken.
struct FiveBlocks {
    int written = 0;
    std::vector<std::vector<uint8_t>> writes;
    std::vector<int> timeouts;
    std::vector<unsigned long long> attempt_times;
    std::vector<std::string> lines;
    // Differs from the 0 and 1 that the flag takes, so a result that was never filled in stands
    // out.
    int quiet = -1;
};

// The settings that write_five copies into the fake device. The rows are filled by position and
// the order differs from that in FakeHidDevice, so a field moved here changes the meaning of each
// row.
struct BoardScript {
    const char* name;
    uint16_t usage;
    int takes_first, refusals, refusal, attempt_ms;
    bool short_writes;
};

// Writes five blocks to a fresh board, either block by block or in runs, and returns what was
// observed. Both ways start alike: reset() sets the clock to 0, and opening the board drops
// hid_quiet, which reset() leaves as it was.
FiveBlocks write_five(const BoardScript& script, bool in_runs)
{
    fake_hid::reset();
    FakeHidDevice& d = fake_hid::bootloader("/dev/hidraw0", script.usage);
    d.takes_first = script.takes_first;
    d.refusals = script.refusals;
    d.refusal = script.refusal;
    d.attempt_ms = script.attempt_ms;
    d.short_writes = script.short_writes;
    BootloaderDevice* device = hid_open_bootloader();
    EXPECT_NE(device, nullptr);
    log_lines.clear();
    static uint8_t data[5][1024];
    HidBlock blocks[5];
    for (int i = 0; i < 5; i++) {
        // Each block has its own fill, 0x10 to 0x14, so a block sent twice or out of order shows
        // when the writes are compared.
        std::fill(data[i], data[i] + 1024, static_cast<uint8_t>(0x10 + i));
        blocks[i] = {static_cast<uint32_t>(i * 1024), data[i]};
    }
    FiveBlocks seen;
    if (in_runs) {
        // As the operation does: a run, the block it left finished on its
        // own, then a new run for the rest.
        while (seen.written < 5) {
            // Made anew for each run: it carries the failed first attempt of one block over to
            // hid_write_block_after, which goes on from there without starting a new budget.
            HidFirstAttempt next;
            seen.written += hid_write_blocks(device, blocks + seen.written, 5 - seen.written, nullptr, &next);
            // Has to come before the next line, which would otherwise read past the last block.
            if (seen.written == 5) break;
            const HidBlock& left = blocks[seen.written];
            // A block that fails here has used up its attempts, so writing stops, just as the loop
            // for single blocks does.
            if (hid_write_block_after(device, left.address, left.data, next) != 0) break;
            seen.written++;
        }
    } else {
        while (seen.written < 5 &&
               hid_write_block(device, blocks[seen.written].address, blocks[seen.written].data) == 0)
            seen.written++;
    }
    // Copied out because the next call resets the fake and destroys the device that d refers to.
    seen.writes = d.writes;
    seen.timeouts = d.timeouts;
    seen.attempt_times = d.attempt_times;
    seen.lines = log_lines;
    seen.quiet = hid_quiet;
    hid_close(device);
    return seen;
}

// A run hands the blocks over in one go, but the board sees the same
// attempts at the same moments, with the same bounds, and the log the same
// lines, as when each block is written on its own: a block that the run did
// not get taken keeps the budget that began with its first attempt.
TEST_F(HidAccess, BlocksInRunsAreWrittenAsOneByOne)
{
    // The third row gives eight attempts in all: two blocks taken, three refusals, the third block
    // taken, then two more. In the row with PLAT_GONE the device stays online and the status comes
    // from the refusal, so it starts exactly at the fourth attempt.
    const BoardScript scripts[] = {
        {"every block taken", 0x1D, 0, 0, PLAT_BUSY, 0, false},
        {"long header refusing from the third", 0x1D, 2, -1, PLAT_BUSY, 0, false},
        {"long header taking the third after three refusals", 0x1E, 2, 3, PLAT_BUSY, 3, false},
        {"long header holding the third", 0x20, 2, -1, PLAT_TIMEOUT, 100000, false},
        {"board gone at the fourth", 0x1D, 3, -1, PLAT_GONE, 0, false},
        {"short header refusing from the third", 0x1B, 2, -1, PLAT_BUSY, 0, false},
        {"short header holding the second", 0x1C, 1, -1, PLAT_TIMEOUT, 100000, false},
        {"short writes", 0x19, 0, 0, PLAT_BUSY, 0, true},
    };
    for (const BoardScript& script : scripts) {
        SCOPED_TRACE(script.name);
        const FiveBlocks one_by_one = write_five(script, false);
        const FiveBlocks runs = write_five(script, true);
        // Compared field by field, so a failure names what differed: the count, the bytes sent,
        // the bounds, the moments, the log or the flag.
        EXPECT_EQ(runs.written, one_by_one.written);
        EXPECT_EQ(runs.writes, one_by_one.writes);
        EXPECT_EQ(runs.timeouts, one_by_one.timeouts);
        EXPECT_EQ(runs.attempt_times, one_by_one.attempt_times);
        EXPECT_EQ(runs.lines, one_by_one.lines);
        EXPECT_EQ(runs.quiet, one_by_one.quiet);
    }
    // The scripts reach what they are named for.
    EXPECT_EQ(write_five(scripts[0], true).written, 5);
    // Fixed numbers are needed besides the comparison, which would also hold if both ways went
    // wrong alike.
    EXPECT_EQ(write_five(scripts[1], true).written, 2);
    EXPECT_EQ(write_five(scripts[2], true).written, 5);
    EXPECT_EQ(write_five(scripts[3], true).attempt_times.back(), write_five(scripts[3], false).attempt_times.back());
    // The hold applies to each attempt, so the two accepted blocks also use up their bounds before
    // the third one's budget begins.
    EXPECT_GE(write_five(scripts[3], true).attempt_times.back(), 2500u * 10000u);
    // Two blocks taken and a single attempt at the third: the short header model is not tried
    // again, neither by the run nor after it.
    EXPECT_EQ(write_five(scripts[5], true).writes.size(), 3u);
}

TEST_F(HidAccess, AShortWriteIsAFailure)
{
    FakeHidDevice& d = fake_hid::bootloader("/dev/hidraw0", 0x19);
    d.short_writes = true;
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    log_lines.clear();
    EXPECT_EQ(hid_write_block(device, 0, zeros), -1);
    // One byte less than the full report of 131. Unlike a refusal, a short write has a count of
    // its own to log.
    EXPECT_EQ(log_lines, std::vector<std::string>{"HID/win32:   write failure, num = 130"});
}

TEST_F(HidAccess, WriteFailureLineIsQuietAfterASuccess)
{
    FakeHidDevice& d = fake_hid::bootloader("/dev/hidraw0", 0x19);
    d.refusals = 0;
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(hid_write_block(device, 0, zeros), 0);  // quiet now
    // Changed after the first write was taken. With a negative count each later attempt is
    // refused, whatever its number.
    d.refusals = -1;
    log_lines.clear();
    EXPECT_EQ(hid_write_block(device, 128, zeros), -1);
    // The success before left the log quiet, so the failure line is held back. The failure still
    // clears the flag, so the next message would be heard.
    EXPECT_TRUE(log_lines.empty());
    EXPECT_EQ(hid_quiet, 0);
}

TEST_F(HidAccess, OnlineUntilTheBoardReboots)
{
    FakeHidDevice& d = fake_hid::bootloader("/dev/hidraw0", 0x1D);
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    log_lines.clear();

    EXPECT_EQ(hid_device_online(device), 0);
    EXPECT_EQ(hid_quiet, 1);
    EXPECT_EQ(hid_device_online(device), 0);
    // Two checks but one line: the first speaks and raises hid_quiet, and the second finds it
    // raised.
    EXPECT_EQ(log_lines, std::vector<std::string>{"HID/win32: HidD_GetPreparsedData ok, device still online :-)"});

    EXPECT_EQ(hid_write_block(device, REBOOT_ADDRESS, zeros), 0);
    ASSERT_EQ(d.writes.size(), 1u);
    // The reboot request goes out as an ordinary block whose address bytes are 0xFF; byte 4, which
    // follows them, is zero.
    EXPECT_EQ(d.writes[0][1], 0xFF);
    EXPECT_EQ(d.writes[0][3], 0xFF);
    EXPECT_EQ(d.writes[0][4], 0x00);
    // The handle stays open, so the next checks ask a board that is gone rather than a closed
    // device.
    fake_hid::remove("/dev/hidraw0");  // the board left its bootloader

    // The accepted reboot left the log quiet: the first test that finds the
    // board gone says nothing, and clears the flag for the next one.
    log_lines.clear();
    EXPECT_EQ(hid_device_online(device), -1);
    EXPECT_TRUE(log_lines.empty());
    EXPECT_EQ(hid_quiet, 0);
    EXPECT_EQ(hid_device_online(device), -1);
    EXPECT_EQ(log_lines,
              std::vector<std::string>{"HID/win32: HidD_GetPreparsedData failed, device assumed disconnected"});
}

TEST_F(HidAccess, PermissionHintOncePerNode)
{
    fake_hid::bootloader("/dev/hidraw10", 0x1D).open_status = PLAT_NO_ACCESS;
    fake_hid::add("/dev/hidraw11", 0x16C0, 0x0486, 0x0100).open_status = PLAT_NO_ACCESS;  // running board
    fake_hid::add("/dev/hidraw2", 0x046D, 0xC52B, 0x1201).open_status = PLAT_NO_ACCESS;   // not ours
    fake_hid::add("/dev/hidraw3", 0x16C0, 0x0490, 0x0100).open_status = PLAT_NO_ACCESS;   // not the family
    fake_hid::bootloader("/dev/hidraw4", 0x1D).open_status = PLAT_ERROR;                  // not a permission problem

    // Four scans, so that a hint repeated on each scan would be counted. Two nodes qualify, which
    // makes two hints in total.
    for (int scan = 0; scan < 4; ++scan) EXPECT_EQ(hid_open_bootloader(), nullptr);
    EXPECT_EQ(count_containing("70-zintra.rules"), 2);
    EXPECT_EQ(count_containing("no permission to open /dev/hidraw10 (vid:16C0 pid:0478)"), 1);
    EXPECT_EQ(count_containing("no permission to open /dev/hidraw11 (vid:16C0 pid:0486)"), 1);
    // The hint has to give the full path of the rules file and not just its name, so that a user
    // can act on it.
    for (const std::string& l : log_lines)
        if (l.find("70-zintra.rules") != std::string::npos) {
            EXPECT_NE(l.find("/etc/udev/rules.d/70-zintra.rules"), std::string::npos) << l;
        }
}

// The hint is for the family's products only: the bootloader and the running
// boards' 0x0482 to 0x0488, not their neighbours.
TEST_F(HidAccess, PermissionHintNamesOnlyTheFamilysProducts)
{
    const struct {
        uint16_t product;
        bool hinted;
    } rows[] = {
        {0x0477, false}, {0x0478, true}, {0x0479, false}, {0x0481, false}, {0x0482, true},
        {0x0486, true},  {0x0487, true}, {0x0488, true},  {0x0489, false},
    };
    char node[32];
    for (const auto& row : rows) {
        // The product becomes part of the node name, as in /dev/hidraw30478, so each row can be
        // found in the log by itself.
        std::snprintf(node, sizeof node, "/dev/hidraw3%04X", row.product);
        fake_hid::add(node, 0x16C0, row.product, 0x0100).open_status = PLAT_NO_ACCESS;
    }
    // The product is one of the family, so the vendor alone rules it out. The trailing v keeps the
    // name apart from the row for 0x0488.
    fake_hid::add("/dev/hidraw30488v", 0x16C1, 0x0488, 0x0100).open_status = PLAT_NO_ACCESS;  // another vendor
    EXPECT_EQ(hid_open_bootloader(), nullptr);
    for (const auto& row : rows) {
        char line[96];
        std::snprintf(line, sizeof line, "no permission to open /dev/hidraw3%04X (vid:16C0 pid:%04X)", row.product,
                      row.product);
        EXPECT_EQ(count_containing(line), row.hinted ? 1 : 0) << std::hex << row.product;
    }
    EXPECT_EQ(count_containing("/dev/hidraw30488v"), 0);
    // The five rows marked true; together with the checks per row, this rules out hints for nodes
    // that are not in the table.
    EXPECT_EQ(count_containing("70-zintra.rules"), 5);
}

// Hinted nodes are remembered for the whole process, so each test of the
// hint uses node names of its own.
TEST_F(HidAccess, PermissionHintAgainAfterTheNodeOpenedOnce)
{
    FakeHidDevice& d = fake_hid::bootloader("/dev/hidraw20", 0x1D);
    d.open_status = PLAT_NO_ACCESS;
    EXPECT_EQ(hid_open_bootloader(), nullptr);
    d.open_status = PLAT_OK;  // the rule was installed
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    hid_close(device);
    // Already closed above, so TearDown must not close it a second time.
    device = nullptr;
    d.open_status = PLAT_NO_ACCESS;  // and removed again
    EXPECT_EQ(hid_open_bootloader(), nullptr);
    // One hint before the successful open and one after it: opening the node makes the code forget
    // that it was hinted.
    EXPECT_EQ(count_containing("70-zintra.rules"), 2);
}

TEST_F(HidAccess, RunningBoardProbedOnceWhilePresent)
{
    FakeHidDevice& d = fake_hid::add("/dev/hidraw1", 0x16C0, 0x0482, 0x0100);
    // The first scan opens the node and finds no bootloader; the later ones pass it over for as
    // long as it stays in the list.
    for (int scan = 0; scan < 3; ++scan) hid_open_bootloader();
    EXPECT_EQ(d.opens, 1);
    EXPECT_EQ(fake_hid::open_handles(), 0);
}

TEST_F(HidAccess, WriteWithoutAModelSendsNothing)
{
    FakeHidDevice& d = fake_hid::bootloader("/dev/hidraw0", 0x1D);
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    // Changed after opening, because a scan would not accept a board with this usage. The write
    // then has no block or header size to go by and must stop before the device is touched.
    device->usage = 0x30;  // no such model
    EXPECT_EQ(hid_write_block(device, 0, zeros), -1);
    EXPECT_TRUE(d.writes.empty());
}

TEST_F(HidAccess, WithoutATestClockThePlatformClockIsUsed)
{
    FakeHidDevice& d = fake_hid::bootloader("/dev/hidraw0", 0x1D);
    d.refusals = 2;
    device = hid_open_bootloader();
    ASSERT_NE(device, nullptr);
    // Removed after opening, so the write below is what runs on the platform clock. Two refusals
    // mean two pauses, both counted by plat_sleep_ms, and the third attempt is taken.
    hid_set_clock(nullptr);
    EXPECT_EQ(hid_write_block(device, 0, zeros), 0);
    EXPECT_EQ(fake_hid::platform_sleeps, 2);
}

}  // namespace
