// Identification and pre-check against a scripted modem on a pseudo-terminal: the bytes the tool
// writes, how answers are judged, and the messages.
#include "flasher.h"
#include "harness/peer.h"
#include "harness/update.h"

#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace mf::testing {
using namespace std::string_literals;

namespace {

const std::string PASSES = "(no failure)";
const std::string NO_MATCH = "This modem does not match any of the specified targets\n";
const std::string NO_INFO = "Could not get modem information\n";
const std::string CHECK_FAILED = "Modem check failed, update not possible\n";
const std::string NO_CHECK = "Could not check modem\n";
constexpr int TIMEOUT = 300; // ms

struct Outcome {
    std::string message;    // of the Fatal thrown, or PASSES
    std::string wire;       // every byte the tool wrote
    std::string peer_error; // empty when the modem's script went through
};

// Runs `phase` against a modem that waits for `command` and answers with `chunks`, 60 ms apart.
template <class Phase>
Outcome exchange(const std::string &command, const std::vector<std::string> &chunks, Phase phase)
{
    PtyPair pty = PtyPair::open();
    Peer peer(pty.master.get(), [&](Peer &modem) {
        modem.expect(command);
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (i > 0) {
                modem.pause(60);
            }
            modem.send(chunks[i]);
        }
    });
    Outcome outcome;
    outcome.message = fatal_message([&] { phase(pty.slave.get()); });
    outcome.wire = peer.finish();
    outcome.peer_error = peer.error();
    return outcome;
}

std::string shown(const std::vector<std::string> &chunks)
{
    std::string text;
    for (const auto &chunk : chunks) {
        text += "[" + chunk + "]";
    }
    return text;
}

TEST(Dialogue, IdentificationJudgesTheAnswerAgainstEachTarget)
{
    const struct {
        std::string targets;
        std::vector<std::string> answer;
        std::string expected;
    } cases[] = {
        {"NBX-5\nSIM-4G\n", {"\r\nSimCell SIM-4G 00B\r\n\r\nOK\r\n"}, PASSES},
        {"NBX-5\nLTX-2\n", {"SIM-4G\r\nOK\r\n"}, NO_MATCH},
        {"IM-4G", {"SIM-4G0\r\nOK\r\n"}, PASSES},           // substring, no final line end
        {"sim-4g\n", {"SIM-4G\r\nOK\r\n"}, NO_MATCH},       // case counts
        {"SIM-4G\r\n", {"SIM-4G 00B\r\nOK\r\n"}, NO_MATCH}, // target "SIM-4G\r"
        {"SIM-4G\r\n", {"SIM-4G\r\nOK\r\n"}, PASSES},
        {"\n\n\nSIM-4G\n\n", {"SIM-4G\r\nOK"}, PASSES}, // blank lines are skipped
        {"\n\n\n", {"SIM-4G\r\nOK\r\n"}, NO_MATCH},     // no target at all
        {"", {"SIM-4G\r\nOK\r\n"}, NO_MATCH},
        {"NBX-5\r\n\r\n", {"SIM-4G\r\nOK\r\n"}, NO_MATCH},           // a blank CRLF line is no target
        {"NBX-5\n \n", {"SimCell SIM\r\nOK"}, NO_MATCH},             // nor is a line of one blank
        {"NBX-5\n \t\r\n", {"SimCell \t\r\nOK"}, NO_MATCH},          // nor one of mixed blanks
        {"\r\n\r\nSIM-4G\r\n", {"SIM-4G\r\nOK"}, PASSES},            // blank lines before a target
        {" SIM-4G\n", {"SimCell SIM-4G\r\nOK"}, PASSES},             // blanks inside a line count
        {"ATI\n", {"ATI\r\r\nSimCell\r\nOK\r\n"}, PASSES},           // the echo is part of the answer
        {"SIM-4G\n", {"SimCell\r\nOK\r\n", "SIM-4G\r\n"}, NO_MATCH}, // after the read with OK
        {"SIM-4G\n", {"TOKEN\r\n", "SIM-4G\r\nOK\r\n"}, NO_MATCH},   // "OK" inside a word ends it
        {"SIM-4G\n", {"SIM-4G\r\n", "O", "K\r\n"}, PASSES},
        {"SIM-4G\n", {"SIM-4G\r\nERROR\r\n"}, NO_INFO},
        {"SIM-4G\n", {}, NO_INFO},
        {"SIM-4G\n", {std::string(1100, 'x'), "SIM-4G\r\nOK\r\n"}, NO_INFO}, // 1023 bytes, no OK
        // A NUL (a line glitch after a reset) hides nothing: neither "OK" nor the target.
        {"SIM-4G\n", {"\0\r\nSimCell SIM-4G\r\n\r\nOK\r\n"s}, PASSES},
        {"SIM-4G\n", {"\r\nSimCell\0 SIM-4G\r\n"s, "OK\r\n"}, PASSES},
        {"SIM-4G\n",
         {"\r\nSimCell SIM-4\0"
          "G\r\nOK\r\n"s},
         NO_MATCH},
    };
    for (const auto &c : cases) {
        const Outcome outcome = exchange(
            "ATI\r\n", c.answer, [&](int fd) { assert_device_matches_any_target(fd, c.targets, TIMEOUT); });
        EXPECT_EQ(outcome.message, c.expected) << '"' << c.targets << "\" " << shown(c.answer);
        EXPECT_EQ(outcome.wire, "ATI\r\n") << '"' << c.targets << "\" " << shown(c.answer);
        EXPECT_EQ(outcome.peer_error, "");
    }
}

