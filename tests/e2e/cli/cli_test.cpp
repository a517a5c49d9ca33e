/*
 * Runs the command line program as a child process against simulated boards and turns its output
 * into something a test can check. A test plugs in boards, starts the program with its output sent
 * to files in a scratch folder, and waits for it; the output is then split into lines, and those
 * that parse as JSON are compared with the event table in the README. The rig is started by the
 * first test that needs it and shared by the later ones, while boards and folder last for one
 * test. A failed test prints its finished runs and the records of its boards.
 */
#include "cli_test.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace e2e {

namespace {

// Stops the rig once, after the last test of the process. CliTest::TearDown leaves it running for
// the next test.
class RigEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (vboard::rig_running()) vboard::rig_stop();
    }
};

// The variable exists for its initializer, which registers the environment before main starts the
// tests. GoogleTest takes ownership of the object and deletes it.
const ::testing::Environment* const rig_environment = ::testing::AddGlobalTestEnvironment(new RigEnvironment);

// The result points into `strings`, which must stay alive and unchanged while it is used. The null
// pointer at the end is how posix_spawn finds the end of the arguments and of the environment.
std::vector<char*> c_strings(const std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// A JSON string from `p` (at its opening quote); false when malformed.
bool parse_string(const std::string& text, size_t* p, std::string* out)
{
    // On success *p is moved just past the closing quote; on failure it keeps its value, though
    // *out may hold part of the text. For "a\"b" the backslash makes the inner quote a character,
    // and the result is a"b.
    if (*p >= text.size() || text[*p] != '"') return false;
    out->clear();
    for (size_t i = *p + 1; i < text.size(); i++) {
        char c = text[i];
        if (c == '"') {
            *p = i + 1;
            return true;
        }
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (++i >= text.size()) return false;
        switch (text[i]) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u':
            if (i + 4 >= text.size()) return false;
            *out += static_cast<char>(std::strtol(text.substr(i + 1, 4).c_str(), nullptr, 16));
            // This stops on the last digit; the loop's own step moves past it.
            i += 4;
            break;
        default: return false;
        }
    }
    return false;
}

// Reads one flat object without spaces between its parts, and keeps bare values as written:
// {"event":"block","n":3} gives "block" and "3". Nested objects, arrays and {} are refused. After
// a false return, *out may hold the fields read so far.
bool parse_json_line(const std::string& line, JsonEvent* out)
{
    out->clear();
    size_t p = 0;
    if (line.empty() || line[p++] != '{') return false;
    while (p < line.size()) {
        std::string key, value;
        if (!parse_string(line, &p, &key) || p >= line.size() || line[p++] != ':') return false;
        if (p < line.size() && line[p] == '"') {
            if (!parse_string(line, &p, &value)) return false;
        } else {
            // A bare value runs up to the next comma or brace. An empty one, as in {"a":}, is
            // refused.
            size_t end = line.find_first_of(",}", p);
            if (end == std::string::npos || end == p) return false;
            value = line.substr(p, end - p);
            // Letters are let through for true, false and null. A bracket or a space fails here,
            // which is what keeps out arrays and loosely formatted objects.
            for (char c : value)
                if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                      std::isalpha(static_cast<unsigned char>(c))))
                    return false;
            p = end;
        }
        (*out)[key] = value;
        if (p >= line.size()) return false;
        // The brace must be the last character, so text after the object makes the whole line
        // invalid.
        if (line[p] == '}') return p + 1 == line.size();
        if (line[p++] != ',') return false;
    }
    return false;
}

// The JSON events as the README's table documents them: the event names and
// for each its fields, the ones present only sometimes marked optional.
struct EventFields {
    std::map<std::string, bool> fields;  // name -> required
};

