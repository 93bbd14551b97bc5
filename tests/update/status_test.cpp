// The status report: its lines, the progress's pace, the result.
#include "harness/status.h"
#include "status.h"

#include <gtest/gtest.h>

namespace mf::testing {
namespace {

using namespace std::chrono_literals;

// A report whose lines are kept, on a clock the test moves.
struct Recorded {
    std::string text;
    std::chrono::steady_clock::time_point now{};
    StatusReport report;

    Recorded()
    {
        report.open([this](std::string_view line) { text += line; }, "9.8.7", [this] { return now; });
    }
    std::vector<nlohmann::json> lines() const { return status_lines(text); }
};

TEST(Status, FirstLineNamesTheFormatAndTheLastTheResult)
{
    Recorded run;
    run.report.phase(Phase::update_mode);
    run.report.modem_manager(ModemManagerAnswer::kept_off);
    run.report.set_outcome(Outcome::already_current);
    run.report.finish(0, "The modem already runs firmware 2.0.");
    run.report.phase(Phase::restart); // after the result: nothing more
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), 4u) << run.text;
    EXPECT_EQ(lines[0], nlohmann::json::parse(
                            R"({"event":"start","format":1,"program":"modem-flasher","version":"9.8.7"})"));
    EXPECT_EQ(lines[1], nlohmann::json::parse(R"({"event":"phase","phase":"update-mode"})"));
    EXPECT_EQ(lines[2], nlohmann::json::parse(R"({"event":"modem-manager","answer":"kept-off"})"));
    EXPECT_EQ(lines[3],
              nlohmann::json::parse(R"({"event":"result","exit_status":0,"outcome":"already-current",
                                                  "message":"The modem already runs firmware 2.0."})"));
}

// The first report and the total always go out; in between at most one a second, and only when
// more was sent.
TEST(Status, ProgressAtTheStartAtMostOnceASecondAndAtTheEnd)
{
    Recorded run;
    const struct {
        std::chrono::milliseconds at;
        std::uint64_t sent;
        bool written;
    } steps[] = {
        {0ms, 0, true},         {0ms, 0, false},        {400ms, 1024, false},  {1000ms, 2048, true},
        {1500ms, 3072, false},  {2100ms, 3072, true},   {2200ms, 4096, false}, {2300ms, 10240, true},
        {2400ms, 10240, false}, {5000ms, 10240, false},
    };
    std::uint64_t expected_lines = 1; // the start line
    for (const auto &step : steps) {
        run.now = std::chrono::steady_clock::time_point(step.at);
        run.report.progress(step.sent, 10240);
        expected_lines += step.written ? 1 : 0;
        const auto lines = run.lines();
        ASSERT_EQ(lines.size(), expected_lines)
            << "at " << step.at.count() << " ms, " << step.sent << " sent";
        if (step.written) {
            EXPECT_EQ(lines.back(),
                      (nlohmann::json{{"event", "progress"}, {"sent", step.sent}, {"total", 10240}}));
        }
    }
}

// Whatever bytes the modem sends, every line is ASCII JSON, and the text reads as the messages
// show it.
TEST(Status, ModemTextBecomesPrintableJson)
{
    Recorded run;
    const std::string answer = "\r\nSimCell \"SIM-4G\" \\ \x01\x1b[2J \xff\xc3\x28 caf\xc3\xa9\r\nOK\r\n";
    run.report.identification(false, answer);
    run.report.identification(true, std::string("\0nul", 4));
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["when"], "before");
    EXPECT_EQ(
        lines[1]["answer"],
        "\\x0d\\x0aSimCell \"SIM-4G\" \\\\ \\x01\\x1b[2J \\xff\\xc3( caf\\xc3\\xa9\\x0d\\x0aOK\\x0d\\x0a");
    EXPECT_EQ(lines[2]["when"], "after");
    EXPECT_EQ(lines[2]["answer"], "\\x00nul");
}

TEST(Status, WithoutAChannelOnlyTheOutcomeIsKept)
{
    StatusReport report;
    report.phase(Phase::transfer);
    report.progress(0, 10);
    report.set_outcome(Outcome::refused);
    report.finish(1, "Firmware update failed on modem");
    EXPECT_FALSE(report.is_open());
    EXPECT_EQ(report.outcome(), Outcome::refused);
    EXPECT_EQ(name_of(report.outcome()), "refused");
}

} // namespace
} // namespace mf::testing
