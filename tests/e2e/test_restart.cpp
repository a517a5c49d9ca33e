// What must hold from one run of the Loader to the next, and between two
// starts by the same user.
#include "loader_test.h"

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>

namespace e2e {
namespace {

// Linux names are bytes; the remembered file must be the same bytes after a
// restart, whatever they are.
TEST_F(LoaderTest, RememberedFileKeepsItsExactNameThroughARestart)
{
    const struct {
        const char* what;
        std::string folder;  // inside the work folder, with its separator
        std::string name;
    } rows[] = {
        {"Latin-1 folder and file", "sk\xe9tch/", "caf\xe9.hex"},
        {"a byte no encoding allows", "", "bl\xff\xfenk.hex"},
        {"the escape character itself, then hex digits", "",
         "\xef\xb7\x90"
         "41.hex"},
        {"plain UTF-8", "caf\xc3\xa9 build/", "sk\xc3\xa9tch.ino.hex"},
    };
    Image image;
    image.fill(0, 48, 7);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string folder = loader.work_dir + row.folder;
        if (!row.folder.empty()) {
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        }
        ASSERT_TRUE(write_file(folder + row.name, hex_text(image)));
        ASSERT_EQ(client.command("dir:" + folder), "Ok");
        ASSERT_EQ(client.command("file:" + row.name), "Ok");

        client.close();
        std::string error;
        ASSERT_TRUE(loader.restart(&error)) << error;
        ASSERT_TRUE(client.open(loader.port));
        Status s = status();
        EXPECT_EQ(s.text("dir"), folder);
        EXPECT_EQ(s.text("file"), row.name);
        EXPECT_EQ(s.number("readable"), 1);
    }
}

// A desktop session, a terminal and a build tool may each have a TMPDIR of
// their own; a second Loader of the user must end at once all the same.
TEST_F(LoaderTest, SecondLoaderOfTheUserEndsWhateverItsTemporaryFolder)
{
    const std::string other_tmp = loader.root + "/other-tmp";
    ASSERT_EQ(mkdir(other_tmp.c_str(), 0700), 0);
    for (const std::string& tmpdir : {"TMPDIR=" + other_tmp, std::string("TMPDIR")}) {
        SCOPED_TRACE(tmpdir);
        pid_t second = loader.start_another({tmpdir}, loader.root + "/second.log");
        ASSERT_GT(second, 0);
        int wstatus = 0;
        bool ended = wait_until([&] { return waitpid(second, &wstatus, WNOHANG) == second; }, 10000);
        if (!ended) {
            kill(second, SIGKILL);
            waitpid(second, nullptr, 0);
        }
        EXPECT_TRUE(ended) << "a second Loader of the same user kept running; its output:\n"
                           << read_file(loader.root + "/second.log");
    }
    EXPECT_TRUE(loader.running());
    EXPECT_EQ(status().number("state"), 0);
}

}  // namespace
}  // namespace e2e
