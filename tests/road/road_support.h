// Running the utilities as the IDE does, for the road's tests and benchmark.
#pragma once

#include <string>
#include <vector>

namespace road {

struct RunResult {
    int status = -1;     // exit status; -1 when killed or not started
    std::string output;  // standard output
};

// Runs a program with the given environment (KEY=VALUE) to its end, bounded
// by timeout_ms (then it is killed).  The output is read until it closes, so
// a program that it started must not keep it.
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeout_ms);

// A fresh folder under $TMPDIR (or /tmp), removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }  // without a final '/'
private:
    std::string path_;
};

// Sets KEY=VALUE in an environment list, replacing an earlier value.
void set_env(std::vector<std::string>* env, const std::string& key, const std::string& value);

// A tools folder as the IDE names it: the utilities (and the Loader, when
// `loader` is given: a script that records its process id in `pid_file` and
// becomes that program) under their installed names.
bool make_tools_dir(const std::string& dir, const std::string& loader = "", const std::string& pid_file = "");

}  // namespace road
