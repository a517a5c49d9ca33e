/*
 * Answers the HID and clock calls of the platform layer from a list of scripted devices in memory.
 * A test describes devices with add() or bootloader() and adjusts their fields; the plat_hid_*
 * functions then look a device up by path, hand out a handle to it, and take each result from
 * those fields while recording what was attempted. Time is a single counter that moves when an
 * attempt or a sleep is simulated, so results are exact and repeatable. This state is global, so
 * reset() has to run before each scenario.
 */
#include "fake_hid.h"

#include "platform/process.h"

#include <algorithm>
#include <deque>

// A handle borrows its device: closing frees the handle alone, and reset() destroys the devices
// that open handles point to.
struct plat_hid {
    FakeHidDevice* device;
};

namespace fake_hid {

int list_status = PLAT_OK;
unsigned long long time_100ns = 0;
int platform_sleeps = 0;
static std::deque<FakeHidDevice> devices;  // deque: references stay valid while adding
static int handles = 0;
static bool kept_frozen = false;
static std::vector<plat_hid_entry> kept;

void reset()
{
    devices.clear();
    kept_frozen = false;
    kept.clear();
    list_status = PLAT_OK;
    time_100ns = 0;
    platform_sleeps = 0;
    handles = 0;
}

FakeHidDevice& add(const std::string& path, uint16_t vendor, uint16_t product, uint16_t release)
{
    devices.emplace_back();
    FakeHidDevice& d = devices.back();
    d.entry.path = path;
    d.entry.ids_known = true;
    d.entry.vendor_id = vendor;
    d.entry.product_id = product;
    d.entry.release = release;
    return d;
}

FakeHidDevice& bootloader(const std::string& path, uint16_t usage, uint16_t release)
{
    FakeHidDevice& d = add(path, 0x16C0, 0x0478, release);
    d.caps.usage_page = 0xFF9C;
    d.caps.usage = usage;
    d.caps.output_value_caps = 1;
    d.caps.first_output_value_usage = usage == 0x1B ? 0x2D : 0x01;
    return d;
}

// The element stays in the deque under a path that enumeration skips, so open handles and the
// test's references remain valid. Such a handle then reports PLAT_GONE, because online is false.
void remove(const std::string& path)
{
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        if (it->entry.path == path) {
            it->entry.path = "(removed)";
            it->online = false;
        }
    }
}

int open_handles()
{
    return handles;
}

unsigned long long now_100ns()
{
    return time_100ns;
}

void sleep_ms(int milliseconds)
{
    time_100ns += static_cast<unsigned long long>(milliseconds) * 10000ULL;
}

}  // namespace fake_hid

using namespace fake_hid;

int plat_hid_enumerate(std::vector<plat_hid_entry>* out)
{
    // Cleared before the status check, so a failed enumeration leaves an empty list and no stale
    // entries.
    out->clear();
    if (list_status != PLAT_OK) return list_status;
    for (const FakeHidDevice& d : devices)
        if (d.entry.path != "(removed)") out->push_back(d.entry);
    return PLAT_OK;
}

void fake_hid::freeze_kept_list()
{
    plat_hid_enumerate(&kept);
    kept_frozen = true;
}

int plat_hid_list(std::vector<plat_hid_entry>* out)
{
    if (!kept_frozen) return plat_hid_enumerate(out);
    if (list_status != PLAT_OK) return list_status;
    *out = kept;
    return PLAT_OK;
}

plat_hid* plat_hid_open(const std::string& path, int* status)
{
    for (FakeHidDevice& d : devices) {
        if (d.entry.path != path) continue;
        // Counted before the status check: a refused open raises opens but not the handle count.
        ++d.opens;
        if (d.open_status != PLAT_OK) {
            if (status) *status = d.open_status;
            return nullptr;
        }
        ++handles;
        if (status) *status = PLAT_OK;
        return new plat_hid{&d};
    }
    if (status) *status = PLAT_ERROR;
    return nullptr;
}

