// The tests' main: like GoogleTest's own, but a run in which every test
// skipped ends with status 77, which CTest reports as skipped (a run with a
// failure still fails, and one with a pass passes).
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    const testing::UnitTest* run = testing::UnitTest::GetInstance();
    if (status == 0 && run->test_to_run_count() > 0 && run->successful_test_count() == 0 &&
        run->skipped_test_count() == run->test_to_run_count())
        return 77;
    return status;
}
