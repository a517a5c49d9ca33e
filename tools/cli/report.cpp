/*
 * Prints what happens to the boards, as JSON events, as plain lines or as lines above a progress
 * bar. The report functions that print take one mutex, drop what a quiet run leaves out, and then
 * hand either fields to emit_json or text to say, which wipes the bar, prints and draws it again.
 * The bar is drawn from a shared list with an entry per board, which the reports update and
 * report_finished shortens. report_start sets the style and takes no lock, so it has to come
 * before any thread that reports; report_end closes the bar's line.
 */
#include "tools/cli/report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "platform/terminal.h"
#include "platform/text.h"
#include "platform/verbose_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// One board's share of the bar line, found by its location. bar_entry creates it at the first
// report that needs it, and report_finished removes it.
struct BarEntry {
    std::string location;
    int count = 0;
    int total = 0;
    std::string phase;  // shown instead of the figure while not writing blocks
};

// Guards the bar's state and keeps lines of several threads whole. It is not recursive: code that
// holds it must not call another report function that locks, nor write to the verbose log, whose
// sink locks it as well.
std::mutex output_mutex;
ReportStyle style = ReportStyle::lines;
bool quiet = false;  // only errors (and the exit event) are shown
// The board this thread works on. A log line arrives without a location, so the sink takes it from
// here; being one per thread, it needs no lock.
thread_local std::string thread_board;

std::vector<BarEntry> bar;
size_t bar_drawn = 0;  // characters of the bar line on screen now
// Means something only while bar_drawn is not 0.
Clock::time_point bar_drawn_at;

// Finds the board's entry or appends an empty one. The reference points into the vector, so it is
// good only until an entry is added or removed: use it at once, under the mutex.
BarEntry& bar_entry(const std::string& location)
{
    for (BarEntry& entry : bar)
        if (entry.location == location) return entry;
    bar.push_back(BarEntry{location, 0, 0, ""});
    return bar.back();
}

