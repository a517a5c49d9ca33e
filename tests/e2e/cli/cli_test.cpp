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

class RigEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        if (vboard::rig_running()) vboard::rig_stop();
    }
};

const ::testing::Environment* const rig_environment = ::testing::AddGlobalTestEnvironment(new RigEnvironment);

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// A JSON string from `p` (at its opening quote); false when malformed.
bool parse_string(const std::string& text, size_t* p, std::string* out) {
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
            i += 4;
            break;
        default: return false;
        }
    }
    return false;
}

}  // namespace

bool parse_json_line(const std::string& line, JsonEvent* out) {
    out->clear();
    size_t p = 0;
    if (line.empty() || line[p++] != '{') return false;
    while (p < line.size()) {
        std::string key, value;
        if (!parse_string(line, &p, &key) || p >= line.size() || line[p++] != ':') return false;
        if (p < line.size() && line[p] == '"') {
            if (!parse_string(line, &p, &value)) return false;
        } else {
            size_t end = line.find_first_of(",}", p);
            if (end == std::string::npos || end == p) return false;
            value = line.substr(p, end - p);
            for (char c : value)
                if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || std::isalpha(static_cast<unsigned char>(c))))
                    return false;
            p = end;
        }
        (*out)[key] = value;
        if (p >= line.size()) return false;
        if (line[p] == '}') return p + 1 == line.size();
        if (line[p++] != ',') return false;
    }
    return false;
}

std::vector<JsonEvent> CliRun::named(const std::string& event, const std::string& location) const {
    std::vector<JsonEvent> found;
    for (const JsonEvent& e : events) {
        auto it = e.find("event");
        if (it == e.end() || it->second != event) continue;
        if (!location.empty() && (e.count("location") == 0 || e.at("location") != location)) continue;
        found.push_back(e);
    }
    return found;
}

void CliTest::SetUp() {
    std::string error;
    if (!vboard::rig_running()) {
        ASSERT_TRUE(vboard::rig_start(&error)) << error;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zintra-cli-XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir = pattern + "/";
}

void CliTest::TearDown() {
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
    std::filesystem::remove_all(dir, ignored);
}

int CliTest::add_board(const std::string& description) {
    std::string error;
    int id = vboard::board_add(description, &error);
    EXPECT_GT(id, 0) << description << ": " << error;
    if (id > 0) {
        boards.push_back(id);
        std::string syspath = vboard::board_state(id).syspath;
        locations[id] = syspath.substr(syspath.rfind('/') + 1);
        EXPECT_FALSE(locations[id].empty());
    }
    return id;
}

std::string CliTest::location_of(int board) const {
    auto it = locations.find(board);
    return it == locations.end() ? "(not plugged in here)" : it->second;
}

std::string CliTest::write_image(const std::string& name, const Image& image) {
    std::string path = dir + name;
    EXPECT_TRUE(write_file(path, hex_text(image)));
    return path;
}

CliRun CliTest::run(const std::vector<std::string>& args, int timeout_ms) {
    CliRun result;
    std::vector<std::string> argv = {ZINTRA_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out_path = dir + "cli.out", err_path = dir + "cli.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> c_argv = c_strings(argv);
    std::vector<std::string> env = vboard::child_environment();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> c_env = c_strings(env);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << ZINTRA_CLI_PATH;
    if (rc != 0) return result;
    auto start = std::chrono::steady_clock::now();
    int wstatus = 0;
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout_ms)) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "zintra_cli did not end within " << timeout_ms << " ms";
            wstatus = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (wstatus != -1 && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    size_t begin = 0;
    while (begin < result.out.size()) {
        size_t end = result.out.find('\n', begin);
        if (end == std::string::npos) end = result.out.size();
        JsonEvent event;
        if (parse_json_line(result.out.substr(begin, end - begin), &event)) result.events.push_back(event);
        else result.json_ok = false;
        begin = end + 1;
    }
    runs.push_back(result);
    return result;
}

void expect_written(int board, const Image& image, int block_size, int expected_writes) {
    EXPECT_TRUE(vboard::wait_for(board, [](const vboard::BoardState& st) { return st.mode != vboard::Mode::bootloader; },
                                 10000))
        << "the board was not rebooted";
    vboard::BoardState st = vboard::board_state(board);
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, block_size, expected_writes), "");
}

}  // namespace e2e
