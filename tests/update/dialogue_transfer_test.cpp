// dialogue.cpp, its second half: the firmware update command, the transfer and the verdict,
// against a scripted modem that receives the image with the project's own XMODEM receiver.
#include "flasher.h"
#include "harness/line.h"
#include "harness/peer.h"
#include "harness/update.h"
#include "package.h"
#include "signals.h"
#include "text.h"
#include "xmodem.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <pthread.h>
#include <signal.h>

namespace mf::testing {
namespace {

namespace fs = std::filesystem;

const std::string COMMAND = update_command(GOOD_CHECKSUM);

struct Outcome {
    std::string message;            // of the Fatal thrown, or "(no failure)"
    std::optional<Verdict> verdict; // of the VerdictFailure thrown
    std::string out;                // standard output meanwhile
    std::string wire;               // what the tool wrote, except the frames the receiver took
    std::string peer_error;
};

Outcome update(const std::string &image, const Peer::Script &modem,
               const FlasherOptions &options = fast_options(), long long *elapsed_ms = nullptr)
{
    TempDir dir;
    write_file(dir / "firmware", image);
    const Fd firmware = open_firmware_file(dir.path().c_str());
    PtyPair pty = PtyPair::open();
    Peer peer(pty.master.get(), modem);
    Outcome result;
    const SaidMessages said;
    const auto start = Clock::now();
    result.message = fatal_message([&] {
        try {
            start_update_and_transmit_firmware(pty.slave.get(), firmware.get(), GOOD_CHECKSUM, options);
        } catch (const VerdictFailure &failure) {
            result.verdict = failure.verdict();
            throw;
        }
    });
    if (elapsed_ms != nullptr) {
        *elapsed_ms = ms_since(start);
    }
    result.out = said.text();
    result.wire = peer.finish();
    result.peer_error = peer.error();
    return result;
}

TEST(StartUpdate, SendsTheImageAndWaitsForTheVerdict)
{
    const std::string image = pattern(2500);
    Received received;
    const Outcome result = update(image, [&](Peer &modem) {
        modem.expect(COMMAND);
        modem.send("ONGOING\r\n");
        if (!xmodem_receive(modem.fd(), received.fd.get(), receiver_options())) {
            throw std::runtime_error("receive failed");
        }
        modem.send("\r\n+UUFWUPD: 100\r\nOK\r\n");
    });
    EXPECT_EQ(result.message, "(no failure)");
    EXPECT_EQ(result.out, start_message + transmitted);
    EXPECT_EQ(result.wire, COMMAND); // and no cancel sequence
    EXPECT_EQ(result.peer_error, "");
    EXPECT_EQ(received.content(), image + std::string(60, '\x1a'));
}

TEST(StartUpdate, RefusedCommandSendsNothingMore)
{
    const Outcome result = update("image", [](Peer &modem) {
        modem.expect(COMMAND);
        modem.send("ERROR\r\n");
    });
    EXPECT_EQ(result.message, "Could not start firmware update on modem\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.wire, COMMAND);
    EXPECT_EQ(result.peer_error, "");
}

// A modem already in (or back in) its receiver asks for a transfer with "C" every few seconds, so
// no silence ends a wait for an answer: the answer limit does. Both for the answer to the update
// command (without "ONGOING\r\n") and for the verdict after the transfer.
TEST(StartUpdate, TricklingAnswerEndsAtTheAnswerLimit)
{
    const struct {
        const char *stage;
        bool transfer; // the image goes over before the "C" requests
        std::string message;
        std::string out;
        std::string wire;
    } cases[] = {
        {"update command", false, "Could not start firmware update on modem\n", "", COMMAND},
        {"verdict", true, "Firmware update failed on modem\n", start_message + transmitted,
         COMMAND + cancel_sequence()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stage);
        FlasherOptions options = fast_options();
        options.at_answer_limit = 1000;
        long long waited_ms = 0;
        const auto start = Clock::now();
        long long requests_from_ms = 0;
        const Outcome result = update(
            "image",
            [&](Peer &modem) {
                modem.expect(COMMAND);
                if (c.transfer) {
                    modem.send("ONGOING\r\n");
                    Received received;
                    if (!xmodem_receive(modem.fd(), received.fd.get(), receiver_options())) {
                        throw std::runtime_error("receive failed");
                    }
                } else {
                    modem.send("\r\nONGOING\r");
                }
                requests_from_ms = ms_since(start);
                for (int i = 0; i < 60; ++i) {
                    modem.pause(100);
                    modem.send("C");
                }
            },
            options, &waited_ms);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.wire, c.wire);
        // The wait ends at the answer limit (1 s), not with the answers (6 s): a bound between the
        // two that a loaded machine's delays do not reach.
        EXPECT_GE(waited_ms - requests_from_ms, 950);
        EXPECT_LT(waited_ms - requests_from_ms, 4500);
    }
}

// A NUL before the verdict (a glitch on the line as the modem resets) hides nothing.
TEST(StartUpdate, NulBeforeTheVerdictHidesNothing)
{
    Received received;
    const Outcome result = update("image", [&](Peer &modem) {
        modem.expect(COMMAND);
        modem.send(std::string("\0\r\nONGOING\r\n", 12));
        if (!xmodem_receive(modem.fd(), received.fd.get(), receiver_options())) {
            throw std::runtime_error("receive failed");
        }
        modem.send(std::string("\0\r\nOK\r\n", 7));
    });
    EXPECT_EQ(result.message, "(no failure)");
    EXPECT_EQ(result.out, start_message + transmitted);
    EXPECT_EQ(result.wire, COMMAND);
}

TEST(StartUpdate, FailedTransferIsCancelled)
{
    const Outcome result = update("image", [](Peer &modem) {
        modem.expect(COMMAND);
        modem.send("ONGOING\r\n");
        modem.pause(100); // after the tool's flush
        modem.send("\x15");
    });
    EXPECT_EQ(result.message, "Error in xmodem transmission\n");
    EXPECT_EQ(result.out, start_message + "XModem receiver does not support xmodem-crc\n");
    EXPECT_EQ(result.wire, COMMAND + cancel_sequence());
    EXPECT_EQ(result.peer_error, "");
}

// The first line of the answer that is a final result code ends the wait at once: "OK" accepts;
// "ERROR" or "+CME ERROR: ..." refuses, and the cancel sequence goes out, then the modem's answer
// (escaped) and the failure. Without one the verdict is lost after the silence, with the same
// cancel sequence and failure but no answer to show. The caller tells the two apart by verdict().
TEST(StartUpdate, VerdictRefusedOrLostIsCancelled)
{
    const std::string failed = "Firmware update failed on modem\n";
    const std::string refused = "The modem refused the image: ";
    const struct {
        const char *name;
        std::string answer;
        std::optional<Verdict> verdict; // of the failure; nothing: accepted
        std::string shown;              // printed after the transfer's messages
    } cases[] = {
        {"OK", "\r\nOK\r\n", std::nullopt, ""},
        {"ERROR", "\r\nERROR\r\n", Verdict::refused, refused + "ERROR\n"},
        {"+CME ERROR", "\r\n+CME ERROR: 3\r\n", Verdict::refused, refused + "+CME ERROR: 3\n"},
        {"+CME ERROR with text", "+CME ERROR: image CRC wrong\n", Verdict::refused,
         refused + "+CME ERROR: image CRC wrong\n"},
        {"control bytes in the answer", "\r\n+CME ERROR: \x1b[2J\\\x9b\r\n", Verdict::refused,
         refused + "+CME ERROR: \\x1b[2J\\\\\\x9b\n"},
        {"silence", "\r\n+UUFWUPD: 100\r\n", Verdict::lost, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FlasherOptions options = fast_options();
        options.verdict_timeout = 2500;
        const auto start = Clock::now();
        long long verdict_at = 0;
        long long elapsed = 0;
        const Outcome result = update(
            "image",
            [&](Peer &modem) {
                modem.expect(COMMAND);
                modem.send("ONGOING\r\n");
                Received received;
                if (!xmodem_receive(modem.fd(), received.fd.get(), receiver_options())) {
                    throw std::runtime_error("receive failed");
                }
                verdict_at = ms_since(start);
                modem.send(c.answer);
            },
            options, &elapsed);
        EXPECT_EQ(result.message, c.verdict ? failed : "(no failure)");
        EXPECT_EQ(result.verdict, c.verdict);
        EXPECT_EQ(result.out, start_message + transmitted + c.shown);
        EXPECT_EQ(result.wire, c.verdict ? COMMAND + cancel_sequence() : COMMAND);
        EXPECT_EQ(result.peer_error, "");
        if (c.verdict == Verdict::lost) {
            EXPECT_GE(elapsed - verdict_at, options.verdict_timeout);
        } else {
            EXPECT_LT(elapsed - verdict_at, options.verdict_timeout); // without waiting for a silence
        }
    }
}

// The verdict is a line of the modem's answer, and the first line that is a final result code
// decides. "OK" inside other text is no verdict; neither is a line that only begins like one.
TEST(StartUpdate, VerdictIsALine)
{
    const std::string failed = "Firmware update failed on modem\n";
    const std::string refused = "The modem refused the image: ";
    const struct {
        std::string verdict;
        std::string message;
        std::string shown; // printed after the transfer's messages
    } cases[] = {
        {"\r\nOK\r\n", "(no failure)", ""},
        {"\r\n+UUFWUPD: 100\nOK\n", "(no failure)", ""},
        {"OK", "(no failure)", ""}, // the last line, without its end, once the modem falls silent
        {"C\r\nOK\r\n", "(no failure)", ""},
        {"\r\n+UFWUPD: BROKEN\r\n\r\nERROR\r\n", failed, refused + "ERROR\n"},
        {"\r\n+UFWUPD: TOKEN\r\n", failed, ""},
        {"\r\nERROR\r\n\r\nOK\r\n", failed, refused + "ERROR\n"},
        {"\r\n+CME ERROR: 3\r\nOK\r\n", failed, refused + "+CME ERROR: 3\n"},
        {"\r\nOK\r\nERROR\r\n", "(no failure)", ""},
        {"\r\nERROR", failed, refused + "ERROR\n"}, // the last line, once the modem falls silent
        {"\r\n+CME ERROR:\r\n", failed, refused + "+CME ERROR:\n"},
        {"\r\nOK then\r\n", failed, ""},
        {"\r\nOKAY", failed, ""},
        {"\r\nERRORS\r\n", failed, ""},
        {"\r\n+CME ERRORS\r\n", failed, ""},
        {"\r\nNO ERROR\r\n", failed, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(printable(c.verdict));
        const Outcome result = update("image", [&](Peer &modem) {
            modem.expect(COMMAND);
            modem.send("ONGOING\r\n");
            Received received;
            if (!xmodem_receive(modem.fd(), received.fd.get(), receiver_options())) {
                throw std::runtime_error("receive failed");
            }
            modem.send(c.verdict);
        });
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.out, start_message + transmitted + c.shown);
        EXPECT_EQ(result.wire, c.message == failed ? COMMAND + cancel_sequence() : COMMAND);
    }
}

// The dialogue prints what the transfer reports and passes each event on to the caller's own
// on_event: the update sequence learns there when the whole image has gone out (eot_sent).
TEST(StartUpdate, PassesTheTransferEventsOn)
{
    FlasherOptions options = fast_options();
    options.xmodem.start_timeout = 300;
    XmodemLog log;
    options.xmodem = log.watching(options.xmodem);
    const Outcome result = update(
        "image",
        [](Peer &modem) {
            modem.expect(COMMAND);
            modem.send("ONGOING\r\n"); // and no "C": the sender starts without it
            modem.read_bytes(133, 3000);
            modem.send("\x06");
            modem.expect("\x04", 3000);
            modem.send("\x06");
            modem.send("OK\r\n");
        },
        options);
    EXPECT_EQ(result.message, "(no failure)");
    EXPECT_EQ(result.out, start_message + "XModem receiver did not start transmission\n" + transmitted);
    EXPECT_EQ(log.events(), (std::vector<XmodemEvent>{{.kind = XmodemEventKind::receiver_silent},
                                                      {.kind = XmodemEventKind::eot_sent}}));
    EXPECT_EQ(result.peer_error, "");
}

// A "C" that comes with "ONGOING\r\n" is not taken as the start request: the sender waits for
// another, and without one starts anyway.
TEST(StartUpdate, StartRequestWithTheAnswerIsDiscarded)
{
    FlasherOptions options = fast_options();
    options.xmodem.start_timeout = 300;
    const Outcome result = update(
        "short image",
        [](Peer &modem) {
            modem.expect(COMMAND);
            modem.send("ONGOING\r\nC");
            const std::string frame = modem.read_bytes(133, 3000);
            if (frame[0] != xmodem_byte(_xmodem_msg_type::START_OF_HEADER) || frame[1] != 1 ||
                frame.substr(3, 11) != "short image") {
                throw std::runtime_error("unexpected first frame");
            }
            modem.send("\x06");
            modem.expect("\x04", 3000);
            modem.send("\x06");
            modem.send("OK\r\n");
        },
        options);
    EXPECT_EQ(result.message, "(no failure)");
    EXPECT_EQ(result.out, start_message + "XModem receiver did not start transmission\n" + transmitted);
    EXPECT_EQ(result.peer_error, "");
}

// A termination signal during the transfer cancels the update on the modem before the run ends.
TEST(StartUpdate, InterruptionCancelsTheUpdate)
{
    const InterruptHandlers handlers;
    FlasherOptions options = fast_options();
    options.xmodem.start_timeout = 5000;
    const pthread_t tool = ::pthread_self();
    const auto start = Clock::now();
    const Outcome result = update(
        "image",
        [tool](Peer &modem) {
            modem.expect(COMMAND);
            modem.send("ONGOING\r\n");
            modem.pause(150); // the sender waits for "C"
            ::pthread_kill(tool, SIGTERM);
        },
        options);
    EXPECT_LT(ms_since(start), 3000);
    EXPECT_EQ(result.message, "Update interrupted by SIGTERM; the update was cancelled on the modem.\n");
    EXPECT_EQ(result.out, start_message);
    EXPECT_EQ(result.wire, COMMAND + cancel_sequence());
    EXPECT_EQ(result.peer_error, "");
}

} // namespace
} // namespace mf::testing