// Builds the line from the entries without printing it. At 50 of 200 blocks, a single board gets
// 50 * 40 / 200 = 10 "#" and 30 "-", then " 25% (50/200)"; with several boards each gets 2 "#" and
// 8 "-" and no block counts.
std::string bar_text()
{
    int columns = plat_terminal_columns();
    // One board gets a wide bar; several share the line.
    int width = bar.size() == 1 ? 40 : 10;
    std::string line;
    for (const BarEntry& entry : bar) {
        if (!line.empty()) line += "  ";
        line += entry.location + " [";
        // The total is 0 for an entry made before its write began, hence the guard against
        // dividing by it. The count must not exceed the total: width - filled would turn negative
        // and become a huge size below.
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
    // Stays one column short of the edge. A line that wrapped could not be overwritten, as "\r"
    // returns only to the start of the last screen row. With 80 columns, 79 characters remain.
    if (columns > 1 && line.size() >= static_cast<size_t>(columns)) line.resize(static_cast<size_t>(columns - 1));
    return line;
}

// Called with the mutex held.
void clear_bar()
{
    if (bar_drawn == 0) return;
    std::printf("\r%s\r", std::string(bar_drawn, ' ').c_str());
    // Also tells draw_bar that nothing is on screen, so the next draw is not held back by the time
    // limit.
    bar_drawn = 0;
}

// Does nothing in the other styles or without entries, so say can call it unconditionally. The
// mutex must be held.
void draw_bar(bool force)
{
    if (style != ReportStyle::bar || bar.empty()) return;
    Clock::time_point now = Clock::now();
    // Unless forced, an existing bar is redrawn at most every 50 ms. A skipped draw loses nothing:
    // the figures are in the entries and the next draw shows them.
    if (!force && bar_drawn != 0 && now - bar_drawn_at < std::chrono::milliseconds(50)) return;
    std::string line = bar_text();
    // Blanks cover the rest of a longer line before: after 60 characters, a line of 50 is followed
    // by 10 spaces.
    std::string padding = line.size() < bar_drawn ? std::string(bar_drawn - line.size(), ' ') : "";
    std::printf("\r%s%s", line.c_str(), padding.c_str());
    // The line has no newline, so without the flush it could sit in the buffer.
    std::fflush(stdout);
    bar_drawn = line.size();
    bar_drawn_at = now;
}

// A line of text for people: above the bar, which is drawn again below it.
void say(FILE* stream, const std::string& text)
{
    clear_bar();
    // The text may go to stderr, which has its own buffer; the wiped bar has to reach the terminal
    // first or the two would mix.
    std::fflush(stdout);
    std::fprintf(stream, "%s\n", text.c_str());
    std::fflush(stream);
    draw_bar(true);
}

// Wraps members that are already encoded into one object on a line of its own. The flush lets a
// program at the other end of a pipe see the event as it happens. The mutex must be held.
void emit_json(const std::string& fields)
{
    std::printf("{%s}\n", fields.c_str());
    std::fflush(stdout);
}

std::string field(const char* name, const std::string& value)
{
    return json_string(name) + ":" + json_string(value);
}

// Writes a bare JSON number, where the overload above writes a quoted string.
std::string field(const char* name, int value)
{
    return json_string(name) + ":" + std::to_string(value);
}

// Starts an event's members. An empty location marks an event that concerns no single board, and
// is left out.
std::string event(const char* name, const std::string& location)
{
    std::string fields = field("event", name);
    if (!location.empty()) fields += "," + field("location", location);
    return fields;
}

const char* mode_text(BoardMode mode)
{
    return mode == BoardMode::running ? "running" : "bootloader";
}

// Versions are held as hundredths: 103 becomes "1.03". A negative one is unknown and gives an
// empty text.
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

// Runs on the thread that logs, which is why thread_board names the right board. It does not look
// at `quiet`, so -v still shows the log in a quiet run; as text it goes to stderr, apart from the
// results.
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

}  // namespace

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    // Read as unsigned: with a signed char, bytes from 0x80 up would be negative and fall among
    // the control characters.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = bytes[i];
        if (c >= 0x80) {
            // Names from the file system need not be UTF-8, JSON text must be.
            size_t length = utf8_sequence_length(bytes + i, text.size() - i);
            if (length == 0) {
                // One bad byte becomes one replacement character and the scan goes on at the very
                // next byte, so valid text after it survives.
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

void report_start(ReportStyle chosen, bool verbose, bool only_errors)
{
    // Has to be set before the style, which depends on it.
    quiet = only_errors;
    // A bar is progress, which a quiet run does not show.
    style = quiet && chosen == ReportStyle::bar ? ReportStyle::lines : chosen;
    verbose_log_set_sink(verbose ? log_sink : nullptr);
}

void report_end()
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (style == ReportStyle::bar && bar_drawn != 0) {
        // Forced, because the time limit may have held back the last figures, and this line stays
        // on screen.
        draw_bar(true);
        std::printf("\n");
        std::fflush(stdout);
        // The cursor is now on a fresh line; there is no bar left for a later message to wipe.
        bar_drawn = 0;
    }
}

void report_set_thread_board(const std::string& location)
{
    thread_board = location;
}

// `what` is the event's name in JSON. In text only "found" shows, as a word before the board; a
// listing prints the bare line.
void report_board(const char* what, const BoardFacts& board)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (quiet) return;
    if (style == ReportStyle::json) {
        std::string fields =
            event(what, board.location) + "," + field("node", board.node) + "," + field("mode", mode_text(board.mode));
        // Facts that are not known are left out instead of being written as empty or zero members.
        if (!board.model.empty()) fields += "," + field("model", board.model);
        if (board.code_size > 0) fields += "," + field("code_size", board.code_size);
        if (board.version >= 0) fields += "," + field("version", version_text(board.version));
        if (!board.product.empty()) fields += "," + field("product", board.product);
        if (!board.serial_number.empty()) fields += "," + field("serial_number", board.serial_number);
        // Put together by hand, since field would write a bool as 0 or 1 and the word "true" in
        // quotes.
        fields += std::string(",") + json_string("in_use") + ":" + (board.in_use ? "true" : "false");
        if (board.no_access) fields += "," + json_string("no_access") + ":true";
        emit_json(fields);
        return;
    }
    std::string text = board.location.empty() ? "(unknown location)" : board.location;
    text += std::string("  ") + mode_text(board.mode);
    if (!board.model.empty()) text += "  " + board.model;
    if (board.version >= 0) text += "  bootloader " + version_text(board.version);
    if (!board.product.empty()) text += "  " + board.product;
    if (!board.serial_number.empty()) text += "  serial " + board.serial_number;
    text += "  " + board.node;
    if (board.in_use) text += "  (open in another program)";
    if (board.no_access) text += "  (no permission to open it: is the udev rule installed?)";
    say(stdout, std::string(what) == "found" ? "found " + text : text);
}

