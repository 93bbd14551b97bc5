/*
 * Runs xmodem_receive in a second thread on the slave end of a pseudo terminal while the test
 * plays the sender on the master end. A test reads the receiver's "C", sends blocks and checks the
 * answer to each, then collects the result and compares it with the log and the written data.
 * ReceiveRun holds that setup; tests that must queue input, hang up or choose another output
 * before the receiver starts build it by hand.
 */
#include "harness/line.h"
#include "xmodem.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace mf {
namespace {

using namespace mf::testing;
using Clock = std::chrono::steady_clock;

// Each block has its own seed, so a block that is lost, doubled or out of order changes the
// expected file. The sizes are the two that XMODEM frames carry: 128 bytes after SOH, 1024 after
// STX.
const std::string A = pattern(128, 1), B = pattern(1024, 2), C128 = pattern(128, 3), D = pattern(1024, 4);

// Index counts from the start of the frame: 0 is the header, 1 the number, 2 its complement, and
// the data starts at 3. In a 128-byte frame the data ends at 130, so 131 and 132 are the CRC. The
// argument is a copy, so the intact frame can still be sent afterwards.
std::string with_byte_flipped(std::string bytes, std::size_t index)
{
    bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
    return bytes;
}

// The failures the receiver ends with.
XmodemResult ended(XmodemReason reason)
{
    return {.reason = reason};
}
// Both numbers are as sent on the line, in one byte.
XmodemResult skipped(int expected, int received)
{
    return {.reason = XmodemReason::sender_skipped_data, .expected = expected, .received = received};
}
XmodemResult ended_without(int expected)
{
    return {.reason = XmodemReason::sender_ended_early, .expected = expected};
}
XmodemResult gave_up(int failures)
{
    return {.reason = XmodemReason::too_many_failures, .failures = failures};
}

// Runs xmodem_receive on the device side of a pty while the test plays the sender.
struct ReceiveRun {
    explicit ReceiveRun(const XmodemOptions &options)
    {
        // The thread starts in the constructor's body, when the members it uses exist. It keeps
        // its own copy of the options, since the caller's may be a temporary that is gone before
        // the receive ends.
        result = std::async(std::launch::async, [this, options = log.watching(options)] {
            return xmodem_receive(pty.slave.get(), file.get(), options);
        });
    }
    // The running thread holds this object's address, so the object must stay where it is.
    // Deleting the copy operations also keeps the compiler from adding moves.
    ReceiveRun(const ReceiveRun &) = delete;
    ReceiveRun &operator=(const ReceiveRun &) = delete;
    // A test that stopped early hangs up, so that the receiver ends too.
    ~ReceiveRun()
    {
        // The future is no longer valid once finish() has run, so a test that got that far leaves
        // nothing to do here.
        if (result.valid()) {
            // Must come before finish(), which blocks until the receiver returns; with the line
            // still open it would wait out the receiver's own time limits.
            pty.master.reset();
            finish();
        }
    }

    // The receiver's result and the text of what it reported, as a program prints it. The
    // failure it reported is the one it returned.
    std::pair<XmodemResult, std::string> finish()
    {
        // Waits for the thread to end, so the log is read only after its last entry. This also
        // uses up the future: finish() may be called once per run.
        const XmodemResult ended = result.get();
        EXPECT_EQ(log.failure(), ended);
        return {ended, log.text()};
    }

