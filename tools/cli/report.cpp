#include "tools/cli/report.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "platform/terminal.h"
#include "platform/verbose_log.h"

namespace {

using Clock = std::chrono::steady_clock;

struct BarEntry {
    std::string location;
    int count = 0;
    int total = 0;
    std::string phase;  // shown instead of the figure while not writing blocks
};

std::mutex output_mutex;
ReportStyle style = ReportStyle::lines;
thread_local std::string thread_board;

std::vector<BarEntry> bar;
size_t bar_drawn = 0;  // characters of the bar line on screen now
Clock::time_point bar_drawn_at;

BarEntry& bar_entry(const std::string& location)
{
    for (BarEntry& entry : bar)
        if (entry.location == location) return entry;
    bar.push_back(BarEntry{location, 0, 0, ""});
    return bar.back();
}

std::string bar_text()
{
    int columns = plat_terminal_columns();
    // One board gets a wide bar; several share the line.
    int width = bar.size() == 1 ? 40 : 10;
    std::string line;
    for (const BarEntry& entry : bar) {
        if (!line.empty()) line += "  ";
        line += entry.location + " [";
        int filled = entry.total > 0 ? entry.count * width / entry.total : 0;
        line += std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '-');
        line += "] ";
        if (!entry.phase.empty()) {
            line += entry.phase;
        } else {
            char figure[32];
            std::snprintf(figure, sizeof figure, "%3d%%", entry.total > 0 ? entry.count * 100 / entry.total : 0);
            line += figure;
            if (bar.size() == 1) line += " (" + std::to_string(entry.count) + "/" + std::to_string(entry.total) + ")";
        }
    }
    if (columns > 1 && line.size() >= static_cast<size_t>(columns)) line.resize(static_cast<size_t>(columns - 1));
    return line;
}

// Called with the mutex held.
void clear_bar()
{
    if (bar_drawn == 0) return;
    std::printf("\r%s\r", std::string(bar_drawn, ' ').c_str());
    bar_drawn = 0;
}

void draw_bar(bool force)
{
    if (style != ReportStyle::bar || bar.empty()) return;
    Clock::time_point now = Clock::now();
    if (!force && bar_drawn != 0 && now - bar_drawn_at < std::chrono::milliseconds(50)) return;
    std::string line = bar_text();
    std::string padding = line.size() < bar_drawn ? std::string(bar_drawn - line.size(), ' ') : "";
    std::printf("\r%s%s", line.c_str(), padding.c_str());
    std::fflush(stdout);
    bar_drawn = line.size();
    bar_drawn_at = now;
}

// A line of text for people: above the bar, which is drawn again below it.
void say(FILE* stream, const std::string& text)
{
    clear_bar();
    std::fflush(stdout);
    std::fprintf(stream, "%s\n", text.c_str());
    std::fflush(stream);
    draw_bar(true);
}

void emit_json(const std::string& fields)
{
    std::printf("{%s}\n", fields.c_str());
    std::fflush(stdout);
}

std::string field(const char* name, const std::string& value)
{
    return json_string(name) + ":" + json_string(value);
}

std::string field(const char* name, int value)
{
    return json_string(name) + ":" + std::to_string(value);
}

std::string event(const char* name, const std::string& location)
{
    std::string fields = field("event", name);
    if (!location.empty()) fields += "," + field("location", location);
    return fields;
}

std::string version_text(int version)
{
    if (version < 0) return "";
    char text[16];
    std::snprintf(text, sizeof text, "%d.%02d", version / 100, version % 100);
    return text;
}

std::string prefix(const std::string& location)
{
    return location.empty() ? "" : location + ": ";
}

void log_sink(const char* line)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    std::string text = line;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (style == ReportStyle::json) {
        emit_json(event("log", thread_board) + "," + field("text", text));
    } else {
        say(stderr, prefix(thread_board) + text);
    }
}

}  // namespace

namespace {

// The length of the well-formed UTF-8 sequence at the start of `p` (1 to 4),
// or 0 when the bytes there are not one (a stray or missing continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF).
size_t utf8_sequence_length(const unsigned char* p, size_t left)
{
    unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < length; i++)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return length;
}

}  // namespace

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = bytes[i];
        if (c >= 0x80) {
            // Names from the file system need not be UTF-8, JSON text must be.
            size_t length = utf8_sequence_length(bytes + i, text.size() - i);
            if (length == 0) {
                out += "\\ufffd";
                i++;
            } else {
                out.append(text, i, length);
                i += length;
            }
            continue;
        }
        i++;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

