// ioctl/read/write on the rig's nodes, answered the way hidraw and cdc-acm
// answer them.  Runs on umockdev's worker thread.
#include "tests/vboard/rig_internal.h"

#include <asm/ioctls.h>
#include <cerrno>
#include <cstring>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vboard {

namespace {

constexpr uint8_t kMarker = 0x5A;
// 17 bytes of flags and line discipline plus 19 control characters make 36; the termios2 form adds
// two 4-byte speeds for 44.
constexpr size_t kTermiosSize = 36;   // the kernel's struct termios
constexpr size_t kTermios2Size = 44;  // struct termios2
constexpr unsigned kHidMaxBuffer = 16384;

// Also wakes whoever waits on the rig's condition variable, since an answered call may be what
// they wait for.
void complete(UMockdevIoctlClient* client, long result, int error)
{
    umockdev_ioctl_client_complete(client, result, error);
    g_cv.notify_all();
}

// Finishes a call now or, for a delayed one, on the rig thread.
void finish(UMockdevIoctlClient* client, NodeCtx* n, const Outcome& o)
{
    // Only the id goes into the scheduled jobs; the board is looked up again when they run, as it
    // may be gone by then.
    int id = n->board_id;
    if (o.delay_ms <= 0) {
        complete(client, o.result, o.error);
        if (o.after) {
            auto after = o.after;
            // Queued even with no delay, so that a reboot or unplug happens on the rig thread
            // after the answer and not in the middle of the client's call.
            schedule(0, [id, after]() {
                if (Board* b = find_board(id)) after(*b);
            });
        }
        return;
    }
    // Keeps the client object alive until the delayed answer is sent; the job gives the reference
    // back right after.
    g_object_ref(client);
    auto after = o.after;
    long result = o.result;
    int error = o.error;
    schedule(o.delay_ms, [client, id, after, result, error]() {
        umockdev_ioctl_client_complete(client, result, error);
        g_object_unref(client);
        if (after) {
            if (Board* b = find_board(id)) after(*b);
        }
    });
}

// Gives null when the client's memory cannot be reached, which callers turn into EFAULT. Otherwise
// the caller owns the result and must unref it.
UMockdevIoctlData* resolve(UMockdevIoctlClient* client, size_t size)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, size, &error);
    if (error) g_error_free(error);
    return data;
}

// Copies a string the way hidraw's HIDIOCGRAW{NAME,PHYS,UNIQ} do.
long copy_text(UMockdevIoctlClient* client, const std::string& text, size_t size)
{
    size_t len = text.size() + 1;
    // The length includes the closing zero. A smaller buffer gets only what fits, then without a
    // zero at the end, and the returned count is what was copied.
    if (len > size) len = size;
    if (len == 0) return 0;
    UMockdevIoctlData* data = resolve(client, size);
    if (!data) return -EFAULT;
    std::memcpy(data->data, text.c_str(), len);
    g_object_unref(data);
    return static_cast<long>(len);
}

