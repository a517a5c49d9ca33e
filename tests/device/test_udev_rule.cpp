// The udev rule shipped in packaging/: well-formed, matching exactly the
// family's nodes, and granting access to the seat's user and plugdev only.
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One rule line split into its key/operator/value tokens. A key that occurs twice in a line keeps
// only its last value in the map.
struct Rule {
    std::map<std::string, std::string> matches;      // key -> pattern (==)
    std::map<std::string, std::string> assignments;  // key -> value (=, +=)
};

// Returns one Rule per line that is neither empty nor a comment. *well_formed ends up false if the
// file cannot be opened or some line has text the token pattern cannot read.
std::vector<Rule> read_rules(bool* well_formed)
{
    std::ifstream in(ZINTRA_UDEV_RULE);
    std::vector<Rule> rules;
    std::string line;
    // Groups: 1 is the key with its optional braces, 3 the operator, 4 the value without quotes.
    // For ATTRS{idVendor}=="16c0", they hold ATTRS{idVendor}, == and 16c0.
    const std::regex token(R"re(\s*([A-Z]+(\{[A-Za-z_]+\})?)\s*(==|!=|\+=|=)\s*"([^"]*)"\s*(,|$))re");
    *well_formed = static_cast<bool>(in);
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        Rule rule;
        std::string rest = line;
        std::smatch m;
        // match_continuous ties each match to the start of rest; without it the search would skip
        // over unreadable text and the check after the loop would miss it.
        while (!rest.empty() && std::regex_search(rest, m, token, std::regex_constants::match_continuous)) {
            if (m[3] == "==")
                rule.matches[m[1]] = m[4];
            else
                rule.assignments[m[1]] = m[4];
            // m refers into rest, so its groups must be copied out before this assignment.
            rest = m.suffix();
        }
        // ADD_FAILURE does not stop the test, so every unreadable line is reported.
        if (!rest.empty()) {
            ADD_FAILURE() << "cannot read: " << line;
            *well_formed = false;
        }
        rules.push_back(rule);
    }
    return rules;
}

// udev's match: alternatives separated by "|", each a shell glob.
bool udev_matches(const std::string& pattern, const std::string& value)
{
    // Given "0478|0482", the globs are tried in turn. fnmatch compares the whole value, so "04780"
    // does not match "0478".
    std::stringstream alternatives(pattern);
    std::string one;
    while (std::getline(alternatives, one, '|'))
        if (fnmatch(one.c_str(), value.c_str(), 0) == 0) return true;
    return false;
}

// Compares the SUBSYSTEM pattern as plain text and returns the first hit. The pointer is into
// rules, so it lasts only while that vector is unchanged.
const Rule* rule_for(const std::vector<Rule>& rules, const std::string& subsystem)
{
    for (const Rule& r : rules) {
        auto it = r.matches.find("SUBSYSTEM");
        if (it != r.matches.end() && it->second == subsystem) return &r;
    }
    return nullptr;
}

TEST(UdevRule, MatchesTheFamilysNodesOnly)
{
    bool ok = false;
    std::vector<Rule> rules = read_rules(&ok);
    ASSERT_TRUE(ok);
    const struct {
        const char* subsystem;
        const char* product;
        bool matched;
    } cases[] = {
        {"hidraw", "0478", true},  {"hidraw", "0482", true},  {"hidraw", "0484", true},   {"hidraw", "0486", true},
        {"hidraw", "0487", true},  {"hidraw", "0488", true},  {"hidraw", "0477", false},  {"hidraw", "0479", false},
        {"hidraw", "0481", false}, {"hidraw", "0489", false}, {"hidraw", "04780", false}, {"tty", "0483", true},
        {"tty", "0487", true},     {"tty", "0486", false},    {"tty", "0478", false},
    };
    for (const auto& c : cases) {
        const Rule* rule = rule_for(rules, c.subsystem);
        ASSERT_NE(rule, nullptr) << c.subsystem;
        EXPECT_TRUE(udev_matches(rule->matches.at("ATTRS{idVendor}"), "16c0"));
        EXPECT_FALSE(udev_matches(rule->matches.at("ATTRS{idVendor}"), "16c1"));
        EXPECT_EQ(udev_matches(rule->matches.at("ATTRS{idProduct}"), c.product), c.matched)
            << c.subsystem << " " << c.product;
    }
}

TEST(UdevRule, GrantsTheSeatUserAndPlugdevButNotEveryone)
{
    bool ok = false;
    std::vector<Rule> rules = read_rules(&ok);
    ASSERT_TRUE(ok);
    for (const char* subsystem : {"hidraw", "tty"}) {
        const Rule* rule = rule_for(rules, subsystem);
        ASSERT_NE(rule, nullptr) << subsystem;
        EXPECT_EQ(rule->assignments.at("TAG"), "uaccess") << subsystem;
        EXPECT_EQ(rule->assignments.at("GROUP"), "plugdev") << subsystem;
        // Read and write for owner and group, nothing for others.
        EXPECT_EQ(rule->assignments.at("MODE"), "0660") << subsystem;
    }
}

}  // namespace