// The table of the README's section on --json: rows "| `name` | when |
// `field`, `field`?, ... |", a `?` marking a field that is not always there.
std::map<std::string, EventFields> read_event_table()
{
    std::map<std::string, EventFields> table;
    std::string text = read_file(ZINTRA_README);
    size_t at = text.find("| event | when | fields |");
    EXPECT_NE(at, std::string::npos) << "the README has no table of JSON events";
    // The expectation above records the failure but does not return, so the search has to be
    // stopped here.
    if (at == std::string::npos) return table;
    size_t line_end = text.find('\n', at);
    line_end = text.find('\n', line_end + 1);  // past the rule under the header
    // The table ends at the first line that does not begin with a bar, a space and a backtick.
    while (line_end != std::string::npos && text.compare(line_end + 1, 3, "| `") == 0) {
        size_t begin = line_end + 1;
        line_end = text.find('\n', begin);
        std::string row = text.substr(begin, line_end - begin);
        // The name starts at index 3, just behind that opening.
        size_t name_end = row.find('`', 3);
        std::string name = row.substr(3, name_end - 3);
        // Starting at size - 2 skips the bar that closes the row, so the one found is the bar
        // before the fields column.
        size_t last_bar = row.rfind('|', row.size() - 2);
        std::string fields = row.substr(last_bar + 1);
        EventFields& entry = table[name];
        for (size_t p = fields.find('`'); p != std::string::npos; p = fields.find('`', p)) {
            size_t q = fields.find('`', p + 1);
            if (q == std::string::npos) break;
            std::string field = fields.substr(p + 1, q - p - 1);
            // The mark stands directly behind the closing backtick: `a`, `b`? makes a required and
            // b optional.
            bool optional = q + 1 < fields.size() && fields[q + 1] == '?';
            entry.fields[field] = !optional;
            p = q + 1;
        }
    }
    // Catches a change in the table's layout that would otherwise show up only as many
    // undocumented events.
    EXPECT_GE(table.size(), 10u) << "the README's table of JSON events was not read";
    return table;
}

// The README is read at the first call and kept for the process, so a failure to read it is
// reported in the test that happens to come first.
const std::map<std::string, EventFields>& documented_events()
{
    static const std::map<std::string, EventFields> table = read_event_table();
    return table;
}

// Returns an empty text when the event matches its row, else the first mismatch. It looks both
// ways: no field may be missing from the table, and no required field may be missing from the
// event.
std::string check_documented(const JsonEvent& event)
{
    auto name = event.find("event");
    if (name == event.end()) return "an event without its name";
    auto row = documented_events().find(name->second);
    if (row == documented_events().end()) return "the event \"" + name->second + "\" is not in the README's table";
    for (const auto& field : event) {
        if (field.first == "event") continue;
        if (row->second.fields.count(field.first) == 0)
            return "the field \"" + field.first + "\" of \"" + name->second + "\" is not in the README's table";
    }
    for (const auto& field : row->second.fields) {
        if (field.second && event.count(field.first) == 0)
            return "the event \"" + name->second + "\" lacks its field \"" + field.first + "\"";
    }
    return "";
}

}  // namespace

std::vector<JsonEvent> CliRun::named(const std::string& event, const std::string& location) const
{
    std::vector<JsonEvent> found;
    for (const JsonEvent& e : events) {
        auto it = e.find("event");
        if (it == e.end() || it->second != event) continue;
        // When a location is asked for, events that carry none are left out as well.
        if (!location.empty() && (e.count("location") == 0 || e.at("location") != location)) continue;
        found.push_back(e);
    }
    return found;
}

