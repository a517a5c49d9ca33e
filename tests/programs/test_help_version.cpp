// Every program answers -h, --help and --version with its usage or version
// on standard output and status 0, and does nothing else: the running
// boards of the rig are not opened, nothing connects to the Loader's ports,
// the Loader needs no display and writes no settings.  Each program's man
// page is installed and names every option its --help names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "remote/ports.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/road/road_support.h"
#include "tests/vboard/vboard.h"

namespace {

struct Program {
    const char* name;
    const char* path;
};

const Program PROGRAMS[] = {
    {"zintra", ZINTRA_LOADER_PATH},          {"zintra_post_compile", ZINTRA_POST_COMPILE_PATH},
    {"zintra_reboot", ZINTRA_REBOOT_PATH},   {"zintra_cli", ZINTRA_CLI_PATH},
    {"zintra_gateway", ZINTRA_GATEWAY_PATH},
};

void PrintTo(const Program& p, std::ostream* os)
{
    *os << p.name;
}

// Listening sockets on the Loader's six ports: a program that looked for a
// Loader leaves a connection waiting on one of them.
class LoaderPorts {
public:
    bool open(std::string* error)
    {
        for (uint16_t port : remote_ports) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
                *error = "cannot listen on port " + std::to_string(port) + ": " + std::strerror(errno);
                if (fd >= 0) ::close(fd);
                return false;
            }
            fds_.push_back(fd);
        }
        return true;
    }
    // The ports someone connected to since the last call.
    std::vector<uint16_t> connected()
    {
        std::vector<uint16_t> ports;
        for (size_t i = 0; i < fds_.size(); i++) {
            int client;
            while ((client = accept(fds_[i], nullptr, nullptr)) >= 0) {
                ::close(client);
                ports.push_back(remote_ports[i]);
            }
        }
        return ports;
    }
    ~LoaderPorts()
    {
        for (int fd : fds_) ::close(fd);
    }

private:
    std::vector<int> fds_;
};

struct Rig {
    std::string error;
    int serial = -1, hid = -1;
    LoaderPorts ports;
};

Rig* rig = nullptr;

class HelpAndVersion : public ::testing::TestWithParam<Program> {
protected:
    static void SetUpTestSuite()
    {
        rig = new Rig;
        if (!rig->ports.open(&rig->error)) return;
        if (!vboard::rig_start(&rig->error)) return;
        // Two running boards a program that went ahead would ask to reboot.
        rig->serial = vboard::board_add("bravo,start=running", &rig->error);
        rig->hid = vboard::board_add("kilo,start=running,run=hid", &rig->error);
    }
    static void TearDownTestSuite()
    {
        if (vboard::rig_running()) vboard::rig_stop();
        delete rig;
        rig = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(rig->error.empty()) << rig->error;
        ASSERT_GT(rig->serial, 0);
        ASSERT_GT(rig->hid, 0);
    }

    // The program under the rig, with a home of its own and no display.
    road::RunResult run(const std::string& argument)
    {
        std::vector<std::string> env;
        for (const std::string& entry : vboard::child_environment()) {
            if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
            env.push_back(entry);
        }
        road::set_env(&env, "HOME", home.path());
        road::set_env(&env, "XDG_CONFIG_HOME", home.path() + "/config");
        road::set_env(&env, "XDG_RUNTIME_DIR", home.path());
        road::set_env(&env, "TMPDIR", home.path());
        return road::run_program({GetParam().path, argument}, env, 30000);
    }

    // Nothing was touched by the run just made.
    void expect_untouched(const std::string& argument)
    {
        SCOPED_TRACE(argument);
        for (int board : {rig->serial, rig->hid}) {
            vboard::BoardState st = vboard::board_state(board);
            EXPECT_EQ(st.opens, 0) << "board " << board << " was opened";
            EXPECT_EQ(st.mode, vboard::Mode::running);
            EXPECT_TRUE(st.termios_bauds.empty());
            EXPECT_TRUE(st.feature_reports.empty());
        }
        EXPECT_EQ(rig->ports.connected(), std::vector<uint16_t>{}) << "a Loader was looked for";
        EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "something was written in the home folder";
    }