// The HID layer's tests open boards shared; an exclusive open finds the
// same fake devices.
plat_hid* plat_hid_open_exclusive(const std::string& path, int* status)
{
    return plat_hid_open(path, status);
}

void plat_hid_close(plat_hid* dev)
{
    if (!dev) return;
    --handles;
    delete dev;
}

int plat_hid_attributes(plat_hid* dev, uint16_t* vendor_id, uint16_t* product_id, uint16_t* release)
{
    if (dev->device->attributes_status != PLAT_OK) return dev->device->attributes_status;
    *vendor_id = dev->device->entry.vendor_id;
    *product_id = dev->device->entry.product_id;
    *release = dev->device->entry.release;
    return PLAT_OK;
}

int plat_hid_capabilities(plat_hid* dev, plat_hid_caps* caps)
{
    if (dev->device->caps_status != PLAT_OK) return dev->device->caps_status;
    *caps = dev->device->caps;
    return PLAT_OK;
}

int plat_hid_online(plat_hid* dev)
{
    return dev->device->online ? PLAT_OK : PLAT_GONE;
}

int plat_hid_write(plat_hid* dev, const uint8_t* report, size_t length, int timeout_ms)
{
    FakeHidDevice& d = *dev->device;
    // Recorded before the outcome is known, so refused attempts and those on a missing board are
    // seen too. The time noted is the start of the attempt.
    d.attempt_times.push_back(time_100ns);
    d.writes.emplace_back(report, report + length);
    d.timeouts.push_back(timeout_ms);
    // An attempt lasts no longer than its timeout: attempt_ms 100000 with a timeout of 500 moves
    // the clock by 500 ms, or 5000000 units.
    time_100ns += static_cast<unsigned long long>(std::min(d.attempt_ms, timeout_ms)) * 10000ULL;
    if (!d.online) return PLAT_GONE;
    // The current attempt is already in writes. With takes_first 2 and refusals 3, writes 1 and 2
    // give -1 and 0 and are taken, writes 3 to 5 give 1 to 3 and are refused, and write 6 gives 4
    // and is taken.
    const int attempt = static_cast<int>(d.writes.size()) - d.takes_first;
    if (attempt > 0 && (d.refusals < 0 || attempt <= d.refusals)) return d.refusal;
    return static_cast<int>(d.short_writes ? length - 1 : length);
}

// Report by report, as the Windows backend does it: each attempt is recorded
// as one of plat_hid_write.
int plat_hid_write_run(plat_hid* dev, const uint8_t* reports, size_t length, int count, int timeout_ms, bool (*go_on)(),
                       plat_hid_run_failure* failed)
{
    *failed = plat_hid_run_failure();
    for (int taken = 0; taken < count; taken++) {
        // The first report is attempted without asking go_on. Stopping here leaves failed in its
        // initial state, as no attempt went wrong.
        if (taken > 0 && go_on && !go_on()) return taken;
        unsigned long long began = time_100ns;
        int result = plat_hid_write(dev, reports + length * static_cast<size_t>(taken), length, timeout_ms);
        // A short count ends the run like an error status does, and the report concerned is not
        // counted as taken.
        if (result != static_cast<int>(length)) {
            failed->result = result;
            failed->elapsed_ms = static_cast<int>((time_100ns - began) / 10000ULL);
            return taken;
        }
    }
    return count;
}

int plat_hid_send_feature(plat_hid*, const uint8_t*, size_t)
{
    return PLAT_ERROR;  // not used by the bootloader's HID access
}

int plat_hid_read(plat_hid*, uint8_t*, size_t)
{
    return PLAT_ERROR;  // the bootloader is never read from
}

intptr_t plat_hid_wait_handle(plat_hid*)
{
    return -1;
}

// The platform clock, reached only when no test clock is installed.
unsigned long long plat_time_100ns()
{
    return time_100ns;
}

void plat_sleep_ms(int milliseconds)
{
    // Counted apart from fake_hid::sleep_ms, so a test can tell which clock was used, while both
    // move the same fake time.
    ++platform_sleeps;
    fake_hid::sleep_ms(milliseconds);
}
