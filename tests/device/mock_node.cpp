/*
 * Plays the kernel's side of hidraw and tty nodes for umockdev: the ioctl, write and read handlers
 * answer each client from a `MockNode` passed as the signal's user data. Tests steer the answers
 * through the node's fields and read back what was recorded. Handlers and `MockNode` methods take
 * the node's lock, since they run on different threads. A held write is the one request that
 * outlives its handler: `on_write` parks it unanswered and `release_writes` completes it.
 * `attach_mock_node` wires the handlers to a device path.
 */
#include "mock_node.h"

#include <errno.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Answers a request whose argument is a pointer to a caller's struct. The resolve at offset 0
// follows that pointer; if it fails, the caller gets EFAULT, as from a real driver.
void complete_with_struct(UMockdevIoctlClient* client, const void* value, size_t size)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, size, &error);
    if (!data) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    // The copy has to come before the completion, which is what lets the caller go on and look at
    // its struct.
    std::memcpy(data->data, value, size);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(data);
}

// Only for requests that resolve their argument once.
bool read_struct(UMockdevIoctlClient* client, void* value, size_t size)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, size, &error);
    if (!data) {
        g_clear_error(&error);
        return false;
    }
    std::memcpy(value, data->data, size);
    g_object_unref(data);
    return true;
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    MockNode* node = static_cast<MockNode*>(user);
    std::lock_guard<std::mutex> guard(node->lock);
    unsigned long request = umockdev_ioctl_client_get_request(client);
    // Recorded before any decision, so refused and unknown requests are in the list too.
    node->requests.push_back(request);

    // One handler serves both kinds of node: hidraw requests carry the type 'H', and the rest fall
    // through to the tty switch below.
    if (_IOC_TYPE(request) == 'H') {
        if (node->gone) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        if (request == HIDIOCGRAWINFO) {
            hidraw_devinfo info = {};
            info.bustype = 3;  // BUS_USB
            // The struct's id fields are signed 16-bit, so 0xC52B is stored as -15061. The bits
            // are unchanged, and a reader gets the id back by casting to uint16_t.
            info.vendor = static_cast<int16_t>(node->vendor);
            info.product = static_cast<int16_t>(node->product);
            complete_with_struct(client, &info, sizeof info);
            return TRUE;
        }
        // With an empty `ioctl_descriptor` this request and HIDIOCGRDESC fall through to EINVAL,
        // which lets a test model a node that has no descriptor to give.
        if (request == HIDIOCGRDESCSIZE && !node->ioctl_descriptor.empty()) {
            int size = static_cast<int>(node->ioctl_descriptor.size());
            complete_with_struct(client, &size, sizeof size);
            return TRUE;
        }
        if (request == HIDIOCGRDESC && !node->ioctl_descriptor.empty()) {
            // One resolve for the whole struct: umockdev hands back the first
            // resolved block for an offset, whatever size is asked later.
            UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
            GError* error = nullptr;
            UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), &error);
            if (!data) {
                g_clear_error(&error);
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return TRUE;
            }
            auto* descriptor = reinterpret_cast<hidraw_report_descriptor*>(data->data);
            // The caller fills in `size` before the call. Asking for 4096 bytes of a 22-byte
            // descriptor copies 22; asking for 10 copies the first 10.
            size_t size = std::min<size_t>(descriptor->size, node->ioctl_descriptor.size());
            std::memcpy(descriptor->value, node->ioctl_descriptor.data(), size);
            umockdev_ioctl_client_complete(client, 0, 0);
            g_object_unref(data);
            return TRUE;
        }
        // The report length is encoded in the request number itself, so there is no single
        // constant to compare with. Number and direction identify the request, and _IOC_SIZE gives
        // the length: a 5-byte feature report is stored as 5 bytes and answered with 5.
        if (_IOC_NR(request) == 0x06 && _IOC_DIR(request) == (_IOC_WRITE | _IOC_READ)) {  // HIDIOCSFEATURE(len)
            std::vector<uint8_t> bytes(_IOC_SIZE(request));
            if (!read_struct(client, bytes.data(), bytes.size())) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return TRUE;
            }
            node->features.push_back(bytes);
            umockdev_ioctl_client_complete(client, static_cast<long>(bytes.size()), 0);
            return TRUE;
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
    }

    switch (request) {
    case TCGETS: complete_with_struct(client, &node->termios, sizeof node->termios); return TRUE;
    // The three variants differ in the kernel only in how they treat pending data. Here they all
    // replace the settings that the next TCGETS returns and append them to the history.
    case TCSETS:
    case TCSETSW:
    case TCSETSF: {
        kernel_termios value;
        if (!read_struct(client, &value, sizeof value)) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        node->termios = value;
        node->termios_sets.push_back(value);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case TIOCEXCL:
    case TIOCNXCL: umockdev_ioctl_client_complete(client, 0, 0); return TRUE;
    default: umockdev_ioctl_client_complete(client, -1, ENOTTY); return TRUE;
    }
}

