// A file's bytes as they are, for tests on every system; "" when it cannot
// be opened.
#pragma once

#include <cstdio>
#include <string>

inline std::string read_file(const std::string& path)
{
    std::string text;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    std::fclose(file);
    return text;
}