    PtyPair pty = PtyPair::open();
    Line peer{pty.master.get()};
    Fd file = memory_file();
    XmodemLog log;
    // Declared last and so destroyed first: a future from std::async waits for its thread on
    // destruction, while the line, file and log are still there.
    std::future<XmodemResult> result;
};

// Times are in milliseconds. The read timeout of 1000 has to stay well above the 200 ms pause
// between two CAN bytes in one case, and well below the 3000 ms a test waits for the NAK that
// follows a timeout. Cases that give up count on the limit of three failures.
XmodemOptions receiver_options()
{
    XmodemOptions options;
    options.request_interval = 2000;
    options.read_timeout = 1000;
    options.max_failures = 3;
    return options;
}

TEST(Receiver, AnswersEachBlockAndWritesAcceptedData)
{
    const std::string ack(1, ACK), nak(1, NAK), eot(1, EOT), can(1, CAN), cancel(5, CAN);
    const std::string a1 = frame(SOH, 1, A), b2 = frame(STX, 2, B);
    const std::string cancelled = "XModem sender cancelled the transmission\n";
    const XmodemResult ok, sender_cancelled = ended(XmodemReason::sender_cancelled);
    // One exchange: what the sender writes and the exact bytes it must get back. An empty answer
    // is not waited for, so the next step follows at once; that is how a pair of CAN bytes is
    // split over two steps.
    struct Step {
        std::string send;
        std::string answer; // "" when the receiver gives up instead of answering
        int pause_ms = 0;   // before `send`
    };
    // The file column shows what was accepted, also when the receive fails: blocks stored before
    // the failure stay. A short block sends 50 of 133 bytes, so its NAK comes only after the read
    // timeout. In the last case four blocks fail, more than the limit of three, but the
    // acknowledged block after the first two starts the count again.
    const struct {
        const char *name;
        std::vector<Step> steps;
        XmodemResult result;
        std::string file;
        std::string output;
    } cases[] = {
        {"EOT first", {{eot, ack}}, ok, "", ""},
        {"128 and 1024 blocks in any order",
         {{frame(STX, 1, B), ack},
          {frame(SOH, 2, A), ack},
          {frame(SOH, 3, C128), ack},
          {frame(STX, 4, D), ack},
          {eot, ack}},
         ok,
         B + A + C128 + D,
         ""},
        {"bad complement", {{with_byte_flipped(a1, 2), nak}, {a1, ack}, {eot, ack}}, ok, A, ""},
        {"bad checksum", {{with_byte_flipped(a1, 132), nak}, {a1, ack}, {eot, ack}}, ok, A, ""},
        {"bad data", {{with_byte_flipped(b2, 500), nak}, {frame(STX, 1, B), ack}, {eot, ack}}, ok, B, ""},
        {"short block", {{a1.substr(0, 50), nak}, {a1, ack}, {eot, ack}}, ok, A, ""},
        {"cancel byte, rest of input discarded",
         {{std::string(1, CAN) + "junk\x01\x02", nak}, {a1, ack}, {eot, ack}},
         ok,
         A,
         "Unexpected message type: 0x18\n"},
        // A block past the expected one: the sender has skipped data; the receiver cancels.
        {"wrong number",
         {{frame(SOH, 2, A), cancel}},
         skipped(1, 2),
         "",
         "XModem sender skipped data: expected packet 1, got 2\n"},
        {"number before the first block",
         {{frame(SOH, 0, A), nak}, {a1, ack}, {eot, ack}},
         ok,
         A,
         "Expected packet 1, got 0\n"},
        {"repeated block acknowledged, written once",
         {{a1, ack}, {a1, ack}, {b2, ack}, {b2, ack}, {eot, ack}},
         ok,
         A + B,
         ""},
        {"skipped block",
         {{a1, ack}, {frame(SOH, 3, A), cancel}},
         skipped(2, 3),
         A,
         "XModem sender skipped data: expected packet 2, got 3\n"},
        {"block number far ahead",
         {{a1, ack}, {b2, ack}, {frame(SOH, 200, A), cancel}},
         skipped(3, 200),
         A + B,
         "XModem sender skipped data: expected packet 3, got 200\n"},
        // EOT while the block last answered with NAK was never sent again: data is missing.
        {"EOT after a refused block",
         {{a1, ack}, {with_byte_flipped(b2, 500), nak}, {eot, cancel}},
         ended_without(2),
         A,
         "XModem sender ended the transmission without packet 2\n"},
        {"EOT after a block cut short",
         {{a1, ack}, {b2.substr(0, 300), nak}, {eot, cancel}},
         ended_without(2),
         A,
         "XModem sender ended the transmission without packet 2\n"},
        {"EOT after a damaged repeat that came again",
         {{a1, ack}, {with_byte_flipped(a1, 40), nak}, {a1, ack}, {eot, ack}},
         ok,
         A,
         ""},
        {"EOT after line noise",
         {{a1, ack}, {"\x55", nak}, {eot, ack}},
         ok,
         A,
         "Unexpected message type: 0x55\n"},
        {"bad blocks in a row",
         {{with_byte_flipped(a1, 2), nak}, {with_byte_flipped(a1, 5), nak}, {with_byte_flipped(a1, 40), ""}},
         gave_up(3),
         "",
         "XModem receiver gave up after 3 failed blocks in a row\n"},
        // Two CAN bytes in a row where a header belongs: the sender has given up. The receiver
        // ends at once and answers nothing (the final drain finds no NAK).
        {"two CAN bytes after a block", {{a1, ack}, {can + can, ""}}, sender_cancelled, A, cancelled},
        {"cancel before the first block, with backspaces after it",
         {{std::string(10, CAN) + std::string(10, '\b'), ""}},
         sender_cancelled,
         "",
         cancelled},
        {"second CAN 200 ms after the first",
         {{a1, ack}, {can, ""}, {can, "", 200}},
         sender_cancelled,
         A,
         cancelled},
        {"lone CAN, then silence",
         {{can, nak}, {a1, ack}, {eot, ack}},
         ok,
         A,
         "Unexpected message type: 0x18\n"},
        {"CAN, another byte, CAN",
         {{a1, ack}, {can + "x" + can, nak}, {eot, ack}},
         ok,
         A,
         "Unexpected message type: 0x18\n"},
        {"only failures in a row count",
         {{with_byte_flipped(a1, 2), nak},
          {with_byte_flipped(a1, 2), nak},
          {a1, ack},
          {with_byte_flipped(b2, 2), nak},
          {with_byte_flipped(b2, 2), nak},
          {a1, ack},
          {b2, ack},
          {eot, ack}},
         ok,
         A + B,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveRun run(receiver_options());
        // The request has to be taken off the line first, or it would be read as the answer to the
        // first step.
        ASSERT_EQ(run.peer.read(1), "C");
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.steps[i].pause_ms));
            run.peer.write(c.steps[i].send);
            if (!c.steps[i].answer.empty()) {
                EXPECT_EQ(run.peer.read(c.steps[i].answer.size(), 3000), c.steps[i].answer)
                    << "step " << i + 1;
            }
        }
        const auto [result, output] = run.finish();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(file_content(run.file.get()), c.file);
        // Catches answers beyond the expected ones, such as a NAK after the sender has cancelled.
        EXPECT_EQ(run.peer.drain(100), "");
    }
}