gboolean hidraw_ioctl(NodeCtx* n, Board* b, UMockdevIoctlClient* client)
{
    unsigned long request = umockdev_ioctl_client_get_request(client);
    // For the calls with a variable length, the size coded into the request number is the length
    // of the client's buffer.
    unsigned type = _IOC_TYPE(request), nr = _IOC_NR(request), size = _IOC_SIZE(request);
    if (n->gone || !b) {
        complete(client, -1, ENODEV);
        return TRUE;
    }
    if (type != 'H') {
        complete(client, -1, ENOTTY);
        return TRUE;
    }
    switch (nr) {
    case 0x01: {  // HIDIOCGRDESCSIZE
        UMockdevIoctlData* data = resolve(client, sizeof(int));
        if (!data) return complete(client, -1, EFAULT), TRUE;
        int value = static_cast<int>(n->descriptor.size());
        std::memcpy(data->data, &value, sizeof value);
        g_object_unref(data);
        complete(client, 0, 0);
        return TRUE;
    }
    case 0x02: {  // HIDIOCGRDESC
        UMockdevIoctlData* data = resolve(client, sizeof(hidraw_report_descriptor));
        if (!data) return complete(client, -1, EFAULT), TRUE;
        uint32_t len;
        std::memcpy(&len, data->data, sizeof len);
        // The client puts its buffer length in the first four bytes, and hidraw itself refuses
        // values from HID_MAX_DESCRIPTOR_SIZE up.
        if (len > HID_MAX_DESCRIPTOR_SIZE - 1) {
            g_object_unref(data);
            complete(client, -1, EINVAL);
            return TRUE;
        }
        // Copies the smaller of the two lengths, so a client asking for 20 bytes of a 30-byte
        // descriptor gets the first 20. The data goes behind the 4-byte size field, which is left
        // as it was.
        size_t copy = n->descriptor.size() < len ? n->descriptor.size() : len;
        std::memcpy(data->data + 4, n->descriptor.data(), copy);
        g_object_unref(data);
        complete(client, 0, 0);
        return TRUE;
    }
    case 0x03: {  // HIDIOCGRAWINFO
        UMockdevIoctlData* data = resolve(client, sizeof(hidraw_devinfo));
        if (!data) return complete(client, -1, EFAULT), TRUE;
        hidraw_devinfo info;
        info.bustype = 3;  // BUS_USB
        // The kernel's fields are signed 16-bit, so an id such as 0xC31C reads as negative there;
        // the bits are the same.
        info.vendor = static_cast<__s16>(n->vid);
        info.product = static_cast<__s16>(n->pid);
        std::memcpy(data->data, &info, sizeof info);
        g_object_unref(data);
        complete(client, 0, 0);
        return TRUE;
    }
    case 0x04:
    case 0x05:
    case 0x08: {
        const std::string& text = nr == 0x04 ? n->hid_name : nr == 0x05 ? n->hid_phys : n->hid_uniq;
        long r = copy_text(client, text, size);
        // copy_text() returns a negative errno on failure, which is split here into the -1 and the
        // error code the client expects.
        complete(client, r < 0 ? -1 : r, r < 0 ? static_cast<int>(-r) : 0);
        return TRUE;
    }
    case 0x06: {  // HIDIOCSFEATURE(len)
        if (size == 0 || size > kHidMaxBuffer) return complete(client, -1, EINVAL), TRUE;
        UMockdevIoctlData* data = resolve(client, size);
        if (!data) return complete(client, -1, EFAULT), TRUE;
        Outcome o = feature_report(*b, *n, data->data, size);
        g_object_unref(data);
        finish(client, n, o);
        return TRUE;
    }
    case 0x07: {  // HIDIOCGFEATURE(len)
        if (n->role != Role::running_hid) return complete(client, -1, EPIPE), TRUE;
        UMockdevIoctlData* data = resolve(client, size);
        if (!data) return complete(client, -1, EFAULT), TRUE;
        // At most 5 bytes, the report number and four data bytes, however large the buffer is. The
        // data reads as zeros and the report number stays as the client sent it.
        size_t len = size < 1u + RUNNING_FEATURE_BYTES ? size : 1u + RUNNING_FEATURE_BYTES;
        std::memset(data->data + 1, 0, len > 1 ? len - 1 : 0);
        g_object_unref(data);
        complete(client, static_cast<long>(len), 0);
        return TRUE;
    }
    default: complete(client, -1, ENOTTY); return TRUE;
    }
}

