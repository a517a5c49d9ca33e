// The overlapped report I/O of the HID backend, driven through a named pipe:
// to the backend it is just a handle that takes, refuses or withholds data,
// which is what a board does with reports.  No HID device is needed.
#include "platform/hid.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct PipeDevice {
    std::string path;
    HANDLE server = INVALID_HANDLE_VALUE;
    plat_hid* dev = nullptr;

    PipeDevice()
    {
        static int serial = 0;
        path = "\\\\.\\pipe\\zintra-hid-io-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
        // Message mode, as a HID handle delivers one report per read; no
        // buffer room, so a write waits until the other side reads.
        server = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
        if (server == INVALID_HANDLE_VALUE) return;
        int status = 0;
        dev = plat_hid_open(path, &status);
    }
    ~PipeDevice()
    {
        plat_hid_close(dev);
        if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
    }
    bool send(const std::vector<uint8_t>& report)  // the "board" sends an input report
    {
        DWORD written = 0;
        return WriteFile(server, report.data(), (DWORD)report.size(), &written, nullptr) && written == report.size();
    }
    std::vector<uint8_t> receive(size_t room = 4096)  // the "board" takes one output report
    {
        std::vector<uint8_t> buffer(room);
        DWORD got = 0;
        if (!ReadFile(server, buffer.data(), (DWORD)buffer.size(), &got, nullptr)) got = 0;
        buffer.resize(got);
        return buffer;
    }
};

}  // namespace

TEST(WindowsHidIo, ReadStaysPendingUntilAReportArrivesThenDeliversItWhole)
{
    PipeDevice pipe;
    ASSERT_NE(pipe.dev, nullptr);
    uint8_t buffer[64];
    std::memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_EQ(plat_hid_read(pipe.dev, buffer, sizeof(buffer)), 0);
    HANDLE event = (HANDLE)plat_hid_wait_handle(pipe.dev);
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(plat_hid_read(pipe.dev, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(buffer[0], 0xEE);

    const std::vector<uint8_t> first = {0x00, 'a', 'b', 'c', 0x00, 0x00};
    const std::vector<uint8_t> second = {0x00, 'x'};
    ASSERT_TRUE(pipe.send(first));
    ASSERT_EQ(WaitForSingleObject(event, 5000), (DWORD)WAIT_OBJECT_0);
    ASSERT_EQ(plat_hid_read(pipe.dev, buffer, sizeof(buffer)), (int)first.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + first.size()), first);

    // The next read was started at once: the event waits for the next report.
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);
    ASSERT_TRUE(pipe.send(second));
    ASSERT_EQ(WaitForSingleObject(event, 5000), (DWORD)WAIT_OBJECT_0);
    ASSERT_EQ(plat_hid_read(pipe.dev, buffer, sizeof(buffer)), (int)second.size());
    EXPECT_EQ(buffer[1], 'x');
}

TEST(WindowsHidIo, AReportLongerThanTheCallersBufferIsCut)
{
    PipeDevice pipe;
    ASSERT_NE(pipe.dev, nullptr);
    uint8_t buffer[8];
    EXPECT_EQ(plat_hid_read(pipe.dev, buffer, 4), 0);
    ASSERT_TRUE(pipe.send({0, 1, 2, 3, 4, 5, 6, 7}));
    ASSERT_EQ(WaitForSingleObject((HANDLE)plat_hid_wait_handle(pipe.dev), 5000), (DWORD)WAIT_OBJECT_0);
    std::memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_EQ(plat_hid_read(pipe.dev, buffer, 4), 4);
    EXPECT_EQ(buffer[3], 3);
    EXPECT_EQ(buffer[4], 0xEE);  // nothing beyond the capacity is touched
}