void report_begin(const std::string& location, int blocks)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (quiet) return;
    if (style == ReportStyle::json) {
        emit_json(event("begin", location) + "," + field("total", blocks));
    } else if (style == ReportStyle::lines) {
        say(stdout, prefix(location) + "writing " + std::to_string(blocks) + " blocks");
    } else {
        BarEntry& entry = bar_entry(location);
        // Started afresh, as an entry may remain from an earlier report on this board.
        entry.count = 0;
        entry.total = blocks;
        entry.phase.clear();
        draw_bar(true);
    }
}

void report_block(const std::string& location, int count, int total, int index)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (quiet) return;
    if (style == ReportStyle::json) {
        emit_json(event("block", location) + "," + field("count", count) + "," + field("total", total) + "," +
                  field("block", index));
    } else if (style == ReportStyle::bar) {
        BarEntry& entry = bar_entry(location);
        entry.count = count;
        entry.total = total;
        // An empty phase brings the percentage back in place of a word such as "written".
        entry.phase.clear();
        // The last block is drawn regardless of the time limit, so that the bar is seen to reach
        // 100%.
        draw_bar(count == total);
    } else if (total > 0 && count < total && count * 4 / total != (count - 1) * 4 / total) {
        // A log that a pipe collects gets a line as each quarter is passed,
        // with the share actually written then.
        say(stdout, prefix(location) + std::to_string(count * 100 / total) + "% (" + std::to_string(count) + " of " +
                        std::to_string(total) + " blocks)");
    }
}

void report_eeprom_written(const std::string& location)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (quiet) return;
    if (style == ReportStyle::json)
        emit_json(event("eeprom", location));
    else
        say(stdout, prefix(location) + "EEPROM written");
}

void report_bootloader_updated(const std::string& location, int version)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (quiet) return;
    if (style == ReportStyle::json) {
        emit_json(event("bootloader_updated", location) + "," + field("version", version_text(version)));
    } else {
        say(stdout, prefix(location) + "bootloader updated to " + version_text(version));
    }
}

void report_written(const std::string& location, int blocks)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (quiet) return;
    if (style == ReportStyle::json) {
        emit_json(event("written", location) + "," + field("blocks", blocks));
        return;
    }
    if (style == ReportStyle::bar) {
        // Shown in place of the percentage until the board is finished or another write begins.
        bar_entry(location).phase = "written";
        draw_bar(true);
    }
    say(stdout, prefix(location) + "written, " + std::to_string(blocks) + " blocks");
}

void report_rebooted(const std::string& location)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (quiet) return;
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

// Not silenced by a quiet run, and sent to stderr unless the style is JSON, which keeps its events
// together on stdout.
void report_error(const std::string& location, const std::string& message)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (style == ReportStyle::json) {
        emit_json(event("error", location) + "," + field("message", message));
        return;
    }
    // Without a location there is no board to mark, and bar_entry would add a nameless one to the
    // bar.
    if (style == ReportStyle::bar && !location.empty()) bar_entry(location).phase = "FAILED";
    say(stderr, "zintra_cli: " + prefix(location) + message);
}

void report_note(const std::string& location, const std::string& text)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (quiet) return;
    if (style == ReportStyle::json)
        emit_json(event("note", location) + "," + field("text", text));
    else
        say(stdout, prefix(location) + text);
}

