// Started by the process tests.
//   helper                 -> writes "<own path>.ran" with "argc=N" and argv[0]
//   helper exec TARGET     -> prints "before exec", then replaces itself
//                             with TARGET through the seam
// When "<own path>.status" exists, the helper (started without arguments)
// also prints "helper ran" and ends with the number that file holds.
// The marker is written to a temporary name and renamed, so that a test that
// sees the file sees all of it.
#include "platform/process.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "exec") == 0) {
        std::printf("before exec\n");
        plat_exec_replace(argv[2]);
        return 3;  // only on failure
    }

    char self[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, self, sizeof(self));
    if (length == 0 || length >= sizeof(self)) return 2;
    std::string marker = std::string(self) + ".ran";
    std::string partial = marker + ".part";
    FILE* file = std::fopen(partial.c_str(), "wb");
    if (!file) return 2;
    std::fprintf(file, "argc=%d\n%s\n", argc, argc > 0 ? argv[0] : "");
    std::fclose(file);
    if (!MoveFileExA(partial.c_str(), marker.c_str(), MOVEFILE_REPLACE_EXISTING)) return 2;
    FILE* wanted = std::fopen((std::string(self) + ".status").c_str(), "rb");
    if (!wanted) return 0;
    int status = 0;
    if (std::fscanf(wanted, "%d", &status) != 1) status = 2;
    std::fclose(wanted);
    std::printf("helper ran\n");
    return status;
}
