// HID seam on Windows: SetupAPI for the list of interfaces, hid.dll for
// attributes, descriptor data and feature reports, overlapped file I/O for
// input and output reports.
//
// Output reports are written by a writer thread of the handle's own
// (started with the first write and kept until the handle closes), and the
// caller waits at most its timeout: a bootloader that neither takes nor
// refuses a report would otherwise hold the Loader's window.  Overlapped I/O
// alone does not bound it, since a driver may complete the write before
// WriteFile returns (Wine's HID stack does, however long the device takes),
// nor does cancelling it, since a driver may leave a write that it has
// handed to the device uncancelled until the device answers.
// A write that timed out stays pending on the handle, as on Linux: the next
// write first waits for it (no second report is queued behind a stuck one),
// and when it went through after all with the very same bytes, that is the
// next write's success (not for plat_hid_write_start: a report started
// there is always written as its own).
#include "platform/hid.h"
#include "platform/windows/win_device_tree.h"
#include "platform/windows/win_devwatch.h"
#include "platform/windows/win_error.h"

#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include "platform/windows/win_hid.h"

#include <cstring>
#include <vector>

// The writer thread's side, shared with the handle's record; whichever lets
// go of it last frees it.  `bytes` and `result` belong to the thread from
// `wake` until `done`, and to the caller otherwise.
struct Writer {
    HANDLE device = INVALID_HANDLE_VALUE;  // the writer's own duplicate of the handle
    HANDLE wake = nullptr;                 // auto reset: a report is waiting, or `quit`
    HANDLE done = nullptr;                 // manual reset: the last report has been written or refused
    std::vector<uint8_t> bytes;
    int result = PLAT_ERROR;
    volatile LONG quit = 0;
    LONG references = 2;
};

struct plat_hid {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE read_event = nullptr;
    Writer* writer = nullptr;    // from the first write on
    bool write_pending = false;  // a write that timed out has not ended yet
    bool write_started = false;  // the writer's result is plat_hid_write_start's
    OVERLAPPED read_request;
    bool read_pending = false;
    int read_error = 0;                // PLAT_* of a read that could not be started
    std::vector<uint8_t> read_buffer;  // one input report; sized at the first read
};

namespace {

// The USB serial number of the device of a HID interface: the last part of
// the device's instance ID ("USB\VID_16C0&PID_0483\00001234").  Windows
// makes one up, with '&' in it, for a device that has none.
std::string usb_serial_number(DEVINST interface_node)
{
    DEVINST parent;
    char id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Parent(&parent, interface_node, 0) != CR_SUCCESS ||
        CM_Get_Device_IDA(parent, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
        return "";
    const char* last = std::strrchr(id, '\\');
    if (!last || !last[1] || std::strchr(last + 1, '&')) return "";
    return last + 1;
}

}  // namespace

int plat_hid_list(std::vector<plat_hid_entry>* out)
{
    out->clear();
    GUID hid_class;
    HidD_GetHidGuid(&hid_class);
    HDEVINFO set = SetupDiGetClassDevsA(&hid_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return PLAT_ERROR;
    for (DWORD index = 0;; index++) {
        SP_DEVICE_INTERFACE_DATA interface_data;
        interface_data.cbSize = sizeof(interface_data);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hid_class, index, &interface_data)) break;
        std::string path;
        SP_DEVINFO_DATA device;
        if (win_interface_path(set, &interface_data, &path, &device)) {
            plat_hid_entry entry;
            entry.path = path;
            entry.location = win_usb_location(win_system_device_tree, device.DevInst);
            entry.serial_number = usb_serial_number(device.DevInst);
            out->push_back(entry);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return PLAT_OK;
}

int plat_hid_enumerate(std::vector<plat_hid_entry>* out)
{
    return plat_hid_list(out);  // the list above is never kept
}

// The list is enumerated afresh at every call; the notice only tells the
// caller when to call.  The watch window belongs to the first thread that
// asks, whose message loop delivers the notifications.
void plat_hid_notify_changes(plat_hid_change_callback callback)
{
    static plat_devwatch* watch = nullptr;
    if (!watch && callback) watch = plat_devwatch_open();
    win_devwatch_set_callback(watch, callback);
}

namespace {

// A handle opened without sharing makes every other open fail with a
// sharing violation, and such an open fails while any other handle is open.
plat_hid* open_shared_as(const std::string& path, DWORD share, int* status)
{
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (status)
            *status = error == ERROR_ACCESS_DENIED       ? PLAT_NO_ACCESS
                      : error == ERROR_SHARING_VIOLATION ? PLAT_BUSY
                                                         : PLAT_ERROR;
        return nullptr;
    }
    plat_hid* dev = new plat_hid;
    dev->handle = handle;
    std::memset(&dev->read_request, 0, sizeof(dev->read_request));
    // A manual-reset event, as overlapped requests need: it stays signalled
    // until the next request starts, so no completion is ever missed.
    dev->read_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!dev->read_event) {
        plat_hid_close(dev);
        if (status) *status = PLAT_ERROR;
        return nullptr;
    }
    if (status) *status = PLAT_OK;
    return dev;
}

}  // namespace

