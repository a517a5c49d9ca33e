// The utilities run as programs against a scripted Loader, seeing only the
// virtual boards of the process's rig.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_loader.h"
#include "road_support.h"
#include "platform/text.h"

namespace road {

class UtilityTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A scripted Loader on the port of the list at `index`.
    FakeLoader& fake(int index = 0);
    RunResult post_compile(const std::vector<std::string>& arguments, int timeout_ms = 30000);
    RunResult reboot(const std::vector<std::string>& arguments = {}, int timeout_ms = 30000);
    int add_board(const std::string& description);

    std::vector<std::unique_ptr<FakeLoader>> fakes;
    std::vector<int> boards;
    TempDir temp;
    std::string tools;  // a tools folder with the utilities
};

bool contains(const std::string& text, const std::string& part);

}  // namespace road
