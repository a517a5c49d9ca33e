// hid.dll's declarations.  mingw-w64's hidsdi.h and hidpi.h lack the C
// linkage block that the SDK's have, so C++ would look for mangled names.
#pragma once

#include <windows.h>

extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}
