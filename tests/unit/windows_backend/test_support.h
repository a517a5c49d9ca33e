// Small helpers of the Windows backend tests.
#pragma once

#include <windows.h>

#include <string>

#include "tests/support/whole_file.h"  // read_file

// A fresh directory under the system's temporary folder, removed (with the
// files the test left in it) at the end of the test.
class TempDir {
public:
    explicit TempDir(const std::string& name_part = "zintra");
    ~TempDir();
    const std::string& path() const { return path_; }  // ends without a separator
    std::string file(const std::string& name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

// The folder of the running test program (the helper is built beside it).
std::string program_dir();

bool file_exists(const std::string& path);
bool copy_file(const std::string& from, const std::string& to);

// Polls for a file that another process writes; true once it is there.
// The limit only bounds a failure: the file usually appears within a second.
bool wait_for_file(const std::string& path, int limit_ms);
