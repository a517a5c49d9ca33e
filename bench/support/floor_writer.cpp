// floor_writer NODE BLOCKS: writes BLOCKS blocks of 1024 bytes to the board
// in bootloader mode at NODE (a long-header model such as the Zintra Lima),
// one write(2) of its 1089-byte report each, then the reboot request.  No
// file, no parsing, no checks, no threads: the floor that the CPU per block
// of the real programs is measured against.  Status 0 when every report was
// taken whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int BLOCK = 1024, HEADER = 65, REBOOT_ADDRESS = 0xFFFFFF;

bool send(int fd, uint8_t* report, uint32_t address)
{
    report[1] = static_cast<uint8_t>(address);
    report[2] = static_cast<uint8_t>(address >> 8);
    report[3] = static_cast<uint8_t>(address >> 16);
    report[4] = static_cast<uint8_t>(address >> 24);
    return write(fd, report, HEADER + BLOCK) == HEADER + BLOCK;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    int blocks = std::atoi(argv[2]);
    int fd = open(argv[1], O_RDWR);
    if (fd < 0) return 1;
    static uint8_t report[HEADER + BLOCK];
    for (int i = 0; i < blocks; i++) {
        std::memset(report + HEADER, static_cast<uint8_t>(i), BLOCK);
        if (!send(fd, report, static_cast<uint32_t>(i) * BLOCK)) return 1;
    }
    std::memset(report + HEADER, 0, BLOCK);
    if (!send(fd, report, REBOOT_ADDRESS)) return 1;
    close(fd);
    return 0;
}
