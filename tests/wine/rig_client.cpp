/*
 * Drives the rig by running a helper program once per request and reading its answer back from a
 * temporary file, then matches what the rig calls a board to what Windows lists. The board
 * requests and queries all build a text line and go through command(), which blocks until the
 * answer is complete or its polling limit is reached. The waiting functions poll either the
 * Windows HID list, tied to a board id by board_of_path(), or the board's record. No connection is
 * kept between requests; the shared state is the environment and a counter for file names.
 */
#include "tests/wine/rig_client.h"

#include "platform/hid.h"
#include "tests/support/whole_file.h"
#include "tests/support/wine_path.h"

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace rig {

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The answer is complete once its last line is "ok" or an error.
bool complete(const std::string& text, bool* ok)
{
    // A missing final newline means the helper may still be writing, so a partly written "ok" is
    // not accepted.
    if (text.empty() || text.back() != '\n') return false;
    // The search starts before the final newline: in "board 3\nok\n" it finds the newline after 3,
    // and the last line is "ok\n".
    size_t start = text.rfind('\n', text.size() - 2);
    std::string last = text.substr(start == std::string::npos ? 0 : start + 1);
    *ok = last == "ok\n";
    return *ok || last.rfind("error:", 0) == 0;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The words of the board's line in "list": id, mode, model, version=, hidraw=, tty=.
std::vector<std::string> list_line(int id)
{
    std::vector<std::string> lines;
    if (!command("list", &lines)) return {};
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::vector<std::string> words;
        std::string word;
        while (in >> word) words.push_back(word);
        // The whole word is compared, so id 1 does not match the line of board 10.
        if (!words.empty() && words[0] == std::to_string(id)) return words;
    }
    return {};
}

}  // namespace

bool available()
{
    return !environment("VBOARD_SOCKET").empty() && !environment("VBOARD_COMMAND").empty();
}

std::string lower(std::string text)
{
    // The cast to unsigned char matters because std::tolower is undefined for negative char
    // values.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Words are split at white space and quoted one by one, so runs of spaces collapse and a quotation
// mark inside a word is not escaped. On a time-out `answer` still receives the lines read so far,
// and the result is false. `error` is left untouched on success.
bool command(const std::string& line, std::vector<std::string>* answer, std::string* error)
{
    if (answer) answer->clear();
    if (!available()) {
        if (error) *error = "not inside a rig";
        return false;
    }
    // Wine gives a Linux child no pipe and no process handle to wait on, but
    // a file as its standard output works: the answer is read back from it.
    static int serial = 0;
    char temp[MAX_PATH];
    DWORD length = GetTempPathA(sizeof temp, temp);
    // Process id and counter keep the names of concurrent programs and successive commands apart.
    // The counter is not synchronized, so calls must come from one thread at a time. If the
    // temporary path is unavailable or too long, the file goes into the current directory.
    std::string out_path = std::string(temp, length < sizeof temp ? length : 0) + "vboard-answer-" +
                           std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial) + ".txt";
    // The handle must be inheritable, and CreateProcessA must be told to inherit, or the child
    // could not write to the file.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    // The sharing flags let the file be read and deleted while the child still holds it open.
    HANDLE out = CreateFileA(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             &inherit, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        if (error) *error = "cannot create " + out_path;
        return false;
    }
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = out;
    startup.hStdOutput = out;
    // Standard error goes to the same file, so whatever the helper prints there becomes part of
    // the answer too.
    startup.hStdError = out;
    std::string program = windows_path(environment("VBOARD_COMMAND"));
    std::string command_line = "\"" + program + "\"";
    std::istringstream words(line);
    std::string word;
    while (words >> word) command_line += " \"" + word + "\"";
    // CreateProcessA takes a modifiable, null-terminated command line, hence the copy.
    std::vector<char> writable(command_line.begin(), command_line.end());
    writable.push_back('\0');
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof process);
    BOOL started = CreateProcessA(program.c_str(), writable.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &startup, &process);
    CloseHandle(out);
    // The structure was zeroed, so after a failed start both handles are null and are skipped.
    if (process.hProcess) CloseHandle(process.hProcess);
    if (process.hThread) CloseHandle(process.hThread);
    bool ok = false;
    std::string text;
    if (started) {
        // Completion is judged from the text alone. The limit counts only the sleeps, 20 s in all,
        // so slow reads make the real wait longer.
        for (int waited = 0; waited < 20000; waited += 5) {
            text = read_file(out_path);
            if (complete(text, &ok)) break;
            Sleep(5);
        }
    }
    DeleteFileA(out_path.c_str());
    bool finished = started && complete(text, &ok);
    std::vector<std::string> lines = split_lines(text);
    if (finished && !lines.empty()) {
        if (!ok && error) *error = lines.back();
        // The last line is the status, "ok" or the error, and is not part of the answer.
        lines.pop_back();
    } else if (error) {
        *error = started ? "no answer from vboard_command: " + text : "cannot start " + program;
    }
    if (answer) *answer = lines;
    return finished && ok;
}

int add(const std::string& description, std::string* error)
{
    std::vector<std::string> lines;
    // The id is read from the first answer line: "board 12" gives 12, as the number starts after
    // six characters. An "ok" without such a line gives -1 and leaves `error` as it was.
    if (!command("add " + description, &lines, error) || lines.empty() || lines[0].rfind("board ", 0) != 0) return -1;
    return std::atoi(lines[0].c_str() + 6);
}

