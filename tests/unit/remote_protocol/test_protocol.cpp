/*
 * Drives the remote protocol's line parser and commands without a socket: bytes are copied into
 * the connection's buffer, and replies, log lines, settings and loader calls are checked
 * afterwards. A TestConnection plays the socket's part, and its send callback collects the
 * replies. The loader, the log lines and the settings store are shared by the connections of a
 * test, while buffered input, a pending dir: and the log budget belong to one connection. The
 * fixture resets the shared state before each test, so a test sets up its loader first and feeds
 * lines after.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "loader_stand_ins.h"
#include "platform/settings_store.h"
#include "platform/verbose_log.h"
#include "loader/remote_protocol.h"

namespace {

// Global because the log sink is a plain function and has no object to write to.
std::vector<std::string> log_lines;
void capture_log(const char* line)
{
    log_lines.push_back(line);
}

// A connection whose replies collect in `sent`, one entry per send.
struct TestConnection {
    RemoteConnection record;
    std::vector<std::string> sent;

    TestConnection()
    {
        // The callback finds its way back through this pointer, so a TestConnection has to stay
        // where it was built: a copy would deliver its replies to the original.
        record.socket = this;
        record.loader = &stand_ins;
        record.send = [](RemoteConnection* c, const char* bytes, size_t length) {
            static_cast<TestConnection*>(c->socket)->sent.emplace_back(bytes, length);
        };
    }

    // Delivers the bytes as the socket would: in reads of at most the room
    // left and at most `chunk` bytes.
    void feed(const std::string& bytes, size_t chunk = 1u << 20)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            // Asked anew on each pass, because taking input can run complete lines and so change
            // the room left.
            size_t room = remote_read_room(&record);
            // Without this stop a full buffer would give n = 0 and the loop would never end. It
            // leaves feed only, not the calling test.
            ASSERT_GT(room, 0u) << "the buffer left no room to read: the connection would stall";
            // With chunk 1 the bytes arrive one at a time; by default the buffer's room is the
            // limit that matters.
            size_t n = std::min({room, chunk, bytes.size() - done});
            std::memcpy(remote_read_position(&record), bytes.data() + done, n);
            remote_take_input(&record, n);
            done += n;
        }
    }

    // Joins the replies for tests that care about the bytes and not about how many sends carried
    // them.
    std::string all() const
    {
        std::string out;
        for (const std::string& s : sent) out += s;
        return out;
    }
};

class RemoteProtocol : public ::testing::Test {
protected:
    // Clears the loader and the log before the sink and the store are put in place, so nothing
    // from an earlier test shows up in this one.
    void SetUp() override
    {
        reset_stand_ins();
        log_lines.clear();
        previous_sink = verbose_log_set_sink(capture_log);
        settings_store = &store;
    }
    // The store is a member of the fixture and dies with it, so the global pointer must not
    // outlive the test.
    void TearDown() override
    {
        verbose_log_set_sink(previous_sink);
        settings_store = nullptr;
    }
    MemorySettingsStore store;
    verbose_log_sink previous_sink = nullptr;
};

const char* const unknown = "Err, unknown command\r\n";

// Builds the expected reply to status by hand, field by field, so a changed name, order or line
// end in the protocol shows up as a difference. The two counts are unsigned, the state and the
// code size signed.
std::string status_block(const std::string& dir, const std::string& file, int readable, int autom, int online,
                         unsigned on_count, unsigned off_count, int state, int code_size)
{
    return "dir:" + dir + "\nfile:" + file + "\nreadable:" + std::to_string(readable) +
           "\nauto:" + std::to_string(autom) + "\nonline:" + std::to_string(online) +
           "\nonline_count:" + std::to_string(on_count) + "\noffline_count:" + std::to_string(off_count) +
           "\nstate:" + std::to_string(state) + "\ncode_size:" + std::to_string(code_size) + "\nEOT\n";
}

TEST_F(RemoteProtocol, PrefixesAreMatchedCaseSensitivelyInOrder)
{
    struct Case {
        const char* line;
        const char* reply;  // nullptr: the status block
    };
    // The rows come in near misses: wrong case, a leading space, a missing letter or colon. A
    // command matches by its beginning, so "statusXYZ" still gets the block and "auto:offline"
    // acts as auto:off, while "auto:o" is too short for either.
    const Case cases[] = {
        {"comment: Velquin 1.22 - WINDOWS", "Ok\r\n"},
        {"comment:", "Ok\r\n"},
        {"COMMENT:x", unknown},
        {"comment", unknown},
        {"", unknown},
        {"\r", unknown},
        {" status", unknown},
        {"STATUS", unknown},
        {"Status", unknown},
        {"statu", unknown},
        {"status", nullptr},
        {"status\r", nullptr},
        {"statusXYZ", nullptr},
        {"dir", unknown},
        {"Dir:/x", unknown},
        {"files:x", unknown},
        {"auto:o", unknown},
        {"auto:", unknown},
        {"auto:offline", "Ok\r\n"},  // prefix alone decides
        {"auto:off\r", "Ok\r\n"},
        {"auto:ON", unknown},
    };
    for (const Case& c : cases) {
        // A new connection per row keeps one line's leftovers out of the next. The loader is
        // shared, but no row changes what the block reports, so the defaults hold throughout.
        TestConnection conn;
        conn.feed(std::string(c.line) + "\n");
        std::string expected = c.reply ? c.reply : status_block("", "", 0, 0, 0, 0, 0, 0, 32256);
        EXPECT_EQ(conn.all(), expected) << "line \"" << c.line << "\"";
    }
}

TEST_F(RemoteProtocol, StatusBlockReportsLoaderStateInOnePiece)
{
    stand_ins.directory = "/home/u/build/";
    stand_ins.name = "blink.hex";
    stand_ins.readable = true;
    stand_ins.automatic = true;
    stand_ins.online = true;
    // Above the largest signed 32-bit value; printed as signed it would read -294967296.
    stand_ins.arrived = 4000000000u;  // unsigned on the wire
    stand_ins.left = 7;
    stand_ins.state = 5;
    stand_ins.size = 131072;

    TestConnection conn;
    conn.feed("status\n");
    ASSERT_EQ(conn.sent.size(), 1u) << "the block goes out in one write";
    EXPECT_EQ(conn.all(), status_block("/home/u/build/", "blink.hex", 1, 1, 1, 4000000000u, 7, 5, 131072));
    // The log quotes the line without its line feed.
    EXPECT_EQ(log_lines.front(), "remote cmd: \"status\"");
    EXPECT_EQ(log_lines.back(), "status data sent");
}

TEST_F(RemoteProtocol, LongStatusLinesAreSentWholeWithTheirLineFeeds)
{
    stand_ins.directory = "/" + std::string(3000, 'd') + "/";
    // The name alone is longer than the line buffer, so a reply put together in a buffer of that
    // size would be cut short.
    stand_ins.name = std::string(REMOTE_LINE_BUFFER_SIZE, 'f') + ".hex";
    TestConnection conn;
    conn.feed("status\n");
    ASSERT_EQ(conn.sent.size(), 1u);
    EXPECT_EQ(conn.sent[0],
              status_block(stand_ins.directory, stand_ins.name, stand_ins.readable, 0, 0, 0, 0, 0, stand_ins.size));
}

TEST_F(RemoteProtocol, CarriageReturnStaysPartOfDirAndFileValues)
{
    TestConnection conn;
    // Only the line feed ends a line. The carriage return goes into the value, and the loaded path
    // has one in the middle and one at the end.
    conn.feed("dir:/tmp/a/\r\nfile:x.hex\r\n");
    EXPECT_EQ(stand_ins.directory, "/tmp/a/\r");
    EXPECT_EQ(stand_ins.name, "x.hex\r");
    ASSERT_EQ(stand_ins.loaded_paths.size(), 1u);
    EXPECT_EQ(stand_ins.loaded_paths[0], "/tmp/a/\rx.hex\r");
}

TEST_F(RemoteProtocol, TwoLinesInOneChunkGetTwoRepliesInOrder)
{
    TestConnection conn;
    conn.feed("comment:a\nauto:off\nbogus\n");
    EXPECT_EQ(conn.sent, (std::vector<std::string>{"Ok\r\n", "Ok\r\n", unknown}));
    EXPECT_EQ(conn.record.fill_count, 0u);
}

// A turn carries out a bounded number of the lines it holds; the rest, a
// partial line included, waits in order for the next turns.
TEST_F(RemoteProtocol, BoundedRunsLeaveTheRestInOrder)
{
    TestConnection conn;
    const std::string input = "comment:1\nbogus\nauto:off\ncomment:4\nsta";
    // Goes around feed, whose remote_take_input would run the lines at once. remote_add_input only
    // marks the bytes as received, which leaves the running to the steps below.
    std::memcpy(remote_read_position(&conn.record), input.data(), input.size());
    remote_add_input(&conn.record, input.size());
    struct Step {
        size_t max;
        bool more;
        std::vector<std::string> sent;
    };
    // The replies are cumulative over the steps. The result says whether a complete line is still
    // waiting: after 0 + 2 + 1 + 1 lines all four have run, and the partial "sta" does not count,
    // so the answer turns false.
    const Step steps[] = {
        {0, true, {}},
        {2, true, {"Ok\r\n", unknown}},
        {1, true, {"Ok\r\n", unknown, "Ok\r\n"}},
        {1, false, {"Ok\r\n", unknown, "Ok\r\n", "Ok\r\n"}},  // exactly the last complete line
        {5, false, {"Ok\r\n", unknown, "Ok\r\n", "Ok\r\n"}},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(remote_run_commands(&conn.record, step.max), step.more) << step.max;
        EXPECT_EQ(conn.sent, step.sent) << step.max;
    }
    // The partial line has moved to the start of the buffer and is zero-terminated there.
    EXPECT_STREQ(conn.record.line_buffer, "sta");
    // Completes "status", which shows that the leftover bytes were kept and not run early.
    conn.feed("tus\n");
    ASSERT_EQ(conn.sent.size(), 5u);
    EXPECT_EQ(conn.sent[4].compare(0, 4, "dir:"), 0);
}

// A client that sends hundreds of commands a second gets every reply, but
// its log lines stop at the budget until the next second, which begins by
// saying how many were left out.
TEST_F(RemoteProtocol, LogLinesOfAFloodStopAtTheBudgetAndAreCounted)
{
    TestConnection conn;
    std::string many;
    // A comment: line logs just its command, so 300 lines ask for 300 log entries, and the budget
    // has to be below that for this test to mean anything.
    for (int i = 0; i < 300; i++) many += "comment:" + std::to_string(i) + "\n";
    conn.feed(many);
    EXPECT_EQ(conn.sent.size(), 300u) << "every command is still answered";
    ASSERT_EQ(log_lines.size(), REMOTE_LOG_LINES_PER_SECOND);
    EXPECT_EQ(log_lines.front(), "remote cmd: \"comment:0\"");
    EXPECT_EQ(log_lines.back(), "remote cmd: \"comment:" + std::to_string(REMOTE_LOG_LINES_PER_SECOND - 1) + "\"");
    TestConnection other;
    other.feed("comment:other\n");
    EXPECT_EQ(log_lines.back(), "remote cmd: \"comment:other\"") << "each connection has a budget of its own";
    log_lines.clear();
    // Real time, a little over a second, so that the connection's next budget period has begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    conn.feed("comment:later\n");
    // The count comes first, before the line that opened the new period: 300 minus the budget were
    // left out.
    EXPECT_EQ(log_lines, (std::vector<std::string>{
                             "remote: " + std::to_string(300 - REMOTE_LOG_LINES_PER_SECOND) + " log lines left out",
                             "remote cmd: \"comment:later\""}));
}

TEST_F(RemoteProtocol, LineSplitOverChunksRunsOnceWhenItsLineFeedArrives)
{
    TestConnection conn;
    conn.feed("sta");
    conn.feed("tu");
    EXPECT_TRUE(conn.sent.empty());
    // One read that ends a line and starts another: "status" runs, and the four bytes of "comm"
    // remain.
    conn.feed("s\ncomm");
    EXPECT_EQ(conn.sent.size(), 1u);
    EXPECT_EQ(conn.record.fill_count, 4u) << "the bytes after the last line feed stay buffered";
    EXPECT_STREQ(conn.record.line_buffer, "comm");
    conn.feed("ent:x\n");
    EXPECT_EQ(conn.sent.back(), "Ok\r\n");
    EXPECT_EQ(conn.sent.size(), 2u);
}

TEST_F(RemoteProtocol, ByteByByteDeliveryMatchesOneChunk)
{
    TestConnection whole, bytes;
    // Both connections work on the same loader. The file is not readable by default, so auto:on is
    // refused and the second run finds the loader as the first did.
    const std::string input = "comment:1\nstatus\nauto:on\n";
    whole.feed(input);
    bytes.feed(input, 1);
    EXPECT_EQ(whole.all(), bytes.all());
}

TEST_F(RemoteProtocol, FileNeedsADirOfTheSameConnection)
{
    // Paths are directory plus name with nothing between, which is why the last entry has no
    // directory.
    stand_ins.readable_paths = {"/p/a.hex", "/q/b.hex", "c.hex"};
    TestConnection first, second;

    // A refused file: must not reach the loader at all, hence the check on the loads.
    first.feed("file:a.hex\n");
    EXPECT_EQ(first.sent.back(), "Err, dir must precede file\r\n");
    EXPECT_TRUE(stand_ins.loaded_paths.empty());

    second.feed("dir:/p/\n");
    first.feed("file:a.hex\n");
    EXPECT_EQ(first.sent.back(), "Err, dir must precede file\r\n") << "a dir of another connection does not count";

    second.feed("file:a.hex\n");
    EXPECT_EQ(second.sent.back(), "Ok\r\n");
    EXPECT_EQ(stand_ins.path(), "/p/a.hex");

    // The successful file: used up the dir:, so the same line fails when repeated.
    second.feed("file:a.hex\n");
    EXPECT_EQ(second.sent.back(), "Err, dir must precede file\r\n") << "each file: needs its own dir:";

    // A later dir: replaces the pending one; "/x/" never shows up among the loads.
    first.feed("dir:/x/\ndir:/q/\nfile:b.hex\n");
    EXPECT_EQ(first.sent.back(), "Ok\r\n");
    EXPECT_EQ(stand_ins.path(), "/q/b.hex") << "the second dir: is the one used";

    // Whether a dir: was given is remembered apart from its value, so an empty directory still
    // counts as one.
    first.feed("dir:\nfile:c.hex\n");
    EXPECT_EQ(first.sent.back(), "Ok\r\n") << "an empty dir: satisfies file:";
    EXPECT_EQ(stand_ins.directory, "");
    EXPECT_EQ(stand_ins.loaded_paths, (std::vector<std::string>{"/p/a.hex", "/q/b.hex", "c.hex"}));
}

TEST_F(RemoteProtocol, ReadableFileIsStoredInSettingsAndFlushed)
{
    stand_ins.readable_paths = {"/w/s.hex"};
    TestConnection conn;
    conn.feed("dir:/w/\nfile:s.hex\n");
    EXPECT_EQ(conn.sent.back(), "Ok\r\n");
    // The fallback "-" would show if the key had not been written.
    EXPECT_EQ(store.read_string("dir", "-"), "/w/");
    EXPECT_EQ(store.read_string("file", "-"), "s.hex");
    // A write that waits for a later flush would be lost if the program ended first.
    EXPECT_EQ(store.writes_unflushed, 0);
    EXPECT_TRUE(stand_ins.readable);
}

TEST_F(RemoteProtocol, UnreadableFileKeepsSettingsButBecomesCurrent)
{
    store.write_string("dir", "/old/");
    store.write_string("file", "old.hex");
    int writes_before = store.writes;
    // Starts as true so that the readable:0 in the block below proves the failed load cleared it.
    stand_ins.readable = true;
    TestConnection conn;
    // The file becomes the current one although it can't be read; only the stored settings keep
    // the last good choice.
    conn.feed("dir:/new/\nfile:missing.hex\nstatus\n");
    EXPECT_EQ(conn.sent[1], "Ok, file unreadable\r\n");
    EXPECT_EQ(store.writes, writes_before);
    EXPECT_EQ(store.read_string("dir", ""), "/old/");
    EXPECT_EQ(store.read_string("file", ""), "old.hex");
    std::string status;
    // Entries 0 and 1 answer dir: and file:, so whatever follows belongs to the status reply.
    for (size_t i = 2; i < conn.sent.size(); i++) status += conn.sent[i];
    EXPECT_EQ(status, status_block("/new/", "missing.hex", 0, 0, 0, 0, 0, 0, 32256));
}

TEST_F(RemoteProtocol, FileDuringAnOperationIsStillCarriedOut)
{
    stand_ins.readable_paths = {"/d/f.hex"};
    // A state other than 0 makes the auto: commands answer "not idle", but it does not hold up
    // file:.
    stand_ins.state = 1;
    TestConnection conn;
    conn.feed("dir:/d/\nfile:f.hex\n");
    EXPECT_EQ(conn.sent.back(), "Ok\r\n");
    EXPECT_EQ(stand_ins.loaded_paths.size(), 1u);
    EXPECT_EQ(store.read_string("file", ""), "f.hex");
}

TEST_F(RemoteProtocol, AutoCommandsFollowModeStateFileAndBoard)
{
    // One row gives the line, the loader's condition before it, and the reply and effects after
    // it. The rows show the order of the checks: auto:on first accepts a mode already on, then
    // asks for idle, then for a readable file; auto:off asks only for idle. An accepted change
    // either starts programming, if turned on with a board connected, or refreshes the commands,
    // but not both.
    struct Case {
        const char* line;
        bool auto_before;
        int state;
        int readable;
        bool online;
        const char* reply;
        bool auto_after;
        bool starts;
        int refreshes;
    };
    std::vector<Case> cases = {
        // auto:on: already on wins over everything else
        {"auto:on", true, 3, 0, true, "Ok\r\n", true, false, 0},
        {"auto:on", false, 2, 1, true, "Err, not idle\r\n", false, false, 0},
        {"auto:on", false, 0, 0, true, "Err, file not readable\r\n", false, false, 0},
        {"auto:on", false, 0, 1, false, "Ok\r\n", true, false, 1},
        {"auto:on", false, 0, 1, true, "Ok\r\n", true, true, 0},
        // auto:off: not idle wins even when already off
        {"auto:off", false, 1, 1, true, "Err, not idle\r\n", false, false, 0},
        {"auto:off", true, 7, 1, true, "Err, not idle\r\n", true, false, 0},
        {"auto:off", true, 0, 0, false, "Ok\r\n", false, false, 1},
        {"auto:off", false, 0, 1, true, "Ok\r\n", false, false, 1},
    };
    // Every state of an operation, with everything else in favour of the change.
    for (int state = 1; state <= 7; state++) {
        // Four rows for each of seven states, 28 on top of the nine above. The two refused auto:on
        // and auto:off changes would succeed at state 0, so the state alone is what stops them.
        cases.push_back({"auto:on", false, state, 1, true, "Err, not idle\r\n", false, false, 0});
        cases.push_back({"auto:on", true, state, 1, true, "Ok\r\n", true, false, 0});
        cases.push_back({"auto:off", true, state, 1, true, "Err, not idle\r\n", true, false, 0});
        cases.push_back({"auto:off", false, state, 0, false, "Err, not idle\r\n", false, false, 0});
    }
    for (const Case& c : cases) {
        // Also drops the previous row's on_start, whose captures refer to variables that no longer
        // exist.
        reset_stand_ins();
        stand_ins.automatic = c.auto_before;
        stand_ins.state = c.state;
        stand_ins.readable = c.readable != 0;
        stand_ins.online = c.online;
        TestConnection conn;
        size_t sent_when_started = 0;
        // Notes how many reply bytes were out when the start came. "Ok\r\n" is 4 bytes; 0 would
        // mean that the client had to wait for its answer until programming began.
        stand_ins.on_start = [&] { sent_when_started = conn.all().size(); };
        conn.feed(std::string(c.line) + "\n");
        SCOPED_TRACE(std::string(c.line) + " auto=" + std::to_string(c.auto_before) +
                     " state=" + std::to_string(c.state) + " readable=" + std::to_string(c.readable) +
                     " online=" + std::to_string(c.online));
        EXPECT_EQ(conn.all(), c.reply);
        EXPECT_EQ(stand_ins.automatic, c.auto_after);
        EXPECT_EQ(stand_ins.programs_started, c.starts ? 1 : 0);
        EXPECT_EQ(stand_ins.refreshes, c.refreshes);
        if (c.starts) {
            EXPECT_EQ(sent_when_started, 4u) << "programming starts after the Ok line went out";
        }
    }
}

TEST_F(RemoteProtocol, OverLongLineIsDroppedAndTheConnectionGoesOn)
{
    TestConnection conn;
    // One byte more than the buffer holds, without a line feed, then more of
    // the same line: none of it may become a command.
    conn.feed(std::string(REMOTE_LINE_BUFFER_SIZE - 1, 'a'), 4096);
    EXPECT_TRUE(conn.sent.empty());
    EXPECT_GT(remote_read_room(&conn.record), 0u);
    // The discarded part must leave a mark on the connection. Without it this chunk would look
    // like a new line, and since commands match by prefix it would be answered as status.
    conn.feed("status" + std::string(20000, 'b'));
    EXPECT_TRUE(conn.sent.empty()) << "the tail of the long line is not a command";
    // The first line feed ends the long line and brings its one error reply; the second ends a
    // normal command.
    conn.feed("\nstatus\n");
    ASSERT_EQ(conn.sent.size(), 2u);
    EXPECT_EQ(conn.sent[0], unknown) << "the dropped line is answered once";
    EXPECT_EQ(conn.sent[1].substr(conn.sent[1].size() - 4), "EOT\n");
    EXPECT_EQ(log_lines.front(), "remote line longer than 16383 bytes discarded");
}

TEST_F(RemoteProtocol, LongestLineThatFitsIsStillACommand)
{
    TestConnection conn;
    // The 8 is the length of "comment:". With its line feed the line comes to one byte less than
    // the buffer, which is the longest that still runs.
    std::string line = "comment:" + std::string(REMOTE_LINE_BUFFER_SIZE - 2 - 8, 'c');
    ASSERT_EQ(line.size() + 1, REMOTE_LINE_BUFFER_SIZE - 1);
    conn.feed(line + "\n", 1000);
    EXPECT_EQ(conn.all(), "Ok\r\n");
    EXPECT_EQ(conn.record.fill_count, 0u);
}

TEST_F(RemoteProtocol, ZeroByteMakesItsLineUnknownAndLaterLinesRun)
{
    struct Case {
        std::string input;
        std::vector<std::string> replies;
    };
    // The lengths are given because a string built from the literal alone would stop at the first
    // zero byte. The first row is 8 bytes up to its line feed plus 9 for "auto:off\n", 17 in all;
    // a literal that changes needs its number changed too.
    const Case cases[] = {
        {std::string("stat\0us\nauto:off\n", 17), {unknown, "Ok\r\n"}},
        {std::string("comment:\0\n", 10), {unknown}},
        {std::string("\0\0\0\ncomment:\n", 13), {unknown, "Ok\r\n"}},
        {std::string("dir:/a\0b/\nfile:x\n", 17), {unknown, "Err, dir must precede file\r\n"}},
    };
    for (const Case& c : cases) {
        TestConnection conn;
        conn.feed(c.input);
        EXPECT_EQ(conn.sent, c.replies);
        EXPECT_EQ(conn.record.fill_count, 0u);
    }
    // In the last row the dir: line with the zero was rejected as a whole, so it did not satisfy
    // the file: after it.
    EXPECT_TRUE(stand_ins.loaded_paths.empty());
}

TEST_F(RemoteProtocol, ZeroByteInABufferedPartialLineWaitsForItsLineFeed)
{
    TestConnection conn;
    conn.feed(std::string("comm\0", 5));
    EXPECT_TRUE(conn.sent.empty());
    // Skipping the zero would turn the two chunks into "comment:" and answer Ok, and cutting the
    // line there would leave "comm". Both chunks must count as one line with a zero in it.
    conn.feed(std::string("ent:\n", 5));
    EXPECT_EQ(conn.all(), unknown);
    conn.feed("comment:\n");
    EXPECT_EQ(conn.sent.back(), "Ok\r\n");
}

TEST_F(RemoteProtocol, EveryCommandIsLoggedWhole)
{
    TestConnection conn;
    conn.feed("dir:/a b/\r\n");
    // Stops the test before the index below reaches into an empty list.
    ASSERT_FALSE(log_lines.empty());
    // The carriage return is logged inside the quotes, as the command received it.
    EXPECT_EQ(log_lines[0], "remote cmd: \"dir:/a b/\r\"");
}

}  // namespace
