/*
 * Prepares what a test needs to run programs: a temporary directory, an edited environment list
 * and a directory of tools, with a runner that returns output and status together.
 */
#include "road_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "tests/e2e/e2e_fixture.h"

namespace road {

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeout_ms)
{
    RunResult result;
    result.output = e2e::run_capture(argv, env, timeout_ms, &result.status);
    return result;
}

TempDir::TempDir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zintra-road-XXXXXX";
    // mkdtemp fills in the X's in place. On failure path_ stays empty and the destructor removes
    // nothing.
    if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
}

TempDir::~TempDir()
{
    if (path_.empty() || std::getenv("ZINTRA_E2E_KEEP")) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void set_env(std::vector<std::string>* env, const std::string& key, const std::string& value)
{
    for (std::string& entry : *env) {
        // The "=" is part of the comparison, so key "PATH" does not match an entry "PATHS=x".
        if (entry.compare(0, key.size() + 1, key + "=") == 0) {
            entry = key + "=" + value;
            return;
        }
    }
    env->push_back(key + "=" + value);
}

bool make_tools_dir(const std::string& dir, const std::string& loader, const std::string& pid_file)
{
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return false;
    // Fails if the name already exists, so dir must not hold an earlier set of links.
    std::filesystem::create_symlink(ZINTRA_POST_COMPILE_PATH, dir + "/zintra_post_compile", error);
    if (error) return false;
    std::filesystem::create_symlink(ZINTRA_REBOOT_PATH, dir + "/zintra_reboot", error);
    if (error) return false;
    if (loader.empty()) return true;
    std::ofstream script(dir + "/zintra");
    // exec keeps the shell's process id, so the number written to pid_file is also the loader's.
    script << "#!/bin/sh\necho $$ > '" << pid_file << "'\nexec '" << loader << "' \"$@\"\n";
    script.close();
    return chmod((dir + "/zintra").c_str(), 0755) == 0;
}

}  // namespace road
