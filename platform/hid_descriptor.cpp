#include "platform/hid_descriptor.h"

#include <vector>

namespace {

enum ItemType { MAIN = 0, GLOBAL = 1, LOCAL = 2 };

enum MainTag { INPUT = 0x8, OUTPUT = 0x9, COLLECTION = 0xA, FEATURE = 0xB, END_COLLECTION = 0xC };
enum GlobalTag { USAGE_PAGE = 0x0, REPORT_SIZE = 0x7, REPORT_ID = 0x8, REPORT_COUNT = 0x9, PUSH = 0xA, POP = 0xB };
enum LocalTag { USAGE = 0x0, USAGE_MINIMUM = 0x1, USAGE_MAXIMUM = 0x2, DELIMITER = 0xA };

constexpr uint32_t MAIN_CONSTANT = 0x01;
constexpr uint32_t MAIN_VARIABLE = 0x02;
constexpr size_t GLOBAL_STACK_LIMIT = 32;

struct Globals {
    uint32_t usage_page = 0;
    uint32_t report_size = 0;
    uint32_t report_count = 0;
};

// A usage as written; the page of a short one is decided at the main item.
struct RawUsage {
    uint32_t value = 0;
    bool extended = false;  // 4-byte form: the page is in the upper 16 bits
};

struct UsageEntry {
    RawUsage min, max;  // equal for a single usage
};

struct Locals {
    std::vector<UsageEntry> entries;
    bool have_min = false, have_max = false;
    RawUsage min, max;
    // Inside Delimiter(1) ... Delimiter(0) the usages are aliases of one
    // control: only the first one counts.
    bool in_delimiter = false;
    size_t entries_at_delimiter = 0;
};

uint32_t resolve(const RawUsage& usage, uint32_t page)
{
    return usage.extended ? usage.value : ((page & 0xFFFF) << 16) | (usage.value & 0xFFFF);
}

// Closes a pending minimum/maximum pair (a lone one is a single usage).
void flush_range(Locals* locals)
{
    if (locals->have_min && locals->have_max) {
        locals->entries.push_back({locals->min, locals->max});
    } else if (locals->have_min) {
        locals->entries.push_back({locals->min, locals->min});
    } else if (locals->have_max) {
        locals->entries.push_back({locals->max, locals->max});
    }
    locals->have_min = locals->have_max = false;
}

// Fails when a range runs backwards once the page in effect is applied.
bool ranges_valid(const Locals& locals, uint32_t page)
{
    for (const UsageEntry& entry : locals.entries)
        if (resolve(entry.min, page) > resolve(entry.max, page)) return false;
    return true;
}

// Value capabilities one Output item makes under the rules in the header.
int output_value_caps(const Locals& locals, const Globals& globals, uint32_t flags, uint16_t* first_usage)
{
    if (flags & MAIN_CONSTANT) return 0;
    if (!(flags & MAIN_VARIABLE)) return 0;
    if (globals.report_size <= 1 || globals.report_count == 0) return 0;
    if (locals.entries.empty()) {
        *first_usage = 0;
        return 1;
    }
    *first_usage = static_cast<uint16_t>(resolve(locals.entries[0].min, globals.usage_page) & 0xFFFF);
    uint64_t covered = 0;
    int caps = 0;
    for (const UsageEntry& entry : locals.entries) {
        if (covered >= globals.report_count) break;
        covered +=
            static_cast<uint64_t>(resolve(entry.max, globals.usage_page)) - resolve(entry.min, globals.usage_page) + 1;
        ++caps;
    }
    return caps;
}

// Everything a parse carries from one item to the next.
struct Parser {
    hid_descriptor_info result;
    Globals globals;
    std::vector<Globals> stack;
    Locals locals;
    int depth = 0;
    int top_level_seen = 0;  // top-level collections opened so far
    bool have_first_value = false;
};

// One short item as read from the bytes; long items are skipped by the reader.
struct Item {
    int type, tag;
    uint32_t value;
    size_t size;  // of its data: 0, 1, 2 or 4 bytes
};

// Reads the item at *at and moves past it.  Returns 1 with a short item, 0
// after skipping a long one (none is defined), or HID_DESC_TRUNCATED.
int read_item(const uint8_t* data, size_t length, size_t* at, Item* item)
{
    size_t i = *at;
    uint8_t prefix = data[i];
    if (prefix == 0xFE) {  // long item: size byte, tag byte, data
        if (length - i < 3) return HID_DESC_TRUNCATED;
        size_t size = data[i + 1];
        if (length - i - 3 < size) return HID_DESC_TRUNCATED;
        *at = i + 3 + size;
        return 0;
    }
    static const size_t sizes[4] = {0, 1, 2, 4};
    item->size = sizes[prefix & 3];
    item->type = (prefix >> 2) & 3;
    item->tag = prefix >> 4;
    if (length - i - 1 < item->size) return HID_DESC_TRUNCATED;
    item->value = 0;
    for (size_t b = 0; b < item->size; ++b) item->value |= static_cast<uint32_t>(data[i + 1 + b]) << (8 * b);
    *at = i + 1 + item->size;
    return 1;
}

int on_global(Parser* p, const Item& item)
{
    switch (item.tag) {
    case USAGE_PAGE: p->globals.usage_page = item.value; break;
    case REPORT_SIZE: p->globals.report_size = item.value; break;
    case REPORT_COUNT: p->globals.report_count = item.value; break;
    case REPORT_ID:
        if (item.value == 0 || item.value > 0xFF) return HID_DESC_BAD_REPORT_ID;
        p->result.numbered_reports = true;
        break;
    case PUSH:
        if (p->stack.size() >= GLOBAL_STACK_LIMIT) return HID_DESC_TOO_DEEP;
        p->stack.push_back(p->globals);
        break;
    case POP:
        if (p->stack.empty()) return HID_DESC_UNBALANCED;
        p->globals = p->stack.back();
        p->stack.pop_back();
        break;
    default: break;  // logical/physical ranges and units do not change the counts
    }
    return HID_DESC_OK;
}

int on_delimiter(Locals* locals, uint32_t value)
{
    if ((value == 1) == locals->in_delimiter || value > 1) return HID_DESC_UNBALANCED;
    flush_range(locals);
    if (value == 1) {
        locals->in_delimiter = true;
        locals->entries_at_delimiter = locals->entries.size();
    } else {
        locals->in_delimiter = false;
        if (locals->entries.size() > locals->entries_at_delimiter + 1)
            locals->entries.resize(locals->entries_at_delimiter + 1);
    }
    return HID_DESC_OK;
}

int on_local(Parser* p, const Item& item)
{
    Locals& locals = p->locals;
    RawUsage usage{item.value, item.size == 4};
    switch (item.tag) {
    case USAGE:
        flush_range(&locals);
        if (!locals.in_delimiter || locals.entries.size() == locals.entries_at_delimiter)
            locals.entries.push_back({usage, usage});
        break;
    case USAGE_MINIMUM:
        if (locals.have_min) flush_range(&locals);
        locals.min = usage;
        locals.have_min = true;
        break;
    case USAGE_MAXIMUM:
        if (locals.have_max) flush_range(&locals);
        locals.max = usage;
        locals.have_max = true;
        break;
    case DELIMITER: return on_delimiter(&locals, item.value);
    default: break;  // designators, strings
    }
    return HID_DESC_OK;
}

void on_collection(Parser* p)
{
    if (p->depth++ != 0) return;
    if (++p->top_level_seen != 1) return;
    if (!p->locals.entries.empty()) {
        uint32_t usage = resolve(p->locals.entries[0].min, p->globals.usage_page);
        p->result.caps.usage_page = static_cast<uint16_t>(usage >> 16);
        p->result.caps.usage = static_cast<uint16_t>(usage & 0xFFFF);
    } else {
        p->result.caps.usage_page = static_cast<uint16_t>(p->globals.usage_page);
    }
}

// An Input, Output or Feature item.
int on_field(Parser* p, const Item& item)
{
    if (p->depth == 0) return HID_DESC_FIELD_OUTSIDE;
    if (item.tag != OUTPUT || p->top_level_seen != 1) return HID_DESC_OK;
    uint16_t first = 0;
    int caps = output_value_caps(p->locals, p->globals, item.value, &first);
    if (caps > 0 && !p->have_first_value) {
        p->result.caps.first_output_value_usage = first;
        p->have_first_value = true;
    }
    p->result.caps.output_value_caps += caps;
    return HID_DESC_OK;
}

int on_main(Parser* p, const Item& item)
{
    if (p->locals.in_delimiter) return HID_DESC_UNBALANCED;
    flush_range(&p->locals);
    if (!ranges_valid(p->locals, p->globals.usage_page)) return HID_DESC_BAD_RANGE;
    int status = HID_DESC_OK;
    switch (item.tag) {
    case COLLECTION: on_collection(p); break;
    case END_COLLECTION:
        if (p->depth == 0) return HID_DESC_UNBALANCED;
        --p->depth;
        break;
    case INPUT:
    case OUTPUT:
    case FEATURE: status = on_field(p, item); break;
    default: break;
    }
    p->locals = Locals();  // local items apply to the next main item only
    return status;
}

int on_item(Parser* p, const Item& item)
{
    switch (item.type) {
    case GLOBAL: return on_global(p, item);
    case LOCAL: return on_local(p, item);
    case MAIN: return on_main(p, item);
    default: return HID_DESC_OK;  // reserved item type: skipped like an unknown tag
    }
}

}  // namespace

int hid_descriptor_parse(const uint8_t* data, size_t length, hid_descriptor_info* info)
{
    Parser parser;
    size_t at = 0;
    while (at < length) {
        Item item;
        int read = read_item(data, length, &at, &item);
        if (read < 0) return read;
        if (read == 0) continue;
        int status = on_item(&parser, item);
        if (status != HID_DESC_OK) return status;
    }
    if (parser.depth != 0) return HID_DESC_UNBALANCED;
    if (parser.top_level_seen == 0) return HID_DESC_NO_COLLECTION;
    *info = parser.result;
    return HID_DESC_OK;
}
