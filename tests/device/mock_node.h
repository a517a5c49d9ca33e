// A device node of the umockdev testbed whose ioctl, read and write calls are
// answered here, the way the kernel's hidraw and tty drivers answer them.
// The handlers run on umockdev's worker thread; state is guarded by `lock`.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// The kernel's struct termios as TCGETS/TCSETS pass it (not glibc's).
struct kernel_termios {
    uint32_t c_iflag, c_oflag, c_cflag, c_lflag;
    uint8_t c_line;
    uint8_t c_cc[19];
};

struct MockNode {
    std::mutex lock;
    // hidraw
    uint16_t vendor = 0, product = 0;
    bool gone = false;                      // unplugged: ioctl/write ENODEV, read EIO
    std::vector<uint8_t> ioctl_descriptor;  // answered by HIDIOCGRDESC when not empty
    int write_errno = 0;                    // refuse writes with this errno
    int trouble_after = 0;                  // write_errno and hold_writes spare this many writes first
    int writes_seen = 0;                    // every write that reached the node
    std::vector<std::vector<uint8_t>> writes;
    std::vector<std::vector<uint8_t>> features;
    std::deque<std::vector<uint8_t>> input;  // reports handed to read()
    // A board that neither takes nor refuses: writes stay in the "kernel"
    // until release_writes().
    bool hold_writes = false;
    int writes_started = 0;
    std::vector<std::pair<UMockdevIoctlClient*, std::vector<uint8_t>>> held;
    // tty
    kernel_termios termios = {};
    std::vector<kernel_termios> termios_sets;
    std::vector<unsigned long> requests;  // every ioctl request, in order

    std::vector<std::vector<uint8_t>> take_writes();
    // Waits until `count` writes have reached the node (a write handed to a
    // writer thread gets there when that thread runs, which on a loaded
    // machine may be after its caller's own timeout); false after wait_ms.
    bool wait_writes_started(int count, int wait_ms);
    // Changes what the node answers from now on, under the lock the
    // handlers take.
    void set_gone(bool value);
    void set_hold_writes(bool value);
    // Lets the held writes through, each taking its whole report.
    void release_writes();
};

// Attaches `node` to the device node path ("/dev/hidraw0") of the testbed.
// The node must outlive the testbed.
void attach_mock_node(UMockdevTestbed* testbed, const std::string& dev_path, MockNode* node);