void report_would_write(const std::string& location, int blocks, int eeprom_bytes, int update_version)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (quiet) return;
    if (style == ReportStyle::json) {
        std::string fields =
            event("would_write", location) + "," + field("blocks", blocks) + "," + field("eeprom_bytes", eeprom_bytes);
        // An update_version of 0 or less means that no bootloader update would come first; the
        // text below follows the same rule.
        if (update_version > 0) fields += "," + field("bootloader_update", version_text(update_version));
        emit_json(fields);
        return;
    }
    std::string text = prefix(location) + "would write " + std::to_string(blocks) + " blocks";
    if (eeprom_bytes > 0) text += " and " + std::to_string(eeprom_bytes) + " bytes of EEPROM data";
    if (update_version > 0) text += ", after updating its bootloader to " + version_text(update_version);
    say(stdout, text + " (--dry-run: nothing written)");
}

// Like report_error it is shown in a quiet run too, but as an event of its own and without marking
// the board as failed.
void report_stopped(const std::string& location, const std::string& text)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (style == ReportStyle::json) {
        emit_json(event("interrupted", location) + "," + field("text", text));
        return;
    }
    if (style == ReportStyle::bar && !location.empty()) bar_entry(location).phase = "interrupted";
    say(stderr, "zintra_cli: " + prefix(location) + text);
}

namespace {

// Translates BoardJob's one-word outcomes for text output, while JSON carries the word itself. A
// word without a row is returned unchanged, so a new outcome still prints.
std::string outcome_words(const std::string& outcome)
{
    static const char* const words[][2] = {
        {"rebooted", "written and rebooted"},
        {"written", "written (left in its bootloader)"},
        {"failed", "failed"},
        {"not_rebooted", "written, but it did not reboot"},
        {"other_board", "refused, built for another board"},
        {"too_large", "refused, data beyond the board"},
        {"interrupted", "interrupted"},
        {"checked", "checked"},
    };
    for (const auto& row : words)
        if (outcome == row[0]) return row[1];
    return outcome;
}

}  // namespace

void report_finished(const std::string& location, const std::string& model, const char* outcome, int status,
                     double seconds)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    // A quiet run still hears of a board that ended with a nonzero status.
    if (quiet && status == 0) return;
    char time_text[32];
    std::snprintf(time_text, sizeof time_text, "%.1f", seconds);
    if (style == ReportStyle::json) {
        emit_json(event("finished", location) + "," + field("model", model) + "," + field("outcome", outcome) + "," +
                  field("status", status) + "," + json_string("seconds") + ":" + time_text);
        return;
    }
    // Removed before say draws the bar again, so the finished board is gone from it; after the
    // last board no bar is drawn.
    if (style == ReportStyle::bar)
        bar.erase(std::remove_if(bar.begin(), bar.end(), [&](const BarEntry& e) { return e.location == location; }),
                  bar.end());
    std::string text =
        prefix(location) + (model.empty() ? "" : model + ": ") + outcome_words(outcome) + " in " + time_text + " s";
    say(status == 0 ? stdout : stderr, status == 0 ? text : "zintra_cli: " + text);
}

void report_tally(int written, int failed, int too_soon)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (quiet) return;
    if (style == ReportStyle::json) {
        emit_json(field("event", "tally") + "," + field("written", written) + "," + field("failed", failed) + "," +
                  field("too_soon", too_soon));
        return;
    }
    say(stdout, std::to_string(written) + " written, " + std::to_string(failed) + " failed, " +
                    std::to_string(too_soon) + " back too soon (not written again)");
}

void report_exit(int status, int signal_number)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    // Only JSON tells the status in its output. `quiet` is not asked, so a quiet JSON run ends
    // with this event too.
    if (style != ReportStyle::json) return;
    std::string fields = field("event", "exit") + "," + field("status", status);
    // The status already includes the signal: for signal 2, main passes 128 + 2 = 130, and the
    // number stands here by itself.
    if (signal_number > 0) fields += "," + field("signal", signal_number);
    emit_json(fields);
}