bool remove(int id)
{
    return command("remove " + std::to_string(id));
}
bool unplug(int id)
{
    return command("unplug " + std::to_string(id));
}
bool plug(int id)
{
    return command("plug " + std::to_string(id));
}
bool set(int id, const std::string& settings)
{
    return command("set " + std::to_string(id) + " " + settings);
}

std::vector<std::string> log(int id)
{
    std::vector<std::string> lines;
    // The result is ignored, so a failed command can look the same as an empty record.
    command("log " + std::to_string(id), &lines);
    return lines;
}

std::vector<std::string> flash(int id)
{
    std::vector<std::string> lines;
    command("flash " + std::to_string(id), &lines);
    return lines;
}

bool hid_input(int id, const std::vector<uint8_t>& payload)
{
    std::string hex;
    char pair[3];
    // Two digits per byte, so {0x01, 0xAB} is sent as "01ab". An empty payload leaves the command
    // without a data word.
    for (uint8_t byte : payload) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return command("hidin " + std::to_string(id) + " " + hex);
}

std::vector<std::vector<uint8_t>> hid_output(int id)
{
    std::vector<std::string> lines;
    std::vector<std::vector<uint8_t>> reports;
    if (!command("hidout " + std::to_string(id), &lines)) return reports;
    for (const std::string& line : lines) {
        std::vector<uint8_t> report;
        // Each pair of digits makes one byte, "01ab" giving {0x01, 0xAB}; an odd digit at the end
        // is dropped.
        for (size_t i = 0; i + 1 < line.size(); i += 2)
            report.push_back(static_cast<uint8_t>(std::strtoul(line.substr(i, 2).c_str(), nullptr, 16)));
        reports.push_back(report);
    }
    return reports;
}

std::string mode(int id)
{
    std::vector<std::string> words = list_line(id);
    return words.size() > 1 ? words[1] : "";
}

std::string hidraw(int id)
{
    for (const std::string& word : list_line(id)) {
        if (word.rfind("hidraw=", 0) == 0) return word.substr(7);
    }
    return "";
}

std::vector<uint8_t> report_descriptor(const std::string& hidraw_node)
{
    std::string root = environment("UMOCKDEV_DIR");
    size_t slash = hidraw_node.rfind('/');
    // A board without a node reports "-", which has no slash and so gives an empty descriptor.
    if (root.empty() || slash == std::string::npos) return {};
    std::string name = hidraw_node.substr(slash + 1);
    std::string text = read_file(windows_path(root + "/sys/class/hidraw/" + name + "/device/report_descriptor"));
    return std::vector<uint8_t>(text.begin(), text.end());
}

int board_of_path(const std::string& path)
{
    // "...&pid_0478&mi_00#<release>&<serial>&<uid>&<index>#{class}"
    std::string text = lower(path);
    size_t pid = text.find("pid_");
    // Starting at "pid_" skips any earlier '#' in the path. A failed search passes npos on through
    // each step, so one test at the end covers them all.
    size_t hash = pid == std::string::npos ? pid : text.find('#', pid);
    size_t first = hash == std::string::npos ? hash : text.find('&', hash);
    size_t second = first == std::string::npos ? first : text.find('&', first + 1);
    if (second == std::string::npos) return -1;
    std::string serial = text.substr(first + 1, second - first - 1);
    // Exactly eight decimal digits are required, so paths of other devices give -1. "00001003"
    // becomes 1003 and thus board 3, while "00001000" gives -1.
    if (serial.size() != 8 || serial.find_first_not_of("0123456789") != std::string::npos) return -1;
    int number = std::atoi(serial.c_str());
    return number > 1000 ? number - 1000 : -1;
}

std::string wait_for_interface(int id, uint16_t product_id, int limit_ms, const std::string& fragment)
{
    char pid[16];
    std::snprintf(pid, sizeof pid, "pid_%04x", product_id);
    for (int waited = 0;; waited += 50) {
        std::vector<plat_hid_entry> entries;
        if (plat_hid_list(&entries) == PLAT_OK) {
            for (const plat_hid_entry& entry : entries) {
                std::string path = lower(entry.path);
                // The path is compared in lower case, so `fragment` must be lower case too; the
                // path is returned in its original spelling.
                if (board_of_path(path) == id && path.find(pid) != std::string::npos &&
                    (fragment.empty() || path.find(fragment) != std::string::npos))
                    return entry.path;
            }
        }
        // The limit is tested after the scan, so even a limit of 0 looks once.
        if (waited >= limit_ms) return "";
        Sleep(50);
    }
}

bool wait_until_unlisted(int id, int limit_ms)
{
    for (int waited = 0;; waited += 50) {
        std::vector<plat_hid_entry> entries;
        // A failed enumeration counts as still listed, so it cannot pass for a removal.
        bool listed = plat_hid_list(&entries) != PLAT_OK;
        for (const plat_hid_entry& entry : entries) listed = listed || board_of_path(entry.path) == id;
        if (!listed) return true;
        if (waited >= limit_ms) return false;
        Sleep(50);
    }
}

bool wait_for_event(int id, const std::string& prefix, int limit_ms)
{
    for (int waited = 0;; waited += 50) {
        // Every poll runs the helper again, so the wait can last well beyond `limit_ms`. A
        // matching line already in the record ends it at once, even if it stems from an earlier
        // event.
        for (const std::string& line : log(id)) {
            if (line.rfind(prefix, 0) == 0) return true;
        }
        if (waited >= limit_ms) return false;
        Sleep(50);
    }
}

}  // namespace rig
