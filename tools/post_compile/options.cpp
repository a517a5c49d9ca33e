/*
 * Turns the post-compile command line into a PostCompileOptions and builds the strings that depend
 * on it: the Loader's command lines, tool paths and the two usage texts. Parsing reports no
 * errors; the has_ flags let a caller tell an option that was left out from one given with an
 * empty value. The functions share no state, so the order of calls is free, but file_command_text
 * inserts its arguments unchecked, and breaks_protocol_line is the test for them.
 */
#include "tools/post_compile/options.h"

#include "platform/system_names.h"
#include "platform/text.h"

#include <cstdlib>
#include <cstring>

PostCompileOptions parse_options(int argc, const char* const* argv)
{
    PostCompileOptions options;
    // Starts at 1 because argv[0] is the program, not an option.
    for (int i = 1; i < argc; i++) {
        const char* argument = argv[i];
        if (starts_with(argument, "-path=")) {
            options.has_path = true;
            // 6 is the length of "-path="; "-path=" alone leaves an empty path with has_path set.
            options.path = argument + 6;
        } else if (starts_with(argument, "-file=")) {
            options.has_file = true;
            options.file = argument + 6;
        } else if (starts_with(argument, "-tools=")) {
            options.has_tools = true;
            options.tools = argument + 7;
        } else if (starts_with(argument, "-reboot")) {
            options.reboot = true;
        }
    }
    return options;
}

char* unquote(const char* value)
{
    size_t length = std::strlen(value);
    // The minimum of 3 keeps a bare pair of quotes as it is, so stripping never yields an empty
    // string.
    bool quoted = length >= 3 && value[0] == '"' && value[length - 1] == '"';
    if (!quoted) {
        char* copy = static_cast<char*>(std::malloc(length + 1));
        if (copy) std::memcpy(copy, value, length + 1);
        return copy;
    }
    // Two quotes go and a terminator comes: for "ab" in quotes, length is 4, so 3 bytes are
    // allocated, 2 copied, and the terminator lands at index 2.
    char* copy = static_cast<char*>(std::malloc(length - 1));
    if (!copy) return nullptr;
    std::memcpy(copy, value + 1, length - 2);
    copy[length - 2] = '\0';
    return copy;
}

std::string file_command_text(const std::string& directory, const std::string& file)
{
    return "dir:" + directory + plat_path_separator + "\nfile:" + file + ".hex\n";
}

std::string comment_line()
{
    return std::string("comment: Velquin 1.22 - ") + plat_system_name + "\n";
}

std::string tool_path(const std::string& tools_directory, const char* program)
{
    std::string path = tools_directory;
    // The empty test must come first, since back() on an empty string is undefined.
    if (path.empty() || path.back() != plat_path_separator) path += plat_path_separator;
    return path + program + plat_program_suffix;
}

bool breaks_protocol_line(const std::string& value)
{
    return value.find('\n') != std::string::npos;
}

// The extern declaration in options.h gives this const pointer external linkage; without that
// include it would be local to this file.
const char* const POST_COMPILE_USAGE =
    "\n"
    "zintra_post_compile - inform the Zintra Loader of freshly compiled code\n"
    "\n"
    "Usage:\n"
    "   zintra_post_compile -file=<file> -path=<path> -tools=<toolspath>\n"
    "\n"
    "       <file> - The code to program (without .hex) to your Zintra board\n"
    "       <path> - The directory where <file.hex> is located\n"
    "       <toolspath> - The directory where the Zintra Loader is located\n"
    "\n";

const char* const POST_COMPILE_HELP =
    "\n"
    "zintra_post_compile - inform the Zintra Loader of freshly compiled code\n"
    "\n"
    "Usage:\n"
    "   zintra_post_compile -file=<file> -path=<path> -tools=<toolspath> [-reboot]\n"
    "   zintra_post_compile -h | --help | --version\n"
    "\n"
    "       <file> - The code to program (without .hex) to your Zintra board\n"
    "       <path> - The directory where <file.hex> is located\n"
    "       <toolspath> - The directory where the Zintra Loader is located\n"
    "       -reboot - then run zintra_reboot, which sends the running board into\n"
    "                 its bootloader; its exit status is the one returned\n"
    "\n"
    "Names the file to the Zintra Loader (starting it from <toolspath> when it\n"
    "does not run) and switches its automatic mode on.  Exit status 0 when the\n"
    "file was handed over, 1 on any error.\n"
    "\n";
