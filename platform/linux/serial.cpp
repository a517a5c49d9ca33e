// Serial seam over the tty subsystem: USB serial ports found in sysfs,
// the 134-baud request through the kernel's termios ioctls.  They are issued
// directly (not through tcsetattr) so that the request is exactly the one
// the tty driver sees, and so that a test harness that intercepts ioctl()
// sees it too.
#include "platform/serial.h"

#include "platform/linux/sysfs_usb.h"
#include "platform/linux/udev_util.h"

#include <errno.h>
#include <fcntl.h>
#include <asm/termbits.h>  // the kernel's struct termios; <termios.h> is glibc's and is not used
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>

struct plat_serial {
    int fd = -1;
};

struct plat_serial_config {
    struct termios settings;
};

int plat_serial_list(std::vector<plat_serial_port>* out)
{
    out->clear();
    // Only ttys below a USB device can be a board's; the others (the
    // consoles, the built-in ports) are passed over by their path alone.
    std::vector<SysfsClassDevice> ttys;
    if (!sysfs_class_devices("tty", true, &ttys)) return PLAT_ERROR;
    for (const SysfsClassDevice& tty : ttys) {
        plat_serial_port port;
        port.path = tty.node;
        port.name = tty.name;
        port.location = tty.location;
        port.serial_number = tty.serial_number;
        char id[64];
        std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X&REV_%04X", tty.vendor_id, tty.product_id, tty.release);
        port.hardware_ids.push_back(id);
        std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", tty.vendor_id, tty.product_id);
        port.hardware_ids.push_back(id);
        out->push_back(port);
    }
    std::stable_sort(out->begin(), out->end(), [](const plat_serial_port& a, const plat_serial_port& b) {
        return node_order_less(a.path, b.path);
    });
    return PLAT_OK;
}

namespace {

// A tty that another program opened exclusively (TIOCEXCL) refuses every
// further open with EBUSY, except root's.
int open_failure(int error)
{
    if (error == EBUSY) return PLAT_BUSY;
    if (error == EACCES || error == EPERM) return PLAT_NO_ACCESS;
    return PLAT_ERROR;
}

}  // namespace

plat_serial* plat_serial_open(const std::string& path, int* status)
{
    // O_NONBLOCK: do not wait for carrier; the request needs no data flow.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (status) *status = open_failure(errno);
        return nullptr;
    }
    if (ioctl(fd, TIOCEXCL) < 0) {
        if (status) *status = open_failure(errno);
        close(fd);
        return nullptr;
    }
    plat_serial* port = new (std::nothrow) plat_serial;
    if (!port) {
        if (status) *status = PLAT_ERROR;
        ioctl(fd, TIOCNXCL);
        close(fd);
        return nullptr;
    }
    if (status) *status = PLAT_OK;
    port->fd = fd;
    return port;
}

void plat_serial_close(plat_serial* port)
{
    if (!port) return;
    // The exclusive flag belongs to the tty, not to this descriptor: clear it
    // so that a monitor that had the port open before us can reopen it.
    ioctl(port->fd, TIOCNXCL);
    close(port->fd);
    delete port;
}

plat_serial_config* plat_serial_get_config(plat_serial* port)
{
    if (!port) return nullptr;
    plat_serial_config* config = new (std::nothrow) plat_serial_config;
    if (!config) return nullptr;
    if (ioctl(port->fd, TCGETS, &config->settings) < 0) {
        delete config;
        return nullptr;
    }
    return config;
}

void plat_serial_config_free(plat_serial_config* config)
{
    delete config;
}

namespace {

bool speed_for(int baud, tcflag_t* out)
{
    static const struct {
        int baud;
        tcflag_t speed;
    } table[] = {
        {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
        {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
        {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto& row : table) {
        if (row.baud == baud) {
            *out = row.speed;
            return true;
        }
    }
    return false;
}

}  // namespace

int plat_serial_apply_baud(plat_serial* port, const plat_serial_config* config, int baud)
{
    if (!port || !config) return PLAT_ERROR;
    tcflag_t speed;
    if (!speed_for(baud, &speed)) return PLAT_ERROR;
    struct termios changed = config->settings;
    // One rate for both directions: CBAUD carries it, CIBAUD 0 means "same".
    changed.c_cflag &= ~(CBAUD | CIBAUD);
    changed.c_cflag |= speed;
    return ioctl(port->fd, TCSETS, &changed) < 0 ? PLAT_ERROR : PLAT_OK;
}

int plat_serial_restore(plat_serial* port, const plat_serial_config* config)
{
    if (!port || !config) return PLAT_ERROR;
    return ioctl(port->fd, TCSETS, &config->settings) < 0 ? PLAT_ERROR : PLAT_OK;
}