plat_hid* plat_hid_open(const std::string& path, int* status)
{
    return open_shared_as(path, FILE_SHARE_READ | FILE_SHARE_WRITE, status);
}

plat_hid* plat_hid_open_exclusive(const std::string& path, int* status)
{
    return open_shared_as(path, 0, status);
}

namespace {

// Ends a pending read before its buffer and request record go away.
void cancel_read(plat_hid* dev)
{
    if (!dev->read_pending) return;
    CancelIoEx(dev->handle, &dev->read_request);
    DWORD count = 0;
    GetOverlappedResult(dev->handle, &dev->read_request, &count, TRUE);
    dev->read_pending = false;
}

void release_writer(Writer* writer)
{
    if (InterlockedDecrement(&writer->references) != 0) return;
    if (writer->device != INVALID_HANDLE_VALUE) CloseHandle(writer->device);
    if (writer->wake) CloseHandle(writer->wake);
    if (writer->done) CloseHandle(writer->done);
    delete writer;
}

}  // namespace

void plat_hid_close(plat_hid* dev)
{
    if (!dev) return;
    cancel_read(dev);
    if (dev->writer) {
        // The writer ends once the driver lets go of a request it still has;
        // the record goes with whichever of the two is last.
        InterlockedExchange(&dev->writer->quit, 1);
        CancelIoEx(dev->writer->device, nullptr);
        SetEvent(dev->writer->wake);
        release_writer(dev->writer);
    }
    if (dev->handle != INVALID_HANDLE_VALUE) CloseHandle(dev->handle);
    if (dev->read_event) CloseHandle(dev->read_event);
    delete dev;
}

int plat_hid_attributes(plat_hid* dev, uint16_t* vendor_id, uint16_t* product_id, uint16_t* release)
{
    if (!dev) return PLAT_ERROR;
    HIDD_ATTRIBUTES attributes;
    std::memset(&attributes, 0, sizeof(attributes));
    attributes.Size = sizeof(attributes);
    if (!HidD_GetAttributes(dev->handle, &attributes)) return PLAT_ERROR;
    *vendor_id = attributes.VendorID;
    *product_id = attributes.ProductID;
    *release = attributes.VersionNumber;
    return PLAT_OK;
}

int plat_hid_capabilities(plat_hid* dev, plat_hid_caps* caps)
{
    if (!dev) return PLAT_ERROR;
    PHIDP_PREPARSED_DATA data = nullptr;
    if (!HidD_GetPreparsedData(dev->handle, &data))
        return PLAT_GONE;  // the descriptor comes from the driver: it fails only once the device is gone
    HIDP_CAPS hid_caps;
    if (HidP_GetCaps(data, &hid_caps) != HIDP_STATUS_SUCCESS) {
        HidD_FreePreparsedData(data);
        return PLAT_ERROR;
    }
    *caps = plat_hid_caps{};
    caps->usage_page = hid_caps.UsagePage;
    caps->usage = hid_caps.Usage;
    // Room for every output value capability the parser announced, so that
    // the count is the real one and not "more than fits".
    USHORT length = hid_caps.NumberOutputValueCaps;
    if (length > 0) {
        std::vector<HIDP_VALUE_CAPS> values(length);
        if (HidP_GetSpecificValueCaps(HidP_Output, 0, 0, 0, values.data(), &length, data) == HIDP_STATUS_SUCCESS &&
            length > 0) {
            caps->output_value_caps = length;
            caps->first_output_value_usage = values[0].NotRange.Usage;
        }
    }
    HidD_FreePreparsedData(data);
    return PLAT_OK;
}

namespace {

// ReadFile on a HID handle refuses a buffer shorter than the longest input
// report, so the buffer is sized from the descriptor (256 bytes at least,
// the size the serial-emulation boards' reports fit in).
void size_read_buffer(plat_hid* dev)
{
    if (!dev->read_buffer.empty()) return;
    size_t size = 256;
    PHIDP_PREPARSED_DATA data = nullptr;
    if (HidD_GetPreparsedData(dev->handle, &data)) {
        HIDP_CAPS hid_caps;
        if (HidP_GetCaps(data, &hid_caps) == HIDP_STATUS_SUCCESS && hid_caps.InputReportByteLength > size)
            size = hid_caps.InputReportByteLength;
        HidD_FreePreparsedData(data);
    }
    dev->read_buffer.resize(size);
}

// The descriptor comes from the driver: it can be had exactly while the
// device is attached.
bool handle_online(HANDLE handle)
{
    PHIDP_PREPARSED_DATA data = nullptr;
    if (!HidD_GetPreparsedData(handle, &data)) return false;
    HidD_FreePreparsedData(data);
    return true;
}

}  // namespace

