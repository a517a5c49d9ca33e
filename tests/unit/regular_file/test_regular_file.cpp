// Opening only regular files, without waiting for anything.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "platform/regular_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

struct RegularFile : ::testing::Test {
    // Picks a random name but creates nothing: a test that needs the file calls write first, and
    // one that doesn't can use the path as a missing file.
    void SetUp() override
    {
        path = ::testing::TempDir() + "zintra_regular_file_" + std::to_string(std::random_device{}());
    }
    void TearDown() override { std::remove(path.c_str()); }

    // Binary mode puts the bytes on disk unchanged, so "\r\n" is still two bytes on Windows. A
    // failed ASSERT leaves this helper only; the calling test goes on.
    void write(const std::string& bytes)
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    static std::string read_all(std::FILE* stream)
    {
        std::string text;
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, n);
        // fread returns 0 both at the end of the file and on an error; the flag tells the two
        // apart.
        EXPECT_FALSE(std::ferror(stream));
        return text;
    }
    std::string path;
};

TEST_F(RegularFile, ReadsARegularFileInTheModeAsked)
{
#ifdef _WIN32
    const char* as_text = "a\nb\n";  // as fopen(path, "r") reads it
#else
    const char* as_text = "a\r\nb\n";
#endif
    const struct {
        const char* bytes;
        bool text;
        const char* read;
    } rows[] = {
        {"a\r\nb\n", false, "a\r\nb\n"},
        {"a\r\nb\n", true, as_text},
        {"", true, ""},
    };
    // The same bytes are read in both modes, so a difference can come only from the text flag. The
    // empty file must give a stream, not a refusal.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.read);
        write(row.bytes);
        std::FILE* stream = plat_open_regular_file(path, row.text);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(read_all(stream), row.read);
        std::fclose(stream);
    }
}

TEST_F(RegularFile, MissingPathAndDirectoryAreRefused)
{
    EXPECT_EQ(plat_open_regular_file(path, true), nullptr);
    std::string folder = ::testing::TempDir();
    EXPECT_EQ(plat_open_regular_file(folder, true), nullptr);
    // TempDir ends with a separator, and a path may be judged differently with and without it, so
    // both spellings are tried.
    folder.pop_back();  // without its separator
    EXPECT_EQ(plat_open_regular_file(folder, false), nullptr);
    EXPECT_EQ(plat_open_regular_file("", true), nullptr);
}

#ifdef _WIN32

TEST_F(RegularFile, DevicesAndPipesAreRefused)
{
    EXPECT_EQ(plat_open_regular_file("NUL", true), nullptr);
    EXPECT_EQ(plat_open_regular_file("\\\\.\\NUL", false), nullptr);
    const std::string pipe_name = "\\\\.\\pipe\\zintra_regular_file_" + std::to_string(GetCurrentProcessId());
    // The pipe has a free instance while the handle is open, so an ordinary open could connect to
    // it; a null result therefore speaks of the kind of file and not of a missing name.
    HANDLE pipe = CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat_open_regular_file(pipe_name, true), nullptr);
    CloseHandle(pipe);
}

#else

// The open in a thread: one that waits is released by a writer, and fails.
std::FILE* bounded_open(const std::string& path, bool* waited)
{
    // The async policy forces a thread of its own. A deferred task would not start during
    // wait_for, which would then report it as not ready and so as waiting.
    auto opening = std::async(std::launch::async, [&] { return plat_open_regular_file(path, true); });
    *waited = opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
    if (*waited) {
        // A reader blocked in opening a FIFO goes on once a writer appears. O_NONBLOCK keeps this
        // open from blocking in turn: with no reader there it fails, and there is nothing to
        // close.
        int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
    }
    // Blocks until the thread is done, so the path it holds by reference outlives its use.
    return opening.get();
}

TEST_F(RegularFile, FifoDeviceAndLinksToThemAreRefusedWithoutWaiting)
{
    const std::string fifo = path + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write("text");
    const std::string link = path + ".link";
    const struct {
        const char* what;
        std::string target;  // what the link points to; empty: open the FIFO itself
        bool opens;
    } rows[] = {
        {"FIFO without a writer", "", false},
        {"link to the FIFO", fifo, false},
        {"character device", "/dev/null", false},
        {"link to a regular file", path, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The first row opens the FIFO directly; the others go through a link made afresh for the
        // row.
        std::string opened = fifo;
        if (!row.target.empty()) {
            // symlink fails if the name exists, so the previous row's link goes first. On the
            // first pass there is none and the failure is ignored.
            unlink(link.c_str());
            ASSERT_EQ(symlink(row.target.c_str(), link.c_str()), 0);
            opened = link;
        }
        bool waited = false;
        std::FILE* stream = bounded_open(opened, &waited);
        EXPECT_FALSE(waited);
        // The last row is the counterpart: a link as such is no reason to refuse, only what it
        // leads to.
        EXPECT_EQ(stream != nullptr, row.opens);
        if (stream) {
            EXPECT_EQ(read_all(stream), "text");
            std::fclose(stream);
        }
    }
    // TearDown removes path alone, so the two extra names are cleaned up here.
    unlink(link.c_str());
    unlink(fifo.c_str());
}

// A file that passes for regular but whose read fails reports the failure
// on the stream instead of looking empty.
TEST_F(RegularFile, FailingReadSetsTheErrorFlag)
{
    // On Linux this reports itself as a regular file, but a read at offset 0 falls on an unmapped
    // address and fails.
    std::FILE* stream = plat_open_regular_file("/proc/self/mem", false);
    ASSERT_NE(stream, nullptr);
    char byte;
    EXPECT_EQ(std::fread(&byte, 1, 1, stream), 0u);
    EXPECT_TRUE(std::ferror(stream));
    std::fclose(stream);
}

#endif

}  // namespace
