// Started by the process tests.
//   helper                 -> writes "<own path>.ran" with "argc=N" and argv[0]
//   helper exec TARGET     -> replaces itself with TARGET through the seam
// The marker is written to a temporary name and renamed, so that a test that
// sees the file sees all of it.
#include "platform/process.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "exec") == 0) {
        plat_exec_replace(argv[2]);
        return 3;  // only on failure
    }
    char self[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, self, sizeof(self));
    if (length == 0 || length >= sizeof(self))
        return 2;
    std::string marker = std::string(self) + ".ran";
    std::string partial = marker + ".part";
    FILE* file = std::fopen(partial.c_str(), "wb");
    if (!file)
        return 2;
    std::fprintf(file, "argc=%d\n%s\n", argc, argc > 0 ? argv[0] : "");
    std::fclose(file);
    return MoveFileExA(partial.c_str(), marker.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 2;
}