void CliTest::SetUp()
{
    std::string error;
    // An earlier test in this process may have started the rig already.
    if (!vboard::rig_running()) {
        ASSERT_TRUE(vboard::rig_start(&error)) << error;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zintra-cli-XXXXXX";
    // mkdtemp writes the folder's real name over the X's in place, so `dir` can only be set
    // afterwards.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir = pattern + "/";
}

void CliTest::TearDown()
{
    // The records are printed before the boards are removed below. A test that removes a board
    // itself also has to take it out of `boards`.
    if (HasFailure()) {
        for (const CliRun& r : runs)
            std::printf("--- zintra_cli status %d\n%s--- standard error\n%s", r.status, r.out.c_str(), r.err.c_str());
        for (int id : boards) {
            vboard::BoardState st = vboard::board_state(id);
            std::printf("--- board %d (%s) record\n", id, st.model_name.c_str());
            for (const std::string& e : st.events) std::printf("%s\n", e.c_str());
        }
    }
    for (int id : boards) vboard::board_remove(id);
    std::error_code ignored;
    // The overload with an error code does not throw, so a folder that cannot be deleted does not
    // fail the test.
    std::filesystem::remove_all(dir, ignored);
}

int CliTest::add_board(const std::string& description)
{
    std::string error;
    int id = vboard::board_add(description, &error);
    EXPECT_GT(id, 0) << description << ": " << error;
    if (id > 0) {
        boards.push_back(id);
        std::string syspath = vboard::board_state(id).syspath;
        // The last part of the sysfs path is the location: a path ending in "/usb1/1-3" gives
        // "1-3".
        locations[id] = syspath.substr(syspath.rfind('/') + 1);
        EXPECT_FALSE(locations[id].empty());
    }
    return id;
}

std::string CliTest::location_of(int board) const
{
    auto it = locations.find(board);
    // For an unknown board this text matches no real location, so a comparison fails readably and
    // nothing is thrown.
    return it == locations.end() ? "(not plugged in here)" : it->second;
}

std::string CliTest::write_image(const std::string& name, const Image& image)
{
    std::string path = dir + name;
    EXPECT_TRUE(write_file(path, hex_text(image)));
    return path;
}

// Both output files are truncated at each start, so a run has to be finished before the next one
// begins. Returns -1 when the program could not be started, which finish() accepts.
pid_t CliTest::start(const std::vector<std::string>& args, const std::string& input, int output_fd)
{
    std::vector<std::string> argv = {ZINTRA_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out_path = dir + "cli.out", err_path = dir + "cli.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions are carried out in order, so this replaces the file just opened as standard
    // output. cli.out is still created but stays empty, and so does the `out` of the finished run.
    if (output_fd >= 0) posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> c_argv = c_strings(argv);
    std::vector<std::string> env = vboard::child_environment();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // c_argv and c_env point into argv and env, which therefore have to live until posix_spawn has
    // returned.
    std::vector<char*> c_env = c_strings(env);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << ZINTRA_CLI_PATH;
    return rc == 0 ? pid : -1;
}

bool CliTest::output_has(const std::string& text) const
{
    // Sees only what the program has written out so far; text still in its own buffer is not found
    // yet.
    return read_file(dir + "cli.out").find(text) != std::string::npos;
}

CliRun CliTest::finish(pid_t pid, int timeout_ms)
{
    CliRun result;
    // A pid of -1 would make waitpid wait for any child. The result keeps status -1 and is not
    // added to `runs`.
    if (pid <= 0) return result;
    auto started = std::chrono::steady_clock::now();
    int wstatus = 0;
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(timeout_ms)) {
            kill(pid, SIGKILL);
            // After the kill, this second wait collects the child so that no zombie is left.
            waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "zintra_cli did not end within " << timeout_ms << " ms";
            wstatus = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child ended by a signal has no exit status, so it keeps -1 just as one that ran out of
    // time.
    if (wstatus != -1 && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    result.out = read_file(dir + "cli.out");
    result.err = read_file(dir + "cli.err");
    size_t begin = 0;
    while (begin < result.out.size()) {
        size_t end = result.out.find('\n', begin);
        // A last line without a newline is still read as a line.
        if (end == std::string::npos) end = result.out.size();
        JsonEvent event;
        if (parse_json_line(result.out.substr(begin, end - begin), &event)) {
            result.events.push_back(event);
            // Every event of every run is one that the README documents.
            std::string wrong = check_documented(event);
            EXPECT_EQ(wrong, "") << result.out.substr(begin, end - begin);
        } else {
            // Ordinary text output ends up here too, so json_ok says something only about runs
            // with --json.
            result.json_ok = false;
        }
        begin = end + 1;
    }
    runs.push_back(result);
    return result;
}

CliRun CliTest::run(const std::vector<std::string>& args, int timeout_ms)
{
    return finish(start(args), timeout_ms);
}

void expect_written(int board, const Image& image, int block_size, int expected_writes)
{
    // Waits up to ten seconds for the board to leave its bootloader, so that the flash is read
    // after the writing is over. A timeout is recorded without returning, and the comparison still
    // reports what was written.
    EXPECT_TRUE(vboard::wait_for(
        board, [](const vboard::BoardState& st) { return st.mode != vboard::Mode::bootloader; }, 10000))
        << "the board was not rebooted";
    vboard::BoardState st = vboard::board_state(board);
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, block_size, expected_writes), "");
}

}  // namespace e2e
