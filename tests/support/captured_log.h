// What the code under test said through verbose_log, for tests that check
// its log lines.  Install capture_log as the sink and clear log_lines in
// the fixture's SetUp.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

inline std::vector<std::string> log_lines;

inline void capture_log(const char* line)
{
    log_lines.push_back(line);
}

// How often exactly this line was logged.
inline int count_lines(const std::string& text)
{
    return static_cast<int>(std::count(log_lines.begin(), log_lines.end(), text));
}

// How many logged lines contain this text.
inline int count_containing(const std::string& part)
{
    return static_cast<int>(std::count_if(log_lines.begin(), log_lines.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}