// The block number is one byte, so block 256 goes out as 0 and block 257 as 1. The run goes one
// past the wrap to show that counting carries on. A 0 is refused before the first block but is the
// right number after 255.
TEST(Receiver, AcceptsBlock256NumberedZero)
{
    ReceiveRun run(receiver_options());
    ASSERT_EQ(run.peer.read(1), "C");
    std::string expected;
    for (unsigned block = 1; block <= 257; ++block) {
        const std::string data = pattern(128, block);
        run.peer.write(frame(SOH, static_cast<std::uint8_t>(block), data));
        ASSERT_EQ(run.peer.read(1, 3000), std::string(1, ACK)) << "block " << block;
        expected += data;
    }
    run.peer.write(std::string(1, EOT));
    EXPECT_EQ(run.peer.read(1), std::string(1, ACK));
    const auto [result, output] = run.finish();
    EXPECT_EQ(result, XmodemResult{});
    // The result and file alone would not show a complaint about the wrapped number; the empty
    // event list does.
    EXPECT_EQ(run.log.events(), std::vector<XmodemEvent>{});
    EXPECT_EQ(file_content(run.file.get()), expected);
}

// With a timeout of 100 ms the receiver fails three times in about 300 ms after the block. The
// first two failures are answered with NAK; the third ends the receive without an answer, which
// the drain confirms.
TEST(Receiver, GivesUpOnSilentSender)
{
    XmodemOptions options = receiver_options();
    options.read_timeout = 100;
    ReceiveRun run(options);
    ASSERT_EQ(run.peer.read(1), "C");
    run.peer.write(frame(SOH, 1, A));
    EXPECT_EQ(run.peer.read(1), std::string(1, ACK));
    // Each silent read_timeout is a failed block, answered with NAK until the third.
    EXPECT_EQ(run.peer.read(2, 3000), std::string(2, NAK));
    const auto [result, output] = run.finish();
    EXPECT_EQ(result, gave_up(3));
    EXPECT_EQ(output, "XModem receiver gave up after 3 failed blocks in a row\n");
    EXPECT_EQ(run.peer.drain(100), "");
    EXPECT_EQ(file_content(run.file.get()), A);
}

