/*
 * Drives the sending side of an XMODEM transfer over a pseudo-terminal pair, with the sender on
 * the slave end and the test acting as receiver on the master end. Where answers are needed during
 * the exchange, the sender runs in a std::async task while the test thread reads frames and writes
 * answers in step. The future's get() then joins the task, after which the result, the recorded
 * events and the printed text are compared. Whole transfers go through xmodem_transmit; single
 * steps go through send_msg, end_transmission and xmodem_cancel. A final drain() of the master end
 * shows whether the sender wrote more than it should have.
 */
#include "harness/line.h"
#include "sender_steps.h"
#include "xmodem.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace mf {
namespace {

using namespace mf::testing;
using Clock = std::chrono::steady_clock;
using enum _xmodem_msg_type;

// Events are compared as a whole, so the result left at its default here is part of what the tests
// expect.
const XmodemEvent EOT_SENT{.kind = XmodemEventKind::eot_sent};

// Builds the event that a failed transfer must log. An error of 0 is compared too, so a stray
// errno in a failure that has none breaks the test.
XmodemEvent failed(XmodemReason reason, int error = 0)
{
    return {.kind = XmodemEventKind::failed, .result = {.reason = reason, .error = error}};
}

// Time limits for a peer that answers at once (generous: the machine may be busy), and a
// shorter wait for the answers that a test leaves out on purpose.
XmodemOptions quick(int unanswered_wait = 2000)
{
    // Fields not set below keep their defaults. The tests that count eleven sends through
    // xmodem_transmit rely on this for block_retries.
    XmodemOptions options;
    options.start_timeout = 2000;
    options.ack_timeout = unanswered_wait;
    options.eot_timeout = unanswered_wait;
    options.cancel_pause = 1;
    return options;
}

// Cuts one block's data out of the file and fills it up with PAD: offset 2432, length 68 and block
// 128 give 68 file bytes and 60 PAD bytes. The length must not exceed the block, because the
// unsigned subtraction would wrap round, and the range must lie inside the file, because substr
// cuts silently at its end.
std::string padded(const std::string &file, std::size_t offset, std::size_t length, std::size_t block)
{
    return file.substr(offset, length) + std::string(block - length, PAD);
}

// Plays a receiver that asks for CRC and acknowledges every frame and EOT; returns the frames.
std::vector<std::string> receive_all(Line &peer)
{
    std::vector<std::string> frames;
    peer.write("C");
    // An empty string means that no frame came, so a sender that stalls ends the loop and is
    // reported below instead of hanging the test.
    for (std::string f; !(f = peer.read_frame()).empty();) {
        // Answering comes before the check for EOT, because EOT needs its ACK as well; without it
        // the sender would report eot_not_acknowledged.
        peer.write(std::string(1, ACK));
        if (f == std::string(1, EOT)) {
            return frames;
        }
        frames.push_back(f);
    }
    // ADD_FAILURE lets the function go on and return a value; the fatal ASSERT macros work only in
    // functions that return void.
    ADD_FAILURE() << "no EOT after " << frames.size() << " frames";
    return frames;
}

TEST(Sender, SplitsFileIntoNumberedPaddedBlocks)
{
    // One expected frame. The length counts file bytes before padding, while the header decides
    // the padded size: 1024 for STX, 128 for SOH.
    struct Block {
        char header;
        std::uint8_t number;
        std::size_t offset;
        std::size_t length;
    };
    // Full 1024-byte blocks go first and the rest goes in 128-byte blocks, of which just the last
    // may need padding. For 2500 bytes, two large blocks cover 2048, and the remaining 452 are 3 *
    // 128 + 68. An empty file has no block at all, only EOT.
    const struct {
        std::size_t size;
        std::vector<Block> blocks;
    } cases[] = {
        {2500,
         {{STX, 1, 0, 1024},
          {STX, 2, 1024, 1024},
          {SOH, 3, 2048, 128},
          {SOH, 4, 2176, 128},
          {SOH, 5, 2304, 128},
          {SOH, 6, 2432, 68}}},
        {1024, {{STX, 1, 0, 1024}}},
        {1152, {{STX, 1, 0, 1024}, {SOH, 2, 1024, 128}}},
        {100, {{SOH, 1, 0, 100}}},
        {1, {{SOH, 1, 0, 1}}},
        {0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        PtyPair pty = PtyPair::open();
        Line peer(pty.master.get());
        const std::string content = pattern(c.size);
        Fd file = memory_file(content);
        XmodemLog log;
        // The launch policy matters: a deferred task would not start before get(), and the
        // receiver would wait for frames in vain. The future is declared after everything the
        // lambda refers to, so it is destroyed first, and its destructor waits for the task even
        // if an ASSERT leaves the test early.
        auto sent = std::async(std::launch::async, [&] {
            return xmodem_transmit(pty.slave.get(), file.get(), log.watching(quick()));
        });
        const std::vector<std::string> frames = receive_all(peer);
        EXPECT_EQ(sent.get(), XmodemResult{});
        EXPECT_EQ(log.events(), std::vector{EOT_SENT});
        // Must be fatal, since the loop below uses the same index for both vectors.
        ASSERT_EQ(frames.size(), c.blocks.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const Block &b = c.blocks[i];
            const std::string data = padded(content, b.offset, b.length, b.header == STX ? 1024 : 128);
            EXPECT_EQ(frames[i], frame(b.header, b.number, data)) << "block " << i + 1;
        }
    }
}

TEST(Sender, NumbersTheBlockAfter255AsZero)
{
    PtyPair pty = PtyPair::open();
    Line peer(pty.master.get());
    // 256 full blocks and one byte more give 257 frames, enough to see the number go from 255 to 0
    // and on to 1.
    const std::string content = pattern(256 * 1024 + 1);
    Fd file = memory_file(content);
    auto sent =
        std::async(std::launch::async, [&] { return xmodem_transmit(pty.slave.get(), file.get(), quick()); });
    const std::vector<std::string> frames = receive_all(peer);
    ASSERT_TRUE(sent.get());
    ASSERT_EQ(frames.size(), 257u);
    // The third byte of a frame is 255 minus the number in the second, so block 256, numbered 0,
    // carries 255. Here block counts from 1, and the frame index is one less.
    const struct {
        std::size_t block;
        unsigned char number, complement;
    } numbers[] = {{1, 1, 254}, {255, 255, 0}, {256, 0, 255}, {257, 1, 254}};
    for (const auto &n : numbers) {
        const std::string &f = frames[n.block - 1];
        // char may be signed, in which case 255 would compare as -1 without the cast.
        EXPECT_EQ(static_cast<unsigned char>(f[1]), n.number) << "block " << n.block;
        EXPECT_EQ(static_cast<unsigned char>(f[2]), n.complement) << "block " << n.block;
    }
    for (std::size_t i = 0; i < 256; ++i) {
        // The cast does the same wrap as the sender: for i = 255 the sum 256 becomes 0.
        ASSERT_EQ(frames[i], frame(STX, static_cast<std::uint8_t>(i + 1), content.substr(i * 1024, 1024)));
    }
    // The one byte left at offset 262144 goes in a small block with 127 PAD bytes.
    EXPECT_EQ(frames[256], frame(SOH, 1, padded(content, 256 * 1024, 1, 128)));
}

TEST(Sender, EndsWhenFirstByteIsNotC)
{
    const struct {
        char first;
        XmodemReason reason;
        const char *message;
    } cases[] = {
        {NAK, XmodemReason::receiver_refused_crc, "XModem receiver does not support xmodem-crc\n"},
        {'x', XmodemReason::unexpected_start, "Expected XModem transmission start. Received other data."},
        {ACK, XmodemReason::unexpected_start, "Expected XModem transmission start. Received other data."},
    };
    for (const auto &c : cases) {
        // Traced as a number because NAK and ACK are control characters.
        SCOPED_TRACE(static_cast<int>(c.first));
        PtyPair pty = PtyPair::open();
        Line peer(pty.master.get());
        Fd file = memory_file(pattern(300));
        // The "C" behind the wrong byte is a trap: a sender that skipped the first byte would find
        // a valid request and start sending, which the result and the drain below would show. Both
        // bytes are queued before the call, so no second thread is needed.
        peer.write(std::string(1, c.first) + "C");
        XmodemLog log;
        // The failure is reported before the last progress report: a program that prints it as it
        // comes has said why before its progress line is ended.
        std::vector<std::string> order;
        XmodemOptions options = log.watching(quick());
        // The capture copies the log's handler before the assignment replaces it. Without passing
        // the event on to that copy, log.events() and log.text() would stay empty.
        options.on_event = [&order, record = options.on_event](const XmodemEvent &event) {
            order.push_back("event");
            record(event);
        };
        options.on_progress = [&order](const XmodemProgress &progress) {
            order.push_back(progress.finished ? "finished" : "progress");
        };
        EXPECT_EQ(xmodem_transmit(pty.slave.get(), file.get(), options), XmodemResult{c.reason});
        EXPECT_EQ(log.events(), std::vector{failed(c.reason)});
        EXPECT_EQ(log.text(), c.message);
        // The extra parentheses keep the macro from splitting its arguments at the commas inside
        // the braces.
        EXPECT_EQ(order, (std::vector<std::string>{"progress", "event", "finished"}));
        EXPECT_EQ(peer.drain(), "");
    }
}

TEST(Sender, SendsWithoutStartRequestAfterSilence)
{
    PtyPair pty = PtyPair::open();
    Line peer(pty.master.get());
    const std::string content = pattern(10);
    Fd file = memory_file(content);
    XmodemOptions options = quick();
    // The receiver never writes "C" in this test, so the whole start wait runs out; 100 ms keeps
    // that short.
    options.start_timeout = 100;
    XmodemLog log;
    auto sent = std::async(std::launch::async, [&] {
        return xmodem_transmit(pty.slave.get(), file.get(), log.watching(options));
    });
    // The read limit has to exceed the start wait, since the first frame comes only after it.
    EXPECT_EQ(peer.read_frame(3000), frame(SOH, 1, padded(content, 0, 10, 128)));
    peer.write(std::string(1, ACK));
    EXPECT_EQ(peer.read(1), std::string(1, EOT));
    peer.write(std::string(1, ACK));
    EXPECT_EQ(sent.get(), XmodemResult{});
    // A silent receiver is reported as an event of its own and not as a failure: the transfer goes
    // on and still succeeds.
    EXPECT_EQ(log.events(), (std::vector{XmodemEvent{.kind = XmodemEventKind::receiver_silent}, EOT_SENT}));
    EXPECT_EQ(log.text(), "XModem receiver did not start transmission\n");
}

// eot_sent tells the moment the receiver may hold the whole file: not while the last block waits
// for its answer, but as soon as the first EOT goes out, before the receiver answers it; once only.
TEST(Sender, ReportsTheFirstEotAsItGoesOut)
{
    PtyPair pty = PtyPair::open();
    Line peer(pty.master.get());
    // 1024 bytes fill block 1, and the remaining 476 are 3 * 128 + 92, which makes blocks 2 to 5
    // small ones.
    const std::string content = pattern(1500);
    Fd file = memory_file(content);
    XmodemLog log;
    auto sent = std::async(std::launch::async, [&] {
        return xmodem_transmit(pty.slave.get(), file.get(), log.watching(quick()));
    });
    // Runs while the sender is still working. It counts in one copy of the events, so both
    // iterators belong to the same vector.
    const auto eot_reported = [&] {
        const std::vector<XmodemEvent> events = log.events();
        return std::count(events.begin(), events.end(), EOT_SENT);
    };
    peer.write("C");
    EXPECT_EQ(peer.read_frame(), frame(STX, 1, content.substr(0, 1024)));
    peer.write(std::string(1, ACK));
    for (int block = 2; block <= 5; ++block) {
        EXPECT_EQ(peer.read_frame().size(), xmodem_frame_size(128)) << "block " << block;
        // Checked before the ACK is written, while the sender cannot yet know that the block
        // arrived. For block 5 this shows that sending the last data is not enough for the report.
        EXPECT_EQ(eot_reported(), 0) << "block " << block << " waits for its answer";
        peer.write(std::string(1, ACK));
    }
    EXPECT_EQ(peer.read(1), std::string(1, EOT));
    // The byte on the line and the logged event come from another thread and may be seen in either
    // order, so the test allows the event some time. The receiver has still not answered.
    EXPECT_TRUE(holds_within(2000, [&] { return eot_reported() == 1; })) << "reported before the answer";
    // The NAK forces a second EOT, and the final comparison then shows that this one added no
    // event.
    peer.write(std::string(1, NAK));
    EXPECT_EQ(peer.read(1), std::string(1, EOT));
    peer.write(std::string(1, ACK));
    EXPECT_EQ(sent.get(), XmodemResult{});
    EXPECT_EQ(log.events(), std::vector{EOT_SENT});
}

TEST(Sender, GivesUpAfterElevenSendsOfOneBlock)
{
    // A refusal and silence must lead to the same limit: one send and ten repeats, which is the
    // default here.
    for (const bool answer_nak : {true, false}) {
        SCOPED_TRACE(answer_nak ? "NAK" : "silence");
        PtyPair pty = PtyPair::open();
        Line peer(pty.master.get());
        const std::string content = pattern(100);
        Fd file = memory_file(content);
        XmodemLog log;
        auto sent = std::async(std::launch::async, [&] {
            return xmodem_transmit(pty.slave.get(), file.get(), log.watching(quick(50)));
        });
        peer.write("C");
        // Built once because a repeat must be identical, block number included.
        const std::string block = frame(SOH, 1, padded(content, 0, 100, 128));
        for (int send = 1; send <= 11; ++send) {
            ASSERT_EQ(peer.read_frame(), block) << "send " << send;
            if (answer_nak) {
                peer.write(std::string(1, NAK));
            }
        }
        EXPECT_EQ(sent.get(), XmodemResult{XmodemReason::block_not_acknowledged});
        EXPECT_EQ(peer.drain(), ""); // neither a twelfth send nor EOT
        // No eot_sent: the receiver cannot hold the whole file.
        EXPECT_EQ(log.events(), std::vector{failed(XmodemReason::block_not_acknowledged)});
        EXPECT_EQ(log.text(), "XModem transmission broken\n");
    }
}

TEST(Sender, FileReadErrorEndsTheTransfer)
{
    PtyPair pty = PtyPair::open();
    Line peer(pty.master.get());
    // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
    // dependable read error on the first block.
    Fd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    peer.write("C");
    XmodemLog log;
    const XmodemResult read_failed{.reason = XmodemReason::file_read_failed, .error = EISDIR};
    EXPECT_EQ(xmodem_transmit(pty.slave.get(), directory.get(), log.watching(quick())), read_failed);
    EXPECT_EQ(log.failure(), read_failed);
    EXPECT_EQ(log.text(), "Cannot read the file to send. Error: Is a directory\n");
    // Not even EOT may go out, as it would tell the receiver that the file is complete.
    EXPECT_EQ(peer.drain(), "");
}

TEST(Sender, HungUpReceiverEndsTheTransfer)
{
    PtyPair pty = PtyPair::open();
    const std::string content = pattern(5000);
    Fd file = memory_file(content);
    write_or_throw(pty.master.get(), "C");
    XmodemLog log;
    auto sent = std::async(std::launch::async, [&] {
        return xmodem_transmit(pty.slave.get(), file.get(), log.watching(quick()));
    });
    // Waiting for the first frame puts the hang-up after block 1 was sent, when the sender is past
    // the start request.
    Line(pty.master.get()).read_frame();
    pty.master.reset();
    // Every wait now reports the hang-up at once and no read delivers a byte: no send counts
    // as acknowledged, and the eleven sends take no 2000 ms wait each.
    const auto start = Clock::now();
    EXPECT_EQ(sent.get(), XmodemResult{XmodemReason::block_not_acknowledged});
    // Eleven full waits of 2000 ms would take 22 s, so staying below 10 s shows that they were cut
    // short, with room for a slow machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(log.failure(), XmodemResult{XmodemReason::block_not_acknowledged});
    EXPECT_EQ(log.text(), "XModem transmission broken\n");
}

TEST(Sender, SendMsgSendsAtMostOnePlusRetriesTimes)
{
    // The first send does not count as a retry, and a negative count is treated as 0, so -3 still
    // sends once.
    const struct {
        int retries;
        int sends;
    } cases[] = {{0, 1}, {-3, 1}, {2, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.retries);
        PtyPair pty = PtyPair::open();
        Line peer(pty.master.get());
        // The zeroed message gives the data of '\0' bytes expected below. The test sets neither
        // complement nor checksum, so send_msg has to provide them: for number 9 the complement on
        // the line is 246.
        xmodem_msg msg{};
        msg.type = START_OF_HEADER;
        msg.packet_number = 9;
        msg.data_length = 128;
        XmodemLog log;
        auto sent = std::async(std::launch::async, [&] {
            return send_msg(pty.slave.get(), &msg, c.retries, log.watching(quick(50)));
        });
        for (int send = 0; send < c.sends; ++send) {
            EXPECT_EQ(peer.read_frame(), frame(SOH, 9, std::string(128, '\0')));
        }
        EXPECT_EQ(sent.get(), XmodemResult{XmodemReason::block_not_acknowledged});
        EXPECT_EQ(peer.drain(), "");
        EXPECT_EQ(log.events(), std::vector{failed(XmodemReason::block_not_acknowledged)});
        EXPECT_EQ(log.text(), "XModem transmission broken\n");
    }
}

TEST(Sender, SendMsgDiscardsAckThatArrivedBeforeTheSend)
{
    // An ACK that came too late for the previous attempt is still queued when the next one starts;
    // it must not pass for the answer to this one.
    PtyPair pty = PtyPair::open();
    Line peer(pty.master.get());
    xmodem_msg msg{};
    msg.type = START_OF_1K_HEADER;
    msg.packet_number = 77;
    msg.data_length = 1024;
    const std::string expected = frame(STX, 77, std::string(1024, '\0'));
    // Queued before the task starts, so this ACK is certainly older than the first send.
    queue_input(pty, std::string(1, ACK));
    auto sent =
        std::async(std::launch::async, [&] { return send_msg(pty.slave.get(), &msg, 10, quick(1000)); });
    // Left unanswered on purpose. If the queued ACK counted, send_msg would return after this
    // frame and the next read would find nothing.
    EXPECT_EQ(peer.read_frame(), expected);
    EXPECT_EQ(peer.read_frame(), expected); // no answer to the first send: the same block again
    peer.write(std::string(1, ACK));
    EXPECT_EQ(sent.get(), XmodemResult{});
    EXPECT_EQ(peer.drain(), "");
}

// The answer to a block: line noise before it is skipped within the time limit, two CAN bytes end
// the transfer at once, a lone CAN is noise.
TEST(Sender, SendMsgSkipsNoiseAndStopsAtTwoCanBytes)
{
    // Strings rather than chars, because adding two chars would sum their codes instead of joining
    // them.
    const std::string ack(1, ACK), can(1, CAN);
    // The two CAN bytes must be adjacent: noise between them makes each a lone CAN. An ACK behind
    // CAN CAN no longer helps. In the first case the literal is split after \x55 because a hex
    // escape takes in every hex digit that follows, and C is one.
    const struct {
        const char *name;
        std::string answer; // written after the first send
        XmodemReason reason;
        int sends;
        std::string output;
    } cases[] = {
        {"noise, then ACK",
         "x\x55"
         "C\x01" +
             ack,
         XmodemReason::succeeded, 1, ""},
        {"lone CAN, then ACK", can + ack, XmodemReason::succeeded, 1, ""},
        {"CAN, noise, CAN, then ACK", can + "x" + can + ack, XmodemReason::succeeded, 1, ""},
        {"CAN CAN", can + can, XmodemReason::receiver_cancelled, 1,
         "XModem receiver cancelled the transmission\n"},
        {"CAN CAN after noise", "zz" + can + can + ack, XmodemReason::receiver_cancelled, 1,
         "XModem receiver cancelled the transmission\n"},
        {"noise only: the time runs out, the block goes again", "noise", XmodemReason::block_not_acknowledged,
         3, "XModem transmission broken\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty = PtyPair::open();
        Line peer(pty.master.get());
        xmodem_msg msg{};
        msg.type = START_OF_HEADER;
        msg.packet_number = 3;
        msg.data_length = 128;
        XmodemLog log;
        const auto start = Clock::now();
        auto sent = std::async(std::launch::async,
                               [&] { return send_msg(pty.slave.get(), &msg, 2, log.watching(quick(600))); });
        for (int send = 0; send < c.sends; ++send) {
            EXPECT_EQ(peer.read_frame(), frame(SOH, 3, std::string(128, '\0'))) << "send " << send + 1;
            // Later sends get no answer, so the noise-only case uses up its two retries and makes
            // three sends.
            if (send == 0) {
                peer.write(c.answer);
            }
        }
        EXPECT_EQ(sent.get(), XmodemResult{c.reason});
        // Taken before the drain, so that the time spent there does not count.
        const auto elapsed = Clock::now() - start;
        EXPECT_EQ(peer.drain(), "");
        // With no failure logged, failure() equals a succeeded result, so one comparison covers
        // both outcomes.
        EXPECT_EQ(log.failure(), XmodemResult{c.reason});
        EXPECT_EQ(log.text(), c.output);
        if (c.sends == 1) {
            // 550 ms is less than a single 600 ms wait, so passing means that the wait did not run
            // to its end.
            EXPECT_LT(elapsed, std::chrono::milliseconds(550)) << "an answer ends the wait at once";
        } else {
            // Three full waits make 1800 ms, and 50 ms are allowed for timer inaccuracy. If noise
            // ended a wait, the total would fall well below 1750 ms.
            EXPECT_GE(elapsed, std::chrono::milliseconds(3 * 600 - 50)) << "noise must not end the wait";
        }
    }
}

TEST(Sender, EndTransmissionNeedsAckAndRepeatsEotAfterNak)
{
    const std::string ack(1, ACK), nak(1, NAK), can(1, CAN);
    // Unlike a block, EOT is repeated only after a NAK: silence or noise ends the attempt after
    // one EOT. An empty answer stands for silence. A stale ACK must not pass for the answer, so
    // that case ends as not acknowledged.
    const struct {
        const char *name;
        std::string stale;                // queued before EOT goes out
        std::vector<std::string> answers; // one per EOT the receiver sees
        XmodemReason reason;
        std::string output;
    } cases[] = {
        {"ACK", "", {ack}, XmodemReason::succeeded, ""},
        {"stale NAK is discarded", nak, {ack}, XmodemReason::succeeded, ""},
        {"NAK, then ACK to the second EOT", "", {nak, ack}, XmodemReason::succeeded, ""},
        {"NAK twice, then ACK", "", {nak, nak, ack}, XmodemReason::succeeded, ""},
        {"noise before the ACK", "", {"C\x13" + ack}, XmodemReason::succeeded, ""},
        {"silence",
         "",
         {""},
         XmodemReason::eot_not_acknowledged,
         "Transmission done, but XModem receiver did not acknowledge end of transmission.\n"},
        {"noise only",
         "",
         {"C"},
         XmodemReason::eot_not_acknowledged,
         "Transmission done, but XModem receiver did not acknowledge end of transmission.\n"},
        {"stale ACK is discarded",
         ack,
         {""},
         XmodemReason::eot_not_acknowledged,
         "Transmission done, but XModem receiver did not acknowledge end of transmission.\n"},
        {"NAK to every one of the 3 EOTs",
         "",
         {nak, nak, nak},
         XmodemReason::eot_not_acknowledged,
         "Transmission done, but XModem receiver did not acknowledge end of transmission.\n"},
        {"CAN CAN",
         "",
         {can + can},
         XmodemReason::receiver_cancelled,
         "XModem receiver cancelled the transmission\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty = PtyPair::open();
        Line peer(pty.master.get());
        if (!c.stale.empty()) {
            queue_input(pty, c.stale);
        }
        XmodemOptions options = quick(500);
        // The retry count for blocks also limits EOT: two retries allow three EOTs, and a third
        // NAK ends the attempt.
        options.block_retries = 2;
        XmodemLog log;
        auto ended = std::async(std::launch::async,
                                [&] { return end_transmission(pty.slave.get(), log.watching(options)); });
        for (const std::string &answer : c.answers) {
            // Reading the EOT first ties each answer to its own EOT; an answer written too early
            // could be discarded as stale.
            EXPECT_EQ(peer.read(1), std::string(1, EOT));
            peer.write(answer);
        }
        EXPECT_EQ(ended.get(), XmodemResult{c.reason});
        EXPECT_EQ(peer.drain(), ""); // no further EOT
        // The first EOT is reported once, however often it goes, then the failure if any.
        std::vector<XmodemEvent> expected{EOT_SENT};
        // A failure here follows EOT_SENT, since the file may have arrived whole even though
        // nobody confirmed it.
        if (c.reason != XmodemReason::succeeded) {
            expected.push_back(failed(c.reason));
        }
        EXPECT_EQ(log.events(), expected);
        EXPECT_EQ(log.text(), c.output);
    }
}

TEST(Sender, CancelSendsCancelLinesThenCanBytesWithPauses)
{
    PtyPair pty = PtyPair::open();
    Line peer(pty.master.get());
    queue_input(pty, "stale");
    XmodemOptions options;
    options.cancel_pause = 20;
    const auto start = Clock::now();
    // Can run on the test thread, because nothing has to be answered and the output, 11 * 8 + 5 =
    // 93 bytes, waits in the terminal's buffer until the drain.
    xmodem_cancel(pty.slave.get(), options);
    const auto elapsed = Clock::now() - start;

    std::string expected;
    for (int i = 0; i < 11; ++i) {
        expected += "CANCEL\r\n";
    }
    expected += std::string(5, CAN);
    EXPECT_EQ(peer.drain(), expected);
    // The published sequence must match the bytes that really went out, so a change to one needs
    // the other.
    EXPECT_EQ(xmodem_cancel_sequence(), expected);
    EXPECT_GE(elapsed, std::chrono::milliseconds(16 * 20)); // a pause after each of the 16 writes
    EXPECT_FALSE(Line(pty.slave.get()).readable(0)) << "unread input must be discarded";
}

// The sender reads each block while the previous one waits for its answer. A read that fails
// then must still look, on the line and in what is reported, as if it had been made after that
// answer.
// A file whose first 1024 bytes read fine and whose next read fails: a non-blocking pipe that
// holds one block, with its write end kept open, answers the second read with EAGAIN.
class FailingAfterOneBlock {
  public:
    FailingAfterOneBlock()
    {
        int ends[2];
        // O_NONBLOCK makes a read from the empty pipe fail with EAGAIN instead of blocking for
        // ever.
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error("pipe failed");
        }
        file.reset(ends[0]);
        writer_.reset(ends[1]);
        content = pattern(1024, 7);
        // One block fits in the pipe's buffer, so the write completes although nobody is reading
        // yet.
        write_or_throw(writer_.get(), content);
    }

    std::string content;
    Fd file;

  private:
    // Never written to again, but it must live as long as the read end: once it closed, the second
    // read would return 0, an ordinary end of file, and the transfer would succeed.
    Fd writer_;
};

TEST(Sender, ReadErrorShowsOnlyOnceThePreviousBlockIsAnswered)
{
    // In the second case the read of block 2 may already have failed, yet the missing answer to
    // block 1 is what ends the transfer and the only failure reported.
    const struct {
        const char *name;
        bool acknowledge;
        XmodemResult result;
        const char *output;
    } cases[] = {
        {"block 1 acknowledged",
         true,
         {.reason = XmodemReason::file_read_failed, .error = EAGAIN},
         "Cannot read the file to send. Error: Resource temporarily unavailable\n"},
        {"block 1 never answered",
         false,
         {XmodemReason::block_not_acknowledged},
         "XModem transmission broken\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FailingAfterOneBlock source;
        PtyPair pty = PtyPair::open();
        Line peer(pty.master.get());
        XmodemOptions options;
        options.start_timeout = 2000;
        // Without an answer all eleven waits run out, which takes about 550 ms at 50 ms each.
        options.ack_timeout = c.acknowledge ? 2000 : 50;
        // Starts at -1 so that a transfer that never reports progress differs from one that
        // reports 0. The sender's thread writes it, and the test reads it only after get() has
        // joined that thread.
        off_t last_sent = -1;
        options.on_progress = [&](const XmodemProgress &progress) { last_sent = progress.sent; };
        XmodemLog log;
        auto sent = std::async(std::launch::async, [&] {
            return xmodem_transmit(pty.slave.get(), source.file.get(), log.watching(options));
        });
        peer.write("C");
        const std::string block = frame(STX, 1, source.content);
        for (int send = 1; send <= (c.acknowledge ? 1 : 11); ++send) {
            ASSERT_EQ(peer.read_frame(), block) << "send " << send;
        }
        if (c.acknowledge) {
            peer.write(std::string(1, ACK));
        }
        EXPECT_EQ(sent.get(), c.result);
        EXPECT_EQ(peer.drain(), ""); // no further frame and no EOT
        EXPECT_EQ(log.events(),
                  (std::vector{XmodemEvent{.kind = XmodemEventKind::failed, .result = c.result}}));
        EXPECT_EQ(log.text(), c.output);
        // Progress counts acknowledged bytes, not those written to the line: eleven sends of block
        // 1 without an answer still leave it at 0.
        EXPECT_EQ(last_sent, c.acknowledge ? 1024 : 0);
    }
}

} // namespace
} // namespace mf