gboolean tty_ioctl(NodeCtx* n, Board* b, UMockdevIoctlClient* client)
{
    unsigned long request = umockdev_ioctl_client_get_request(client);
    if (n->gone || !b) {
        // A terminal that has gone away answers EIO, where the hidraw nodes answer ENODEV.
        complete(client, -1, EIO);
        return TRUE;
    }
    unsigned type = _IOC_TYPE(request), nr = _IOC_NR(request);
    // Numbers 0x2A to 0x2D are the termios2 calls: the first reads the settings, the others set
    // them at once, after draining, or after draining and flushing.
    bool two = type == 'T' && (nr == 0x2A || nr == 0x2B || nr == 0x2C || nr == 0x2D);
    if (request == TCGETS || (two && nr == 0x2A)) {
        size_t size = two ? kTermios2Size : kTermiosSize;
        UMockdevIoctlData* data = resolve(client, size);
        if (!data) return complete(client, -1, EFAULT), TRUE;
        // The first 17 bytes are four 4-byte flag words and the line discipline byte. The control
        // characters follow directly in the kernel's layout, so they are copied as a separate
        // piece.
        std::memcpy(data->data, &n->termios, 17);
        std::memcpy(data->data + 17, n->termios.cc, 19);
        if (two) {
            std::memcpy(data->data + 36, &n->termios.ispeed, 4);
            std::memcpy(data->data + 40, &n->termios.ospeed, 4);
        }
        g_object_unref(data);
        complete(client, 0, 0);
        return TRUE;
    }
    // The termios2 read has returned above, so here the flag can only mean one of the setting
    // calls.
    if (request == TCSETS || request == TCSETSW || request == TCSETSF || two) {
        size_t size = two ? kTermios2Size : kTermiosSize;
        UMockdevIoctlData* data = resolve(client, size);
        if (!data) return complete(client, -1, EFAULT), TRUE;
        // Starts from the node's present settings, so the short form, which has no speed fields,
        // leaves the stored speeds alone.
        KernelTermios t = n->termios;
        std::memcpy(&t, data->data, 17);
        std::memcpy(t.cc, data->data + 17, 19);
        if (two) {
            std::memcpy(&t.ispeed, data->data + 36, 4);
            std::memcpy(&t.ospeed, data->data + 40, 4);
        }
        g_object_unref(data);
        // Done before the answer, so the new rate is already on record when the client's call
        // returns.
        termios_set(*b, *n, t, two);
        complete(client, 0, 0);
        return TRUE;
    }
    switch (request) {
    case TIOCEXCL:
        add_event(*b, "serial exclusive");
        complete(client, 0, 0);
        return TRUE;
    case TIOCNXCL: complete(client, 0, 0); return TRUE;
    case TIOCMGET:
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC: {
        UMockdevIoctlData* data = resolve(client, sizeof(int));
        if (!data) return complete(client, -1, EFAULT), TRUE;
        int bits;
        std::memcpy(&bits, data->data, sizeof bits);
        if (request == TIOCMGET)
            bits = n->modem_bits;
        else if (request == TIOCMSET)
            n->modem_bits = bits;
        else if (request == TIOCMBIS)
            n->modem_bits |= bits;
        else
            n->modem_bits &= ~bits;
        // Only the reading call passes a value back; the other three just change the node's stored
        // bits.
        if (request == TIOCMGET) std::memcpy(data->data, &bits, sizeof bits);
        g_object_unref(data);
        complete(client, 0, 0);
        return TRUE;
    }
    // The node keeps no output of its own to flush, drain or hold, so plain success is enough.
    case TCFLSH:
    case TCSBRK:
    case TCXONC: complete(client, 0, 0); return TRUE;
    default: {
        // Anything else: the pty underneath is a real terminal; let it answer.
        int error = 0;
        GError* gerror = nullptr;
        int r = umockdev_ioctl_client_execute(client, &error, &gerror);
        if (gerror) g_error_free(gerror);
        complete(client, r, r < 0 ? error : 0);
        return TRUE;
    }
    }
}

// Holds the rig's lock for the whole call, so node and board cannot change under the handlers.
// Returning TRUE tells umockdev that the request has been answered.
gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    NodeCtx* n = static_cast<NodeCtx*>(user);
    std::lock_guard<std::mutex> lock(g_mu);
    Board* b = find_board(n->board_id);
    if (n->role == Role::serial) return tty_ioctl(n, b, client);
    return hidraw_ioctl(n, b, client);
}

