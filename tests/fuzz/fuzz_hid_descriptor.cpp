// Report descriptors come from whatever is plugged in: the parser must refuse
// or accept every byte string without reading past it, and what it accepts
// must be self-consistent.
#include "platform/hid_descriptor.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly `size` bytes, so that ASan sees any read past the end.
    std::vector<uint8_t> copy(data, data + size);
    hid_descriptor_info info;
    int result = hid_descriptor_parse(copy.data(), copy.size(), &info);
    if (result > 0 || result < HID_DESC_TOO_DEEP) std::abort();
    if (result == HID_DESC_OK) {
        if (info.caps.output_value_caps < 0) std::abort();
        if (info.caps.output_value_caps == 0 && info.caps.first_output_value_usage != 0) std::abort();
    }
    return 0;
}