// Input that was waiting before the command is discarded, so an old answer cannot pass for a new one.
TEST(Dialogue, IdentificationDiscardsEarlierInput)
{
    PtyPair pty = PtyPair::open();
    write_or_throw(pty.master.get(), "SIM-4G\r\nOK\r\n");
    Peer::pause(50);
    Peer peer(pty.master.get(), [](Peer &modem) {
        modem.expect("ATI\r\n");
        modem.send("NBX-5\r\nOK\r\n");
    });
    EXPECT_EQ(fatal_message([&] { assert_device_matches_any_target(pty.slave.get(), "SIM-4G\n", TIMEOUT); }),
              NO_MATCH);
    EXPECT_EQ(peer.finish(), "ATI\r\n");
    EXPECT_EQ(peer.error(), "");
}

TEST(Dialogue, ListingJudgesTheListing)
{
    const struct {
        std::vector<std::string> answer;
        std::string expected;
    } cases[] = {
        {{"\r\n+ULSTFILE: \"ramdump.bin\",1024\r\n\r\nOK\r\n"}, PASSES},
        {{"+ULSTFILE:\r\nOK\r\n"}, PASSES},
        {{"+ULSTFILE:0\r\nOK\r\n"}, PASSES}, // no blank after the colon
        {{"+ULSTFILE: 0\r\nOK\r\n"}, CHECK_FAILED},
        {{"+ULSTFILE: 012\r\nOK\r\n"}, CHECK_FAILED},
        {{"+ULSTFILE: 5\r\n+ULSTFILE: 0\r\nOK\r\n"}, CHECK_FAILED},
        {{"\r\nOK\r\n"}, CHECK_FAILED},
        {{"+ulstfile: 1\r\nOK\r\n"}, CHECK_FAILED},
        {{"+ULSTFILE: 1\r\nO", "K\r", "\n"}, PASSES},
        {{"+ULSTFILE: 1\r\nOK\r\n", "+ULSTFILE: 0\r\n"}, PASSES}, // arrives after the judged read
        {{"ERROR\r\n"}, NO_CHECK},
        {{"+ULSTFILE: 1\r\nOK"}, NO_CHECK}, // "OK" alone is not the end of a listing
        {{}, NO_CHECK},
        {{"\0\r\n+ULSTFILE: 1\r\n\r\nOK\r\n"s}, PASSES}, // a NUL hides nothing
        {{"+ULSTFILE: 1\r\n\0+ULSTFILE: 0\r\nOK\r\n"s}, CHECK_FAILED},
    };
    for (const auto &c : cases) {
        const Outcome outcome =
            exchange(LISTING, c.answer, [](int fd) { check_cache_partition(fd, TIMEOUT); });
        EXPECT_EQ(outcome.message, c.expected) << shown(c.answer);
        EXPECT_EQ(outcome.wire, LISTING) << shown(c.answer);
        EXPECT_EQ(outcome.peer_error, "");
    }
}

