// Runs the real Loader for a test: its own home, settings and temporary
// folder, a virtual display when none is given, and the remote-control port
// it ended up on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <sys/types.h>

#include "tests/support/whole_file.h"  // read_file

class LoaderProcess {
public:
    // Creates the private folders, writes the settings so that the Loader
    // starts with `file_name` in `work_dir` (both inside the private home),
    // writes `hex_text` there, and starts the Loader.
    bool start(const std::string& file_name, const std::string& hex_text);
    void stop();
    ~LoaderProcess() { stop(); }

    // The port on which this Loader answers: the first of the list whose
    // status block names our own work folder.  0 when none does within the
    // wait.
    uint16_t find_port(int wait_ms);

    // The Loader's process (not xvfb-run's, when it had to start one); -1
    // when it is not running.
    pid_t loader_pid() const;

    // Extra KEY=VALUE settings of the Loader's environment, set before start.
    std::vector<std::string> environment;

    std::string work_dir;  // ends with '/'
    std::string settings_path;
    uint16_t port = 0;

private:
    std::string root_;
    pid_t pid_ = -1;
};

void write_file(const std::string& path, const std::string& text);
