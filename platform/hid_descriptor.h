// HID report-descriptor parser: turns the raw descriptor of an interface into
// the counts that platform/hid.h promises (plat_hid_caps), so that the Linux
// backend, which only gets the raw bytes from the kernel, matches boards the
// same way as the Windows HID parser does.  Platform-free.
//
// Rules, chosen to match what HidP_GetCaps / HidP_GetSpecificValueCaps report
// for the first top-level collection:
// - The top-level collection is the first Collection item opened outside every
//   other collection.  Its usage page and usage come from the first usage
//   declared before it (a Usage, or the minimum of a Usage Minimum/Maximum
//   pair); a 4-byte extended usage carries its own page, otherwise the Usage
//   Page in effect at the Collection item applies.  Fields of later top-level
//   collections are ignored (Windows gives each one its own interface).
// - An Output main item makes value capabilities when it is Data (not
//   Constant), Variable (not Array) and its Report Size is more than one bit.
//   One-bit variable fields and array fields are buttons; Constant fields are
//   padding.  Items with Report Size or Report Count 0 carry no field.
// - Such an item makes one value capability per declared usage entry (a single
//   usage or a min/max range counts as one), taken in order until the entries
//   cover its Report Count fields; the last entry taken covers the rest.  With
//   no usage at all it makes one capability of usage 0.
// - Usages inside a Delimiter set are aliases: the set counts as its first.
// - first_output_value_usage is the usage (low 16 bits) of the first one.
//
// Malformed input is refused, never guessed at: truncated items, End
// Collection, Pop or closing Delimiter without a match, collections or a
// Delimiter set left open, nested Delimiter sets, Report ID 0,
// report fields outside every collection, no collection at all, a Usage
// Minimum above its Maximum, global-stack nesting beyond 32.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hid.h"

enum {
    HID_DESC_OK = 0,
    HID_DESC_TRUNCATED = -1,      // an item runs past the end of the data
    HID_DESC_UNBALANCED = -2,     // End Collection / Pop without a match, or left open
    HID_DESC_NO_COLLECTION = -3,  // no top-level collection
    HID_DESC_BAD_REPORT_ID = -4,  // Report ID 0
    HID_DESC_FIELD_OUTSIDE = -5,  // Input/Output/Feature outside every collection
    HID_DESC_BAD_RANGE = -6,      // Usage Minimum above Usage Maximum
    HID_DESC_TOO_DEEP = -7,       // too many nested Push items
};

struct hid_descriptor_info {
    plat_hid_caps caps;
    bool numbered_reports = false;  // a Report ID item appears anywhere
};

// Parses `length` bytes at `data`.  Returns HID_DESC_OK and fills `info`, or a
// negative HID_DESC_* code and leaves `info` as it was.
int hid_descriptor_parse(const uint8_t* data, size_t length, hid_descriptor_info* info);
