// Board board_args: "MODEL[,key=value]..." (README, "Board board_args").
#include "tests/vboard/models.h"
#include "tests/vboard/vboard.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace vboard {

namespace {

// The result is false in every case, so a caller can report and leave in one statement; a null
// error just drops the message.
bool fail(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

// Empty items are skipped: "a,,b" gives two parts, and an empty text gives none, which is how a
// model name without settings gets through.
std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep)) {
        if (!item.empty()) parts.push_back(item);
    }
    return parts;
}

// Accepts the text only as a whole and leaves the output alone on failure. Base 0 lets the prefix
// choose: "0x1B" is 27 and "010" is octal 8.
bool to_int(const std::string& text, long long* out)
{
    if (text.empty()) return false;
    // strtoll reports overflow through errno but does not clear it on success, so an old error
    // would make a good number fail.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    *out = value;
    return true;
}

// "1.01" -> 101, "101" -> 101, "0x0101" -> the BCD release 0x0101 -> 101.
bool to_version(const std::string& text, int* out)
{
    if (text.find('.') != std::string::npos) {
        char* end = nullptr;
        // The product is rounded, not cut off, since 1.15 * 100 comes out just below 115 in binary
        // floating point.
        double value = std::strtod(text.c_str(), &end);
        if (*end != '\0' || value < 0 || value > 99.99) return false;
        *out = static_cast<int>(std::lround(value * 100));
        return true;
    }
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        long long bcd;
        if (!to_int(text, &bcd) || bcd < 0 || bcd > 0xFFFF) return false;
        // Turns one BCD byte into 0 to 99: 0x23 gives 23. A byte with a digit above 9, such as
        // 0x1A, counts as 0 and does not fail the whole value.
        auto digits = [](int byte) {
            return ((byte >> 4) > 9 || (byte & 15) > 9) ? 0 : (byte >> 4) * 10 + (byte & 15);
        };
        *out = digits(static_cast<int>(bcd >> 8)) * 100 + digits(static_cast<int>(bcd & 0xFF));
        return true;
    }
    long long value;
    // 9999 stands for 99.99, the same upper limit as in the dotted form.
    if (!to_int(text, &value) || value < 0 || value > 9999) return false;
    *out = static_cast<int>(value);
    return true;
}

// Changes a field only after its value has passed the check, so a refused setting leaves the old
// one in place. The caller gets false for an unknown key as well as for a bad value.
bool set_key(BoardConfig* s, const std::string& key, const std::string& value, std::string* error)
{
    long long n = 0;
    // Parsed up front for all keys; a word such as "serial" just leaves this false, which matters
    // only to the keys that want a number.
    bool numeric = to_int(value, &n);
    // The range is checked on the wide value, before it is narrowed to the int field.
    auto need_int = [&](int* field, long long lo, long long hi) {
        if (!numeric || n < lo || n > hi) {
            if (error) *error = "bad value for " + key + ": " + value;
            return false;
        }
        *field = static_cast<int>(n);
        return true;
    };
    auto need_bool = [&](bool* field) {
        if (!numeric || (n != 0 && n != 1)) {
            if (error) *error = "bad value for " + key + ": " + value;
            return false;
        }
        *field = n == 1;
        return true;
    };
    // 24 * 60 * 60 * 1000 milliseconds, the upper limit for the longer delays; it still fits an
    // int.
    const int kDay = 86400000;
    if (key == "start") {
        if (value == "bootloader")
            s->start = Mode::bootloader;
        else if (value == "running")
            s->start = Mode::running;
        else
            return fail(error, "start must be bootloader or running");
        return true;
    }
    if (key == "version") {
        if (!to_version(value, &s->version)) return fail(error, "bad version: " + value);
        return true;
    }
    // Negative versions are refused, so any value given here takes the place of the container's
    // target in do_update(), 0 included.
    if (key == "update_version") {
        if (!to_version(value, &s->update_version)) return fail(error, "bad version: " + value);
        return true;
    }
    if (key == "run") {
        if (value == "serial")
            s->run = RunAs::serial;
        else if (value == "hid")
            s->run = RunAs::hid;
        else if (value == "none")
            s->run = RunAs::none;
        else
            return fail(error, "run must be serial, hid or none");
        return true;
    }
    if (key == "after_reboot") {
        if (value == "running")
            s->after_reboot = AfterReboot::running;
        else if (value == "bootloader")
            s->after_reboot = AfterReboot::bootloader;
        else if (value == "gone")
            s->after_reboot = AfterReboot::gone;
        else if (value == "ignore")
            s->after_reboot = AfterReboot::ignore;
        else
            return fail(error, "after_reboot must be running, bootloader, gone or ignore");
        return true;
    }
    // Negative values are refused because parse_board() reads a negative run_pid as not given.
    if (key == "run_pid") return need_int(&s->run_pid, 0, 0xFFFF);
    if (key == "back_ms") return need_int(&s->back_ms, 0, kDay);
    if (key == "enter_ms") return need_int(&s->enter_ms, 0, kDay);
    if (key == "leave_ms") return need_int(&s->leave_ms, 0, kDay);
    if (key == "update_ms") return need_int(&s->update_ms, 0, kDay);
    if (key == "value_usage") return need_int(&s->value_usage, 0, 0xFFFF);
    if (key == "value_caps") return need_int(&s->value_caps, 0, 2);
    if (key == "collection_usage") return need_int(&s->collection_usage, 0, 0xFFFF);
    if (key == "usage_page") return need_int(&s->usage_page, 0, 0xFFFF);
    if (key == "busy_ms") return need_int(&s->busy_ms, 0, kDay);
    if (key == "stall_ms") return need_int(&s->stall_ms, 0, kDay);
    if (key == "slow_ms") return need_int(&s->slow_ms, 0, 60000);
    // -1 must stay allowed, as it is the value that switches the fault off; 0 makes the first
    // report fail.
    if (key == "vanish_after") return need_int(&s->vanish_after, -1, 1 << 30);
    if (key == "vanish_ms") return need_int(&s->vanish_ms, 0, 60000);
    if (key == "baud_hold_ms") return need_int(&s->baud_hold_ms, 0, 60000);
    if (key == "noaccess") return need_bool(&s->noaccess);
    if (key == "keyboard") return need_bool(&s->keyboard);
    if (key == "disk") return need_bool(&s->disk);
    if (key == "usb_timeout_ms") return need_int(&s->usb_timeout_ms, 1, 60000);
    if (key == "return_ms") return need_int(&s->return_ms, 0, 60000);
    if (key == "avr_cycles") {
        // Checked by hand because the count may go beyond an int; only the lower end is limited.
        if (!numeric || n < 1) return fail(error, "bad avr_cycles");
        s->avr_cycles = n;
        return true;
    }
    if (key == "vid") return need_int(&s->vid, 0, 0xFFFF);
    if (key == "pid") return need_int(&s->pid, 0, 0xFFFF);
    if (key == "release") return need_int(&s->release, 0, 0xFFFF);
    // These two describe a device that is not a board; the bootloader's own page and usages have
    // the longer key names above.
    if (key == "page") return need_int(&s->other_usage_page, 0, 0xFFFF);
    if (key == "usage") return need_int(&s->other_usage, 0, 0xFFFF);
    if (error) *error = "unknown key: " + key;
    return false;
}

}  // namespace