gboolean on_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    NodeCtx* n = static_cast<NodeCtx*>(user);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> lock(g_mu);
    Board* b = find_board(n->board_id);
    if (n->role == Role::serial) {
        if (n->gone || !b) {
            complete(client, -1, EIO);
            return TRUE;
        }
        return FALSE;  // the pty carries the bytes; the rig reads them at the other end
    }
    if (n->gone || !b) {
        complete(client, -1, ENODEV);
        return TRUE;
    }
    // Counts the report number byte, which is why a single byte is too short to be a report.
    size_t length = static_cast<size_t>(arg->data_len);
    // hidraw's own limits, before anything reaches the device.
    if (length < 2 || length > kHidMaxBuffer) {
        complete(client, -1, EINVAL);
        return TRUE;
    }
    Outcome o;
    if (n->role == Role::bootloader) {
        o = bootloader_write(*b, arg->data, length);
    } else if (n->role == Role::running_hid) {
        o = running_output(*b, *n, arg->data, length);
    } else if (n->role == Role::keyboard && length == 2 && arg->data[0] == 0) {
        // The report number and one byte for the LEDs, matching the single output byte in
        // keyboard_descriptor().
        o.result = 2;
    } else {
        o.result = -1;
        o.error = EPIPE;
    }
    finish(client, n, o);
    return TRUE;
}

gboolean on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    NodeCtx* n = static_cast<NodeCtx*>(user);
    std::vector<uint8_t> report;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (n->role == Role::serial) {
            if (n->gone) {
                complete(client, -1, EIO);
                return TRUE;
            }
            return FALSE;
        }
        if (n->gone) {
            complete(client, -1, ENODEV);
            return TRUE;
        }
        if (n->input.empty()) {
            // An empty queue is answered at once and never waited on; a client learns from poll()
            // when a report is there.
            complete(client, -1, EAGAIN);
            return TRUE;
        }
        // Taken off the queue under the lock, so two readers cannot get the same report; the copy
        // to the client then needs no lock.
        report = n->input.front();
        n->input.pop_front();
        // One marker byte per queued report sits in the pty so that poll()
        // shows POLLIN; the rig takes this report's one through its own end.
        // Not by having the client read it: umockdev aborts the whole rig
        // when the client goes away (the program ends, or closes the node
        // on another thread) while it runs the client's own read.
        uint8_t marker;
        if (n->slave_fd >= 0 && read(n->slave_fd, &marker, 1) != 1) {
            // None there: the client has seen every report as readable already.
        }
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // One read takes one report. If the buffer is smaller, the rest of that report is lost and
    // does not show up in the next read.
    size_t len =
        report.size() < static_cast<size_t>(arg->data_len) ? report.size() : static_cast<size_t>(arg->data_len);
    std::memcpy(arg->data, report.data(), len);
    complete(client, static_cast<long>(len), 0);
    return TRUE;
}

void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer user)
{
    NodeCtx* n = static_cast<NodeCtx*>(user);
    std::lock_guard<std::mutex> lock(g_mu);
    if (Board* b = find_board(n->board_id)) b->opens++;
}

}  // namespace

// The node itself is the user data of each signal, so it has to outlive the handler and must not
// move in memory.
void attach_handlers(NodeCtx* n)
{
    n->handler = umockdev_ioctl_base_new();
    g_signal_connect(n->handler, "handle-ioctl", G_CALLBACK(on_ioctl), n);
    g_signal_connect(n->handler, "handle-write", G_CALLBACK(on_write), n);
    g_signal_connect(n->handler, "handle-read", G_CALLBACK(on_read), n);
    g_signal_connect(n->handler, "client-connected", G_CALLBACK(on_connected), n);
    GError* error = nullptr;
    umockdev_testbed_attach_ioctl(g_tb, n->devnode.c_str(), n->handler, &error);
    if (error) g_error_free(error);
}

// Reports and marker bytes have to stay one to one. The queue is also emptied by on_read() under
// the rig's lock, so the caller must hold that lock. A node that is gone or has no pty drops the
// report silently.
void queue_input(NodeCtx* n, const std::vector<uint8_t>& report)
{
    if (n->gone || n->master_fd < 0) return;
    n->input.push_back(report);
    // If the marker cannot be written, the report is taken back, since poll() would not announce
    // it.
    if (write(n->master_fd, &kMarker, 1) != 1) n->input.pop_back();
}

}  // namespace vboard
