// The end-to-end rig for zintra_cli: one board rig per test process, a
// scratch folder per test, and the program run under the rig to its end.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "tests/vboard/vboard.h"

namespace e2e {

// One event of --json: its fields as texts (numbers and true/false as written).
using JsonEvent = std::map<std::string, std::string>;

struct CliRun {
    int status = -1;                // -1: killed after the time ran out
    std::string out, err;           // standard output and error
    std::vector<JsonEvent> events;  // with --json: every line, parsed
    bool json_ok = true;            // every line of the output was an object
    // The events of that name (and of that board, when given).
    std::vector<JsonEvent> named(const std::string& event, const std::string& location = "") const;
};

class CliTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs in a board; fails the test when the description is refused.
    int add_board(const std::string& description);
    // The board's USB location, as the system shows it ("1-3"), kept from
    // when it was plugged in (a board that left has no sysfs path).
    std::string location_of(int board) const;
    // Runs zintra_cli with the arguments under the rig, to its end.
    CliRun run(const std::vector<std::string>& args, int timeout_ms = 90000);
    // The same in two halves: started (standard input from `input`, or
    // /dev/null), then waited for; a test may signal it in between.
    // With `output_fd` (a terminal, say) standard output goes there instead.
    pid_t start(const std::vector<std::string>& args, const std::string& input = "", int output_fd = -1);
    CliRun finish(pid_t pid, int timeout_ms = 90000);
    // Whether the program's standard output holds the text yet.
    bool output_has(const std::string& text) const;
    // Writes an image as a HEX file in the scratch folder; returns its path.
    std::string write_image(const std::string& name, const Image& image);

    std::string dir;                     // the scratch folder, ending with '/'
    std::vector<std::string> extra_env;  // KEY=VALUE for the program, beside the rig's
    std::vector<int> boards;
    std::map<int, std::string> locations;
    std::vector<CliRun> runs;
};

// Whether the board's flash holds the image (see compare_flash) and the
// board rebooted into its program.
void expect_written(int board, const Image& image, int block_size, int expected_writes = 1);

}  // namespace e2e