// Works from left to right, so a key given twice ends with its last value. It stops at the first
// bad item, and the settings before that one stay applied to the caller's config.
bool apply_settings(const std::string& text, BoardConfig* config, std::string* error)
{
    for (const std::string& item : split(text, ',')) {
        size_t eq = item.find('=');
        // Only the first '=' separates key and value. An empty key is refused here; an empty value
        // goes on to set_key(), where no key accepts it.
        if (eq == std::string::npos || eq == 0) {
            if (error) *error = "expected key=value: " + item;
            return false;
        }
        if (!set_key(config, item.substr(0, eq), item.substr(eq + 1), error)) return false;
    }
    return true;
}

// Everything is built in a local config and copied out at the end, so the caller's object is
// untouched when the text is refused.
bool parse_board(const std::string& text, BoardConfig* out, std::string* error)
{
    BoardConfig config;
    size_t comma = text.find(',');
    // Without a comma the position is npos, and substr() then takes the whole text as the head.
    std::string head = text.substr(0, comma);
    std::string rest = comma == std::string::npos ? "" : text.substr(comma + 1);
    long long usage = 0;
    // These three words must match exactly and are tried before the model table, so a model of the
    // same name could not be reached. Model names themselves ignore case.
    if (head == "keyboard") {
        config.kind = Kind::keyboard;
        config.vid = 0x046D;
        config.pid = 0xC31C;
        config.release = 0x6400;
    } else if (head == "hid") {
        config.kind = Kind::other_hid;
        config.vid = 0x1234;
        config.pid = 0x5678;
        config.other_usage_page = 0xFF00;
        config.other_usage = 0x01;
    } else if (head == "tty") {
        config.kind = Kind::other_tty;
        config.vid = 0x0403;
        config.pid = 0x6001;
        config.release = 0x0600;
    } else if (const ModelRow* row = model_by_name(head)) {
        // Takes the table's spelling, so "Bravo" and "BRAVO" both end up as "bravo".
        config.model_name = row->name;
        config.usage = row->usage;
    } else if (to_int(head, &usage) && model_by_usage(static_cast<int>(usage))) {
        // A number selects the model by its usage: "0x1B" and "27" both mean bravo.
        config.usage = static_cast<int>(usage);
        config.model_name = model_by_usage(config.usage)->name;
    } else {
        if (error) *error = "unknown board model: " + head;
        return false;
    }
    // Applied after the defaults of the chosen kind, so that a key such as vid can override them.
    if (!apply_settings(rest, &config, error)) return false;
    // The default depends on the run setting, so it can be filled in only after all settings are
    // read. A product id given by the user, 0 included, is kept, and run=none leaves the field
    // negative.
    if (config.kind == Kind::zintra && config.run == RunAs::serial && config.run_pid < 0) config.run_pid = 0x0483;
    if (config.kind == Kind::zintra && config.run == RunAs::hid && config.run_pid < 0) config.run_pid = 0x0482;
    *out = config;
    return true;
}

// The common reflected CRC-32 with all ones as start value and final XOR: the text "123456789"
// gives 0xCBF43926, and zero bytes of input give 0.
uint32_t crc32(const uint8_t* data, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // 0 - 1 wraps to all ones and 0 - 0 stays zero, so the mask applies the polynomial only
        // when the bit about to be shifted out is set.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace vboard