int plat_hid_online(plat_hid* dev)
{
    if (!dev) return PLAT_GONE;
    return handle_online(dev->handle) ? PLAT_OK : PLAT_GONE;
}

namespace {

// A write refused with ERROR_GEN_FAILURE is a device that stalled the report
// while still attached, or one that has just gone: the descriptor tells.
int write_failure(HANDLE handle, DWORD error)
{
    if (error == ERROR_GEN_FAILURE) return handle_online(handle) ? PLAT_BUSY : PLAT_GONE;
    if (win_error_is_gone(error)) return PLAT_GONE;
    return PLAT_ERROR;
}

DWORD WINAPI run_writer(void* context)
{
    auto* writer = static_cast<Writer*>(context);
    OVERLAPPED request;
    HANDLE request_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    while (WaitForSingleObject(writer->wake, INFINITE) == WAIT_OBJECT_0 && !writer->quit) {
        int result = PLAT_ERROR;
        if (request_event) {
            std::memset(&request, 0, sizeof(request));
            request.hEvent = request_event;
            ResetEvent(request_event);
            DWORD written = 0;
            if (WriteFile(writer->device, writer->bytes.data(), (DWORD)writer->bytes.size(), nullptr, &request) ||
                GetLastError() == ERROR_IO_PENDING) {
                result = GetOverlappedResult(writer->device, &request, &written, TRUE)
                             ? (int)written
                             : write_failure(writer->device, GetLastError());
            } else {
                result = write_failure(writer->device, GetLastError());
            }
        }
        writer->result = result;
        SetEvent(writer->done);
    }
    if (request_event) CloseHandle(request_event);
    release_writer(writer);
    return 0;
}

Writer* start_writer(HANDLE handle)
{
    auto* writer = new Writer;
    HANDLE self = GetCurrentProcess();
    writer->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    writer->done = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (writer->wake && writer->done &&
        DuplicateHandle(self, handle, self, &writer->device, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        HANDLE thread = CreateThread(nullptr, 0, run_writer, writer, 0, nullptr);
        if (thread) {
            CloseHandle(thread);
            return writer;
        }
    }
    writer->references = 1;
    release_writer(writer);
    return nullptr;
}

// Milliseconds left until `deadline` (GetTickCount64 time).
DWORD remaining_ms(ULONGLONG deadline)
{
    ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : (DWORD)(deadline - now);
}

}  // namespace

int plat_hid_write(plat_hid* dev, const uint8_t* report, size_t length, int timeout_ms)
{
    if (!dev || !report || length == 0 || length > 0x7FFFFFFFu) return PLAT_ERROR;
    ULONGLONG deadline = GetTickCount64() + (ULONGLONG)(timeout_ms < 0 ? 0 : timeout_ms);
    if (!dev->writer && !(dev->writer = start_writer(dev->handle))) return PLAT_ERROR;
    Writer* writer = dev->writer;
    // A report still in the device's hands (one that timed out here, or one
    // of plat_hid_write_start) is waited for first: nothing is queued behind it.
    if (WaitForSingleObject(writer->done, remaining_ms(deadline)) != WAIT_OBJECT_0) return PLAT_TIMEOUT;
    if (dev->write_pending) {
        dev->write_pending = false;
        if (!dev->write_started && writer->result == (int)length && writer->bytes.size() == length &&
            std::memcmp(writer->bytes.data(), report, length) == 0)
            return (int)length;
    }
    dev->write_started = false;
    writer->bytes.assign(report, report + length);
    ResetEvent(writer->done);
    SetEvent(writer->wake);
    if (WaitForSingleObject(writer->done, remaining_ms(deadline)) != WAIT_OBJECT_0) {
        dev->write_pending = true;
        return PLAT_TIMEOUT;
    }
    return writer->result;
}

// Report by report through the writer: the same outcome as the Linux
// backend's run, one hand-over per report.
int plat_hid_write_run(plat_hid* dev, const uint8_t* reports, size_t length, int count, int timeout_ms, bool (*go_on)(),
                       plat_hid_run_failure* failed)
{
    if (failed) *failed = plat_hid_run_failure();
    if (!dev || !reports || length == 0 || count < 0 || !failed) return PLAT_ERROR;
    // A report left pending before is waited for, and is not the run's.
    if (dev->writer && dev->write_pending) {
        if (WaitForSingleObject(dev->writer->done, (DWORD)(timeout_ms < 0 ? 0 : timeout_ms)) != WAIT_OBJECT_0) {
            failed->result = PLAT_TIMEOUT;
            failed->elapsed_ms = timeout_ms;
            return 0;
        }
        dev->write_pending = false;
    }
    for (int taken = 0; taken < count; taken++) {
        if (taken > 0 && go_on && !go_on()) return taken;
        ULONGLONG began = GetTickCount64();
        int result = plat_hid_write(dev, reports + length * (size_t)taken, length, timeout_ms);
        if (result != (int)length) {
            failed->result = result == 0 ? PLAT_ERROR : result;
            failed->elapsed_ms = (int)(GetTickCount64() - began);
            return taken;
        }
    }
    return count;
}

int plat_hid_write_start(plat_hid* dev, const uint8_t* report, size_t length)
{
    if (!dev || !report || length == 0 || length > 0x7FFFFFFFu) return PLAT_ERROR;
    if (!dev->writer && !(dev->writer = start_writer(dev->handle))) return PLAT_ERROR;
    Writer* writer = dev->writer;
    if (WaitForSingleObject(writer->done, 0) != WAIT_OBJECT_0) return PLAT_BUSY;
    // An earlier report that timed out is nobody's success any more.
    dev->write_pending = false;
    dev->write_started = true;
    writer->bytes.assign(report, report + length);
    ResetEvent(writer->done);
    SetEvent(writer->wake);
    return PLAT_OK;
}

int plat_hid_write_result(plat_hid* dev)
{
    if (!dev || !dev->writer || !dev->write_started) return PLAT_ERROR;
    if (WaitForSingleObject(dev->writer->done, 0) != WAIT_OBJECT_0) return 0;
    return dev->writer->result == 0 ? PLAT_ERROR : dev->writer->result;
}

intptr_t plat_hid_write_wait_handle(plat_hid* dev)
{
    if (!dev) return 0;
    if (!dev->writer && !(dev->writer = start_writer(dev->handle))) return 0;
    return (intptr_t)dev->writer->done;
}

int plat_hid_send_feature(plat_hid* dev, const uint8_t* report, size_t length)
{
    if (!dev || !report || length == 0 || length > 0xFFFFFFFFu) return PLAT_ERROR;
    std::vector<uint8_t> copy(report, report + length);  // HidD_SetFeature takes a writable buffer
    if (HidD_SetFeature(dev->handle, copy.data(), (ULONG)copy.size())) return PLAT_OK;
    return win_error_is_gone(GetLastError()) ? PLAT_GONE : PLAT_ERROR;
}

namespace {

// Starts the next overlapped read.  The event is left signalled when that
// fails, so that a caller sleeping on it wakes up and learns the error.
void start_read(plat_hid* dev)
{
    if (dev->read_pending || dev->read_error) return;
    size_read_buffer(dev);
    std::memset(&dev->read_request, 0, sizeof(dev->read_request));
    dev->read_request.hEvent = dev->read_event;
    ResetEvent(dev->read_event);
    if (ReadFile(dev->handle, dev->read_buffer.data(), (DWORD)dev->read_buffer.size(), nullptr, &dev->read_request) ||
        GetLastError() == ERROR_IO_PENDING) {
        dev->read_pending = true;  // done at once or later: GetOverlappedResult collects it either way
        return;
    }
    DWORD error = GetLastError();
    dev->read_error = win_error_is_gone(error) || plat_hid_online(dev) != PLAT_OK ? PLAT_GONE : PLAT_ERROR;
    SetEvent(dev->read_event);
}

}  // namespace

int plat_hid_read(plat_hid* dev, uint8_t* buffer, size_t capacity)
{
    if (!dev) return PLAT_ERROR;
    start_read(dev);
    if (dev->read_error) {
        int error = dev->read_error;
        if (error != PLAT_GONE) dev->read_error = 0;  // a later call may try again; a vanished device stays vanished
        return error;
    }
    DWORD count = 0;
    if (!GetOverlappedResult(dev->handle, &dev->read_request, &count, FALSE)) {
        DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE) return 0;
        dev->read_pending = false;
        if (win_error_is_gone(error) || plat_hid_online(dev) != PLAT_OK) {
            dev->read_error = PLAT_GONE;
            SetEvent(dev->read_event);
            return PLAT_GONE;
        }
        return PLAT_ERROR;
    }
    dev->read_pending = false;
    size_t n = count < capacity ? count : capacity;
    if (n > 0 && buffer) std::memcpy(buffer, dev->read_buffer.data(), n);
    // Keep one read outstanding, so that the event means "a report is here".
    start_read(dev);
    return (int)n;
}

intptr_t plat_hid_wait_handle(plat_hid* dev)
{
    if (!dev) return 0;
    // Arm the read here too: a caller may sleep on the event before its first
    // plat_hid_read, and an idle event would never wake it.
    start_read(dev);
    return (intptr_t)dev->read_event;
}