    road::TempDir home;
};

TEST_P(HelpAndVersion, AnswersWithStatusZeroAndTouchesNothing)
{
    const std::string name = GetParam().name;
    road::RunResult help = run("--help");
    EXPECT_EQ(help.status, 0) << help.output;
    EXPECT_NE(help.output.find(name), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("--version"), std::string::npos) << "the usage names no --version:\n" << help.output;
    expect_untouched("--help");

    road::RunResult short_help = run("-h");
    EXPECT_EQ(short_help.status, 0);
    EXPECT_EQ(short_help.output, help.output);
    expect_untouched("-h");

    road::RunResult version = run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, name + " 1.21\n");
    expect_untouched("--version");
}

// The options a usage text names: words that begin with one or two dashes
// ("-file=" counts as "-file").
std::set<std::string> options_named(const std::string& text)
{
    std::set<std::string> options;
    const std::regex option(R"((^|[\s\[|(,])(--?[a-z][a-z0-9-]*))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
        options.insert((*it)[2].str());
    }
    return options;
}

// A man page's text without its font changes and with its dashes plain.
std::string man_text(const std::string& source)
{
    std::string text = std::regex_replace(source, std::regex(R"(\\f[BIRP])"), "");
    return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

class ManPages : public ::testing::TestWithParam<Program> {
protected:
    static void SetUpTestSuite()
    {
        prefix = new road::TempDir;
        const std::string command = std::string("'") + ZINTRA_CMAKE + "' --install '" + ZINTRA_BUILD_DIR +
                                    "' --prefix '" + prefix->path() + "' >'" + prefix->path() + "/install.log' 2>&1";
        install_status = std::system(command.c_str());
    }
    static void TearDownTestSuite()
    {
        delete prefix;
        prefix = nullptr;
    }
    static road::TempDir* prefix;
    static int install_status;
};

road::TempDir* ManPages::prefix = nullptr;
int ManPages::install_status = -1;

TEST_P(ManPages, IsInstalledAndNamesEveryOptionOfTheUsage)
{
    ASSERT_EQ(install_status, 0) << e2e::read_file(prefix->path() + "/install.log");
    const std::string name = GetParam().name;
    const std::string page = prefix->path() + "/share/man/man1/" + name + ".1";
    ASSERT_TRUE(std::filesystem::is_regular_file(page)) << page << " is not installed";
    const std::string text = man_text(e2e::read_file(page));
    std::string title = name;
    for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(text.rfind(".TH " + title + " 1 ", 0), 0u) << "the page does not begin with its title line";
    EXPECT_NE(text.find(name + " - "), std::string::npos) << "no NAME line";

    const std::string usage = road::run_program({GetParam().path, "--help"}, {}, 30000).output;
    const std::set<std::string> options = options_named(usage);
    EXPECT_TRUE(options.count("--help") && options.count("--version")) << usage;
    for (const std::string& option : options) {
        // Bounded by what cannot go on an option's name.
        const std::regex whole("(^|[^a-z0-9-])" + std::regex_replace(option, std::regex("-"), "\\-") +
                               "($|[^a-z0-9-])");
        EXPECT_TRUE(std::regex_search(text, whole)) << page << " does not name " << option;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, HelpAndVersion, ::testing::ValuesIn(PROGRAMS),
                         [](const ::testing::TestParamInfo<Program>& p) { return std::string(p.param.name); });
INSTANTIATE_TEST_SUITE_P(Programs, ManPages, ::testing::ValuesIn(PROGRAMS),
                         [](const ::testing::TestParamInfo<Program>& p) { return std::string(p.param.name); });

}  // namespace