void report_start(ReportStyle chosen, bool verbose)
{
    style = chosen;
    verbose_log_set_sink(verbose ? log_sink : nullptr);
}

void report_end()
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (style == ReportStyle::bar && bar_drawn != 0) {
        draw_bar(true);
        std::printf("\n");
        std::fflush(stdout);
        bar_drawn = 0;
    }
}

void report_set_thread_board(const std::string& location)
{
    thread_board = location;
}

void report_board(const char* what, const BoardFacts& board)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (style == ReportStyle::json) {
        std::string fields = event(what, board.location) + "," + field("node", board.node) + "," +
                             field("mode", board.mode);
        if (!board.model.empty()) fields += "," + field("model", board.model);
        if (board.code_size > 0) fields += "," + field("code_size", board.code_size);
        if (board.version >= 0) fields += "," + field("version", version_text(board.version));
        if (!board.product.empty()) fields += "," + field("product", board.product);
        fields += std::string(",") + json_string("in_use") + ":" + (board.in_use ? "true" : "false");
        if (board.no_access) fields += "," + json_string("no_access") + ":true";
        emit_json(fields);
        return;
    }
    std::string text = board.location.empty() ? "(unknown location)" : board.location;
    text += "  " + board.mode;
    if (!board.model.empty()) text += "  " + board.model;
    if (board.version >= 0) text += "  bootloader " + version_text(board.version);
    if (!board.product.empty()) text += "  " + board.product;
    text += "  " + board.node;
    if (board.in_use) text += "  (open in another program)";
    if (board.no_access) text += "  (no permission to open it: is the udev rule installed?)";
    say(stdout, std::string(what) == "found" ? "found " + text : text);
}

void report_begin(const std::string& location, int blocks)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (style == ReportStyle::json) {
        emit_json(event("begin", location) + "," + field("total", blocks));
    } else if (style == ReportStyle::lines) {
        say(stdout, prefix(location) + "writing " + std::to_string(blocks) + " blocks");
    } else {
        BarEntry& entry = bar_entry(location);
        entry.count = 0;
        entry.total = blocks;
        entry.phase.clear();
        draw_bar(true);
    }
}

void report_block(const std::string& location, int count, int total, int index)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (style == ReportStyle::json) {
        emit_json(event("block", location) + "," + field("count", count) + "," + field("total", total) + "," +
                  field("block", index));
    } else if (style == ReportStyle::bar) {
        BarEntry& entry = bar_entry(location);
        entry.count = count;
        entry.total = total;
        entry.phase.clear();
        draw_bar(count == total);
    } else if (total > 0 && count < total && count * 4 / total != (count - 1) * 4 / total) {
        // A log that a pipe collects gets a line at each quarter.
        say(stdout, prefix(location) + std::to_string(count * 4 / total * 25) + "% (" + std::to_string(count) + " of " +
                        std::to_string(total) + " blocks)");
    }
}

void report_eeprom_written(const std::string& location)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (style == ReportStyle::json) emit_json(event("eeprom", location));
    else say(stdout, prefix(location) + "EEPROM written");
}

void report_bootloader_updated(const std::string& location, int version)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (style == ReportStyle::json) {
        emit_json(event("bootloader_updated", location) + "," + field("version", version_text(version)));
    } else {
        say(stdout, prefix(location) + "bootloader updated to " + version_text(version));
    }
}

void report_written(const std::string& location, int blocks)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (style == ReportStyle::json) {
        emit_json(event("written", location) + "," + field("blocks", blocks));
        return;
    }
    if (style == ReportStyle::bar) {
        bar_entry(location).phase = "written";
        draw_bar(true);
    }
    say(stdout, prefix(location) + "written, " + std::to_string(blocks) + " blocks");
}

void report_rebooted(const std::string& location)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (style == ReportStyle::json) {
        emit_json(event("rebooted", location));
        return;
    }
    if (style == ReportStyle::bar) {
        bar_entry(location).phase = "rebooted";
        draw_bar(true);
    }
    say(stdout, prefix(location) + "rebooted");
}

void report_error(const std::string& location, const std::string& message)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (style == ReportStyle::json) {
        emit_json(event("error", location) + "," + field("message", message));
        return;
    }
    if (style == ReportStyle::bar && !location.empty()) bar_entry(location).phase = "FAILED";
    say(stderr, "zintra_cli: " + prefix(location) + message);
}

void report_note(const std::string& text)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (style == ReportStyle::json) emit_json(field("event", "note") + "," + field("text", text));
    else say(stdout, text);
}

void report_exit(int status)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (style == ReportStyle::json) emit_json(field("event", "exit") + "," + field("status", status));
}