// The listing command goes out without a flush: what followed the identification's "OK" in a
// later read (here an unsolicited line) is judged with the listing.
TEST(Dialogue, ListingInputLeftFromTheIdentificationIsJudgedToo)
{
    const struct {
        std::string leftover;
        std::string listing;
        std::string expected;
    } cases[] = {
        {"\r\n+ULSTFILE: 0\r\n", "+ULSTFILE: 1\r\nOK\r\n", CHECK_FAILED},
        {"\r\n+ULSTFILE: 7\r\n", "OK\r\n", PASSES},
    };
    for (const auto &c : cases) {
        PtyPair pty = PtyPair::open();
        Peer peer(pty.master.get(), [&](Peer &modem) {
            modem.expect("ATI\r\n");
            modem.send("SimCell SIM-4G\r\nOK");
            modem.pause(50);
            modem.send(c.leftover);
            modem.expect(LISTING);
            modem.send(c.listing);
        });
        assert_device_matches_any_target(pty.slave.get(), "SIM-4G\n", TIMEOUT);
        EXPECT_EQ(fatal_message([&] { check_cache_partition(pty.slave.get(), TIMEOUT); }), c.expected)
            << c.leftover;
        EXPECT_EQ(peer.finish(), "ATI\r\n" + LISTING);
        EXPECT_EQ(peer.error(), "");
    }
}