TEST(Receiver, EndsPromptlyWhenSenderHangsUp)
{
    // Long time limits: only the hang-up itself may end the receive quickly.
    XmodemOptions options;
    options.request_interval = 10000;
    options.read_timeout = 10000;
    for (const bool after_block : {false, true}) {
        SCOPED_TRACE(after_block ? "after a block" : "before the start");
        PtyPair pty = PtyPair::open();
        Fd file = memory_file();
        if (after_block) {
            Line peer(pty.master.get());
            peer.write(frame(SOH, 1, A));
        } else {
            // The line is already dead when the receiver starts, so the hang-up meets it while it
            // asks for the first block.
            pty.master.reset();
        }
        XmodemLog log;
        auto received = std::async(std::launch::async, [&] {
            return xmodem_receive(pty.slave.get(), file.get(), log.watching(options));
        });
        if (after_block) {
            Line peer(pty.master.get());
            // Both answers must be in before the line closes: the ACK shows the block was stored,
            // and the file check below relies on that.
            EXPECT_EQ(peer.read(2), std::string("C") + ACK);
            pty.master.reset();
        }
        // Five seconds is half of either time limit, so a receiver that only waits one out fails
        // here.
        ASSERT_EQ(received.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(received.get(), ended(XmodemReason::sender_hung_up));
        EXPECT_EQ(log.failure(), ended(XmodemReason::sender_hung_up));
        EXPECT_EQ(log.text(), "XModem sender hung up\n");
        EXPECT_EQ(file_content(file.get()), after_block ? A : "");
    }
}

// A block is stored before it is acknowledged: one the file cannot take is never acknowledged,
// so the sender is not told that a lost block was kept. Blocks stored before it were acknowledged.
TEST(Receiver, BlockThatCannotBeWrittenIsNotAcknowledged)
{
    for (const int stored : {0, 2}) {
        SCOPED_TRACE(::testing::Message() << stored << " blocks fit");
        PtyPair pty = PtyPair::open();
        Line peer(pty.master.get());
        // A pipe that holds exactly `stored` blocks: the next write fails at once.
        int ends[2];
        // Non-blocking, so a write to the full pipe fails with EAGAIN instead of hanging the
        // receiver. The reader stays open though nothing reads from it: without it a write would
        // fail with EPIPE.
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        Fd reader(ends[0]), writer(ends[1]);
        // The kernel may round the size up, so the filling is worked out from the capacity it
        // returns. With 4096 bytes and two blocks to store, 4096 - 2 * 128 = 3840 bytes are filled
        // and 256 stay free.
        const int capacity = ::fcntl(writer.get(), F_SETPIPE_SZ, 4096);
        ASSERT_GE(capacity, 4096);
        ASSERT_EQ(
            ::write(writer.get(), std::string(capacity - stored * 128, 'x').data(), capacity - stored * 128),
            capacity - stored * 128);
        XmodemLog log;
        auto received = std::async(std::launch::async, [&] {
            return xmodem_receive(pty.slave.get(), writer.get(), log.watching(receiver_options()));
        });
        ASSERT_EQ(peer.read(1), "C");
        for (int block = 1; block <= stored; ++block) {
            peer.write(frame(SOH, static_cast<std::uint8_t>(block), A));
            EXPECT_EQ(peer.read(1), std::string(1, ACK));
        }
        // The first block that finds no room. Nothing is read back here; the drain at the end
        // checks that no ACK came.
        peer.write(frame(SOH, static_cast<std::uint8_t>(stored + 1), A));
        ASSERT_EQ(received.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const XmodemResult write_failed{.reason = XmodemReason::file_write_failed, .error = EAGAIN};
        EXPECT_EQ(received.get(), write_failed);
        EXPECT_EQ(log.failure(), write_failed);
        EXPECT_EQ(log.text(), "Cannot write received data. Error: Resource temporarily unavailable\n");
        EXPECT_EQ(peer.drain(100), "") << "the block that was lost must not be acknowledged";
    }
}

// Four requests 100 ms apart, each followed by a full interval of waiting, take at least 400 ms.
// The clock starts before the run because the constructor already starts the receiver. The
// requests stay queued on the line until the drain reads them after the end.
TEST(Receiver, RequestsCrcEveryIntervalUntilLimit)
{
    XmodemOptions options = receiver_options();
    options.request_interval = 100;
    options.request_limit = 4;
    const auto start = Clock::now();
    ReceiveRun run(options);
    const auto [result, output] = run.finish();
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4 * 100));
    EXPECT_EQ(result, ended(XmodemReason::sender_silent));
    EXPECT_EQ(output, "XModem sender did not start transmission\n");
    EXPECT_EQ(run.peer.drain(100), "CCCC");
}

TEST(Receiver, StaleInputEndsStartAfterOneRequest)
{
    PtyPair pty = PtyPair::open();
    Line peer(pty.master.get());
    Fd file = memory_file();
    // Queued before the receiver starts, so the byte is there as soon as it looks for an answer to
    // its first "C". It counts as the start of a block with an unknown header, hence the NAK.
    queue_input(pty, "x");
    XmodemOptions options = receiver_options();
    options.request_interval = 100;
    XmodemLog log;
    auto received = std::async(std::launch::async, [&] {
        return xmodem_receive(pty.slave.get(), file.get(), log.watching(options));
    });
    EXPECT_EQ(peer.read(2), std::string("C") + NAK);
    // Three request intervals long, so a repeated "C" would show, yet shorter than the read
    // timeout of 1000 ms, so no NAK for silence falls into it.
    EXPECT_EQ(peer.drain(300), ""); // no further "C": the start phase is over
    peer.write(std::string(1, EOT));
    EXPECT_EQ(peer.read(1), std::string(1, ACK));
    EXPECT_EQ(received.get(), XmodemResult{});
    EXPECT_EQ(log.events(),
              (std::vector{XmodemEvent{.kind = XmodemEventKind::unexpected_header, .header = 'x'}}));
    EXPECT_EQ(log.text(), "Unexpected message type: 0x78\n");
    EXPECT_EQ(file_content(file.get()), "");
}

} // namespace
} // namespace mf
