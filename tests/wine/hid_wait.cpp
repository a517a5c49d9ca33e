// hid_wait VID PID [LIMIT_MS]: waits until Windows lists a HID interface of
// that USB identity (hexadecimal), then prints its path and ends with 0;
// ends with 1 when none came within the limit (10 s).  Wine's plug-and-play
// adds the rig's boards a moment after its device process has started, and
// a program that enumerates at once (zintra_reboot) must not start before.
#include "platform/hid.h"

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: hid_wait VID PID [LIMIT_MS]\n");
        return 2;
    }
    char identity[32];
    std::snprintf(identity, sizeof identity, "vid_%04lx&pid_%04lx", std::strtoul(argv[1], nullptr, 16),
                  std::strtoul(argv[2], nullptr, 16));
    int limit_ms = argc > 3 ? std::atoi(argv[3]) : 10000;
    for (int waited = 0;; waited += 50) {
        std::vector<plat_hid_entry> entries;
        if (plat_hid_list(&entries) == PLAT_OK) {
            for (const plat_hid_entry& entry : entries) {
                std::string path;
                for (char c : entry.path) path += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (path.find(identity) != std::string::npos) {
                    std::printf("%s\n", entry.path.c_str());
                    return 0;
                }
            }
        }
        if (waited >= limit_ms) break;
        Sleep(50);
    }
    std::fprintf(stderr, "hid_wait: no %s within %d ms\n", identity, limit_ms);
    return 1;
}