// A modem that keeps sending a byte now and then (in update mode it asks for the image with "C"
// every few seconds) never lets a silence limit run out: each answer also ends at a limit of its own.
TEST(Dialogue, AtAnswerTrickleEndsAtTheAnswerLimit)
{
    const struct {
        const char *name;
        std::string command;
        std::function<void(int)> phase;
        std::string message;
    } cases[] = {
        {"identification", "ATI\r\n",
         [](int fd) { assert_device_matches_any_target(fd, "SIM-4G\n", TIMEOUT, 900); }, NO_INFO},
        {"listing", LISTING, [](int fd) { check_cache_partition(fd, TIMEOUT, 900); }, NO_CHECK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        long long phase_ms = 0;
        // A byte every 60 ms for 2.4 s: never a silence of 300 ms, and far fewer than 1023 bytes.
        const Outcome outcome = exchange(c.command, std::vector<std::string>(40, "C"), [&](int fd) {
            const auto start = Clock::now();
            try {
                c.phase(fd);
            } catch (...) {
                phase_ms = ms_since(start);
                throw;
            }
        });
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_GE(phase_ms, 850);
        EXPECT_LT(phase_ms, 1800);
    }
}

// Where an answer shows a version: in an information line, as a word of its own (blanks or the
// line's ends around it), not in the echo or the result code.
TEST(Dialogue, AnswerShowsTheVersionAsAWordOfAnInformationLine)
{
    const struct {
        std::string answer;
        std::string version;
        bool shown;
    } cases[] = {
        {"\r\nSimCell SIM-4G\r\nRevision: 2.0\r\n\r\nOK\r\n", "2.0", true},
        {"SimCell SIM-4G\r\n2.0\r\nOK\r\n", "2.0", true},      // the whole line
        {"SimCell SIM-4G 2.0\tbuild 7\r\nOK", "2.0", true},    // a tab after it
        {"SimCell\r\nA02 build 7\nOK\n", "A02 build 7", true}, // blanks inside the version
        {"SimCell\r\nRevision: 2.01\r\nOK\r\n", "2.0", false}, // "2.0" is not "2.01"
        {"SimCell\r\nRevision: 12.0\r\nOK\r\n", "2.0", false},
        {"SimCell\r\nRevision:2.0\r\nOK\r\n", "2.0", false},       // no blank before it
        {"SimCell\r\nRevision 2.0, 2.01\r\nOK\r\n", "2.0", false}, // a comma is no blank
        {"SimCell\r\nRev 2.01 2.0\r\nOK\r\n", "2.0", true},        // its second occurrence
        {"SimCell\r\nRevision: 1.0\r\nOK\r\n", "2.0", false},
        {"ATI\r\r\nSimCell 1.0\r\nOK\r\n", "ATI", false}, // the echo
        {"SimCell 1.0\r\nOK\r\n", "OK", false},           // the result code
        {"SimCell 1.0\r\nOK", "OK", false},
        {"SimCell OK\r\nOK\r\n", "OK", true},
        {"SimCell 2.0"s + '\0' + "\r\nOK", "2.0", false}, // a NUL is no blank
        {"", "2.0", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(answer_shows_version(c.answer, c.version), c.shown)
            << '"' << c.answer << "\" " << c.version;
    }
}

// The answer as a message shows it: its information lines, each escaped, in one line.
TEST(Dialogue, ShownAnswerIsItsInformationLinesEscaped)
{
    EXPECT_EQ(shown_answer("ATI\r\r\nSimCell SIM-4G\r\nRevision: 1.0\r\n\r\nOK\r\n"),
              "SimCell SIM-4G | Revision: 1.0");
    EXPECT_EQ(shown_answer("SimCell\x1b[2J\\\r\nOK\r\n"), "SimCell\\x1b[2J\\\\");
    EXPECT_EQ(shown_answer("AT\r\r\nOK\r\nATI\r\r\nSimCell SIM-4G\r\n\r\nOK\r\n"), "SimCell SIM-4G");
    EXPECT_EQ(shown_answer("\r\nERROR\r\n"), "ERROR"); // nothing else to show
    EXPECT_EQ(shown_answer("\r\n"), "");
}

// Answers every "AT" with `answer` until none comes for a second.
void answer_each_at(Peer &modem, std::string_view answer)
{
    for (;;) {
        try {
            modem.expect("AT\r\n", 1000);
        } catch (const std::runtime_error &) {
            return;
        }
        modem.send(answer);
    }
}

// After its restart the modem gets one "AT" an interval until it answers with a line "OK": ERROR,
// silence and noise only make it wait for the next round, and the whole wait has its limit.
TEST(Dialogue, WaitForAtOkAsksOnceAnIntervalUntilOk)
{
    constexpr int INTERVAL = 100; // ms
    constexpr int LIMIT = 1200;   // ms
    const struct {
        const char *name;
        std::function<void(Peer &)> modem;
        bool answered;
        int min_ats, max_ats;
        long long min_ms, max_ms;
    } cases[] = {
        {"answers at once",
         [](Peer &modem) {
             modem.expect("AT\r\n");
             modem.send("AT\r\r\nOK\r\n");
         },
         true, 1, 1, 0, 500},
        {"silent for 350 ms",
         [](Peer &modem) {
             modem.pause(350);
             modem.expect("AT\r\n");
             modem.send("\r\nOK\r\n");
         },
         true, 3, 6, 300, 900},
        {"ERROR three times at once",
         [](Peer &modem) {
             for (int i = 0; i < 3; ++i) {
                 modem.expect("AT\r\n");
                 modem.send("\r\nERROR\r\n");
             }
             modem.expect("AT\r\n");
             modem.send("\r\nOK\r\n");
         },
         true, 4, 4, 3 * INTERVAL - 50, 1000},
        {"OK inside a word", [](Peer &modem) { answer_each_at(modem, "\r\nBOOKING\r\n"); }, false,
         LIMIT / INTERVAL - 3, LIMIT / INTERVAL + 1, LIMIT - 50, LIMIT + 600},
        {"ERROR throughout", [](Peer &modem) { answer_each_at(modem, "\r\nERROR\r\n"); }, false,
         LIMIT / INTERVAL - 3, LIMIT / INTERVAL + 1, LIMIT - 50, LIMIT + 600},
        {"silent throughout", [](Peer &) {}, false, LIMIT / INTERVAL - 3, LIMIT / INTERVAL + 1, LIMIT - 50,
         LIMIT + 600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty = PtyPair::open();
        Peer peer(pty.master.get(), c.modem);
        const auto start = Clock::now();
        const bool answered =
            wait_for_at_ok(pty.slave.get(), start + std::chrono::milliseconds(LIMIT), INTERVAL);
        const long long elapsed = ms_since(start);
        const std::string wire = peer.finish();
        EXPECT_EQ(answered, c.answered);
        EXPECT_GE(elapsed, c.min_ms);
        EXPECT_LE(elapsed, c.max_ms);
        int ats = 0;
        for (std::size_t at = 0; wire.compare(at, 4, "AT\r\n") == 0; at += 4) {
            ++ats;
        }
        EXPECT_EQ(wire.size(), static_cast<std::size_t>(ats) * 4) << wire; // nothing but "AT"s
        EXPECT_GE(ats, c.min_ats);
        EXPECT_LE(ats, c.max_ats);
    }
}

// The identification after the restart: everything until the result code, whichever it is.
TEST(Dialogue, AskIdentificationCollectsUntilTheResultCode)
{
    const struct {
        std::vector<std::string> answer;
        std::string expected;
    } cases[] = {
        {{"\r\nSimCell SIM-4G\r\n", "Revision: 2.0\r\n\r\nOK\r\n", "late\r\n"},
         "\r\nSimCell SIM-4G\r\nRevision: 2.0\r\n\r\nOK\r\n"},
        {{"\r\nERROR\r\n"}, "\r\nERROR\r\n"},               // no information: until the silence
        {{"SimCell BOOK 2.0\r\n"}, "SimCell BOOK 2.0\r\n"}, // no result code: until the silence
        {{}, ""},
        // A late answer to an earlier "AT" ahead of the answer, the echo between them.
        {{"\r\nOK\r\n", "ATI\r\r\nSimCell SIM-4G 2.0\r\n\r\nOK\r\n", "late\r\n"},
         "\r\nOK\r\nATI\r\r\nSimCell SIM-4G 2.0\r\n\r\nOK\r\n"},
        {{"AT\r\r\nOK\r\n", "ATI\r\r\nSimCell SIM-4G 2.0\r\n\r\nOK\r\n", "late\r\n"}, // with its echo
         "AT\r\r\nOK\r\nATI\r\r\nSimCell SIM-4G 2.0\r\n\r\nOK\r\n"},
        {{"\r\nERROR\r\n\r\nSimC", "ell SIM-4G 2.0\r\n\r\nOK\r\n", "late\r\n"},
         "\r\nERROR\r\n\r\nSimCell SIM-4G 2.0\r\n\r\nOK\r\n"},
    };
    for (const auto &c : cases) {
        std::string answer;
        const Outcome outcome =
            exchange("ATI\r\n", c.answer, [&](int fd) { answer = ask_identification(fd, TIMEOUT); });
        EXPECT_EQ(answer, c.expected) << shown(c.answer);
        EXPECT_EQ(outcome.wire, "ATI\r\n");
        EXPECT_EQ(outcome.peer_error, "");
    }
}

// After its restart a modem answers the first "AT" only after the interval: the "AT" sent again
// meanwhile gets its "OK" once ATI has gone out, and the identification that follows is still the
// one the modem gave.
TEST(Dialogue, LateAnswerToAnAtSentAgainIsNoIdentification)
{
    constexpr int INTERVAL = 100; // ms
    PtyPair pty = PtyPair::open();
    Peer peer(pty.master.get(), [](Peer &modem) {
        modem.expect("AT\r\n");
        modem.expect("AT\r\n"); // the first had no answer within the interval
        modem.send("\r\nOK\r\n");
        modem.expect("ATI\r\n");
        modem.send("\r\nOK\r\n"); // the second "AT"'s
        modem.pause(60);
        modem.send("\r\nSimCell SIM-4G 2.0\r\n\r\nOK\r\n");
    });
    const int fd = pty.slave.get();
    ASSERT_TRUE(wait_for_at_ok(fd, Clock::now() + std::chrono::milliseconds(2000), INTERVAL));
    const std::string answer = ask_identification(fd, TIMEOUT);
    EXPECT_EQ(peer.finish(), "AT\r\nAT\r\nATI\r\n");
    EXPECT_EQ(peer.error(), "");
    EXPECT_TRUE(answer_shows_version(answer, "2.0")) << answer;
    EXPECT_EQ(shown_answer(answer), "SimCell SIM-4G 2.0");
}

} // namespace
} // namespace mf::testing