gboolean on_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    MockNode* node = static_cast<MockNode*>(user);
    std::lock_guard<std::mutex> guard(node->lock);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (node->gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    // The count is compared before it is raised. With `trouble_after` at 2, the first two writes
    // see 0 and 1 and pass, and the third sees 2 and meets the trouble. Writes to a gone node
    // return earlier and are not counted.
    const bool trouble = node->writes_seen++ >= node->trouble_after;
    // A refusal wins over holding when both are set, and a refused write counts in `writes_seen`
    // but not in `writes_started`.
    if (trouble && node->write_errno) {
        umockdev_ioctl_client_complete(client, -1, node->write_errno);
        return TRUE;
    }
    ++node->writes_started;
    if (trouble && node->hold_writes) {
        // The extra reference keeps the client alive after this handler returns, and the bytes are
        // copied for the same reason. Until it is completed, the caller's write() stays blocked.
        node->held.emplace_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)),
                                std::vector<uint8_t>(arg->data, arg->data + arg->data_len));
        return TRUE;  // completed later, from release_writes()
    }
    node->writes.emplace_back(arg->data, arg->data + arg->data_len);
    umockdev_ioctl_client_complete(client, arg->data_len, 0);
    return TRUE;
}

gboolean on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    MockNode* node = static_cast<MockNode*>(user);
    std::lock_guard<std::mutex> guard(node->lock);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (node->gone) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }
    if (node->input.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return TRUE;
    }
    std::vector<uint8_t> report = node->input.front();
    node->input.pop_front();
    // A report longer than the caller's buffer is cut and its rest is lost, because the whole
    // report has already left the queue: 5 bytes read into a 3-byte buffer give 3, and the next
    // read starts with the next report.
    size_t n = std::min(report.size(), static_cast<size_t>(arg->data_len));
    std::memcpy(arg->data, report.data(), n);
    umockdev_ioctl_client_complete(client, static_cast<long>(n), 0);
    return TRUE;
}

}  // namespace

// Swapping empties the record, so each call returns just the writes accepted since the last one.
// Held writes are absent until released; `writes_started` is not reset.
std::vector<std::vector<uint8_t>> MockNode::take_writes()
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::vector<uint8_t>> out;
    out.swap(writes);
    return out;
}

bool MockNode::wait_writes_started(int count, int wait_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        {
            // The lock is dropped before sleeping, or `on_write` could never raise the count. The
            // count is checked before the deadline, so a wait of 0 ms still looks once.
            std::lock_guard<std::mutex> guard(lock);
            if (writes_started >= count) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Affects requests handled from now on. Writes already held stay pending until `release_writes`,
// which completes them as successes even on a gone node.
void MockNode::set_gone(bool value)
{
    std::lock_guard<std::mutex> guard(lock);
    gone = value;
}

void MockNode::set_hold_writes(bool value)
{
    std::lock_guard<std::mutex> guard(lock);
    hold_writes = value;
}

void MockNode::release_writes()
{
    std::lock_guard<std::mutex> guard(lock);
    hold_writes = false;
    for (auto& entry : held) {
        // Held reports are appended in the order they arrived, and under the lock, so
        // `take_writes` sees the whole batch or none of it.
        writes.push_back(entry.second);
        umockdev_ioctl_client_complete(entry.first, static_cast<long>(entry.second.size()), 0);
        // Gives back the reference taken in `on_write`.
        g_object_unref(entry.first);
    }
    held.clear();
}

void attach_mock_node(UMockdevTestbed* testbed, const std::string& dev_path, MockNode* node)
{
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), node);
    g_signal_connect(handler, "handle-write", G_CALLBACK(on_write), node);
    g_signal_connect(handler, "handle-read", G_CALLBACK(on_read), node);
    GError* error = nullptr;
    umockdev_testbed_attach_ioctl(testbed, dev_path.c_str(), handler, &error);
    g_clear_error(&error);
    g_object_unref(handler);  // the testbed keeps its own reference
}
