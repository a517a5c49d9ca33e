// The post-compile utility's command line and the texts built from it.
#pragma once

#include <string>

struct PostCompileOptions {
    bool has_path = false, has_file = false, has_tools = false;
    std::string path;   // directory of the compiled file
    std::string file;   // its name without ".hex"
    std::string tools;  // directory of the Loader and the reboot utility
    bool reboot = false;
};

// Each argument is recognised by its prefix ("-path=", "-file=", "-tools=",
// "-reboot"); a later one overrides an earlier one, others are ignored.
PostCompileOptions parse_options(int argc, const char* const* argv);

// A copy of `value` without the double quotes around it, when it is at
// least three characters long and has them; otherwise an exact copy.
// nullptr when memory runs out.  Release with free().
char* unquote(const char* value);

// The "dir:" and "file:" lines that name the compiled file to the Loader.
// The Loader joins directory and name with nothing between them, so the
// separator always follows the directory.
std::string file_command_text(const std::string& directory, const std::string& file);

// The comment line that introduces us to the Loader.
std::string comment_line();

// Where `program` lies in the tools directory.
std::string tool_path(const std::string& tools_directory, const char* program);

// A value the Loader's line protocol cannot carry: a line feed would end
// the command early and make the rest of the value a command of its own.
bool breaks_protocol_line(const std::string& value);

// The usage text, with its line ends, printed when an option is missing.
extern const char* const POST_COMPILE_USAGE;

// The same with -reboot and what the program does, for --help.
extern const char* const POST_COMPILE_HELP;