TEST(WindowsHidIo, WriteThatIsTakenReturnsItsLength)
{
    PipeDevice pipe;
    ASSERT_NE(pipe.dev, nullptr);
    const uint8_t report[5] = {0, 0x10, 0x20, 0x30, 0x40};
    struct Board {
        PipeDevice* pipe;
        std::vector<uint8_t> taken;
    } board{&pipe, {}};
    HANDLE reader = CreateThread(
        nullptr, 0,
        [](void* context) -> DWORD {
            auto* b = static_cast<Board*>(context);
            b->taken = b->pipe->receive();
            return 0;
        },
        &board, 0, nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(plat_hid_write(pipe.dev, report, sizeof(report), 5000), (int)sizeof(report));
    ASSERT_EQ(WaitForSingleObject(reader, 5000), (DWORD)WAIT_OBJECT_0);
    CloseHandle(reader);
    EXPECT_EQ(board.taken, std::vector<uint8_t>(report, report + sizeof(report)));
}

// A device that neither takes nor refuses a report: the write gives up after
// its time and leaves the pending read alone.
TEST(WindowsHidIo, WriteThatIsNeverTakenTimesOutAndKeepsTheReadPending)
{
    PipeDevice pipe;
    ASSERT_NE(pipe.dev, nullptr);
    uint8_t buffer[16];
    ASSERT_EQ(plat_hid_read(pipe.dev, buffer, sizeof(buffer)), 0);

    std::vector<uint8_t> report(65536, 0x5A);  // more than any pipe buffer holds
    report[0] = 0;
    unsigned long long start = GetTickCount64();
    int result = plat_hid_write(pipe.dev, report.data(), report.size(), 100);
    if (result == (int)report.size()) GTEST_SKIP() << "this system's pipe took the whole report without a reader";
    EXPECT_EQ(result, PLAT_TIMEOUT);
    EXPECT_GE(GetTickCount64() - start, 90u);

    ASSERT_TRUE(pipe.send({0, 'o', 'k'}));
    ASSERT_EQ(WaitForSingleObject((HANDLE)plat_hid_wait_handle(pipe.dev), 5000), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(plat_hid_read(pipe.dev, buffer, sizeof(buffer)), 3);
    EXPECT_EQ(buffer[1], 'o');
}

// The other side going away is a device that vanished: the pending read
// ends, wakes the waiter and says so, and keeps saying so.
TEST(WindowsHidIo, PeerGoingAwayEndsThePendingReadAsGone)
{
    PipeDevice pipe;
    ASSERT_NE(pipe.dev, nullptr);
    uint8_t buffer[16];
    ASSERT_EQ(plat_hid_read(pipe.dev, buffer, sizeof(buffer)), 0);
    HANDLE event = (HANDLE)plat_hid_wait_handle(pipe.dev);
    CloseHandle(pipe.server);
    pipe.server = INVALID_HANDLE_VALUE;
    ASSERT_EQ(WaitForSingleObject(event, 5000), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(plat_hid_read(pipe.dev, buffer, sizeof(buffer)), PLAT_GONE);
    EXPECT_EQ(plat_hid_read(pipe.dev, buffer, sizeof(buffer)), PLAT_GONE);
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_OBJECT_0);  // a waiter is not left asleep
    const uint8_t report[3] = {0, 1, 2};
    EXPECT_LT(plat_hid_write(pipe.dev, report, sizeof(report), 100), 0);
}

// Reports started without waiting: the result waits for the board, equal
// reports are each written, and one that plat_hid_write left pending keeps
// a start busy instead of being taken for it.
TEST(WindowsHidIo, StartedReportsAreEachWrittenAndNeverMerged)
{
    PipeDevice pipe;
    ASSERT_NE(pipe.dev, nullptr);
    std::vector<uint8_t> report(65536, 'a');  // more than any pipe buffer holds
    report[0] = 0;
    HANDLE done = (HANDLE)plat_hid_write_wait_handle(pipe.dev);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(WaitForSingleObject(done, 0), (DWORD)WAIT_OBJECT_0) << "ready before the first start";
    EXPECT_EQ(plat_hid_write_result(pipe.dev), PLAT_ERROR) << "none started";

    int result = plat_hid_write(pipe.dev, report.data(), report.size(), 100);
    if (result == (int)report.size()) GTEST_SKIP() << "this system's pipe took the whole report without a reader";
    ASSERT_EQ(result, PLAT_TIMEOUT);
    EXPECT_EQ(plat_hid_write_start(pipe.dev, report.data(), report.size()), PLAT_BUSY);
    EXPECT_EQ(WaitForSingleObject(done, 50), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(pipe.receive(report.size()), report);  // the board takes the pending one
    ASSERT_EQ(WaitForSingleObject(done, 5000), (DWORD)WAIT_OBJECT_0);

    // The same bytes again are written again.
    ASSERT_EQ(plat_hid_write_start(pipe.dev, report.data(), report.size()), PLAT_OK);
    EXPECT_EQ(WaitForSingleObject(done, 50), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(plat_hid_write_result(pipe.dev), 0);
    EXPECT_EQ(pipe.receive(report.size()), report);
    ASSERT_EQ(WaitForSingleObject(done, 5000), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(plat_hid_write_result(pipe.dev), (int)report.size());
}
