/*
 * Runs the updater under simulate.sh against a simulated modem and gathers what came of it, or
 * starts the simulator alone and talks to it over its tty. run_update() takes its command line
 * from simulate_command(), starts the script, lets a callback act while it runs, then waits and
 * turns the files in the result directory into an UpdateRun. run_held_update() builds on that: its
 * callback waits until the updater blocks on a FIFO mounted by the wrapper command, signals it and
 * then releases it. transfer_on_wire() checks a recorded transfer byte for byte. FullPipe and
 * SimProcess stand apart from these runs and have their descriptors ready once constructed.
 */
#include "harness/sim.h"

#include "file.h"
#include "harness/line.h"
#include "harness/peer.h"
#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mf::testing {

// Splits at the first '=', so "a=b=c" gives key "a" with value "b=c". Lines without '=' are
// dropped, and a key that comes twice keeps its last value.
std::map<std::string, std::string> parse_report(const std::string &text)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return values;
}

const std::string &sim_unavailable_reason()
{
    // The lambda initialises a static, so the probe commands run once per process and later calls
    // return the stored answer.
    static const std::string reason = [] {
        for (const char *name : {"modem-sim", "modem-flasher"}) {
            if (::access(executable_path(name).c_str(), X_OK) != 0) {
                return executable_path(name) + " is not built (configure with -DMF_SIM=ON)";
            }
        }
        std::vector<std::string> probe{"/usr/bin/unshare", "--mount", "--propagation", "private"};
        if (::geteuid() != 0) {
            // These go right after the program name: they must be options of unshare, ahead of the
            // command it runs. Without root, the user namespace is what gives the right to mount.
            probe.insert(probe.begin() + 1, {"--user", "--map-root-user"});
        }
        // The probe does the same kind of mount as a real run, so a system that grants the
        // namespace but refuses the tmpfs is found out too.
        probe.insert(probe.end(), {"/bin/sh", "-c", "mount -t tmpfs none /sys"});
        if (::access(probe[0].c_str(), X_OK) != 0 || run_command(probe) != 0) {
            return std::string("no private mount namespace with a tmpfs over /sys here "
                               "(needs root or unprivileged user namespaces)");
        }
        return std::string();
    }();
    return reason;
}

std::string md5sum_of(const std::string &path)
{
    TempDir scratch;
    const std::string out = scratch / "md5";
    // md5sum reads standard input, so no file name gets into its output, and cut keeps the 32 hex
    // digits. The path stands in single quotes and must not contain one.
    run_command({"/bin/sh", "-c", "md5sum < '" + path + "' | cut -c1-32"}, out);
    std::string sum = read_file(out);
    while (!sum.empty() && (sum.back() == '\n' || sum.back() == ' ')) {
        sum.pop_back();
    }
    return sum;
}

// Walks the record with `at` as the cursor, building each expected frame from the image. `at` must
// not lie beyond the end of `record`, or compare() throws. An empty image has no frames and needs
// just the EOT.
std::optional<TransferOnWire> transfer_on_wire(const std::string &record, std::size_t at,
                                               const std::string &image)
{
    TransferOnWire transfer;
    // How many times `bytes` stand at `at` in a row, taken.
    const auto take = [&](const std::string &bytes) {
        std::size_t times = 0;
        // Moves the captured `at` past each match, so the next call starts where this one stopped.
        // `bytes` must not be empty, as the loop would then never end.
        for (; record.compare(at, bytes.size(), bytes) == 0; at += bytes.size()) {
            ++times;
        }
        return times;
    };
    // Eight bits wide on purpose: XMODEM block numbers start at 1 and go from 255 to 0.
    std::uint8_t number = 1;
    for (std::size_t offset = 0; offset < image.size(); ++number, ++transfer.frames) {
        // Example: 1500 bytes give one 1024-byte block and leave 476, which take four 128-byte
        // blocks. The last of these holds 92 bytes of image and 36 of padding, so the transfer has
        // 5 frames.
        const std::size_t block = image.size() - offset >= 1024 ? 1024 : 128;
        std::string data = image.substr(offset, block);
        data.resize(block, PAD);
        offset += block;
        // Neighbouring frames differ in their block number, so a second match here is the same
        // frame sent again and not the next block with equal data.
        const std::size_t times = take(frame(block == 1024 ? STX : SOH, number, data));
        if (times == 0) {
            return std::nullopt;
        }
        transfer.repeats += times - 1;
    }
    transfer.eots = take(std::string(1, EOT));
    if (transfer.eots == 0) {
        return std::nullopt;
    }
    transfer.end = at;
    return transfer;
}

void Package::write(const std::string &content, std::string_view targets, std::string_view checksum_override)
{
    image = content;
    make_package(dir.path(), image, "", targets);
    // The sum is taken from the firmware file, so make_package() has to come first. An empty
    // override means "compute it".
    checksum = checksum_override.empty() ? md5sum_of(firmware()) : std::string(checksum_override);
    write_file(dir / "checksum.txt", checksum + "\n");
}

std::vector<std::string> simulate_command(const std::string &results, const std::string &launchers,
                                          int limit_s, const std::vector<std::string> &sim_options,
                                          const std::vector<std::string> &script_options)
{
    std::vector<std::string> argv{
        "/bin/bash", source_path("tools/modem-sim/simulate.sh"),  "--dir",   results,
        "--sim",     executable_launcher("modem-sim", launchers), "--limit", std::to_string(limit_s)};
    argv.insert(argv.end(), script_options.begin(), script_options.end());
    // 60 s beyond the command's own limit, so that limit runs out first: 90 gives 150.
    argv.insert(argv.end(), {"--timeout", std::to_string(limit_s + 60)});
    argv.insert(argv.end(), sim_options.begin(), sim_options.end());
    // Has to stay last, because the caller appends the command to run directly after it.
    argv.push_back("--");
    return argv;
}

UpdateRun run_update(const Package &package, const std::vector<std::string> &sim_options, int limit_s,
                     const std::vector<std::string> &script_options, const std::vector<std::string> &command,
                     const std::function<void(const std::string &results)> &during)
{
    TempDir results;
    TempDir launchers;
    std::vector<std::string> argv =
        simulate_command(results.path(), launchers.path(), limit_s, sim_options, script_options);
    if (command.empty()) {
        const std::vector<std::string> updater = flasher_command({"-a", "@TTY@", "1", package.firmware()});
        argv.insert(argv.end(), updater.begin(), updater.end());
    } else {
        // A copy, since the word is edited. The 10 below is the length of "@FIRMWARE@", and one
        // occurrence per word is replaced. @TTY@ is passed on as it stands, as the tty is not
        // known here.
        for (std::string word : command) {
            if (const auto at = word.find("@FIRMWARE@"); at != std::string::npos) {
                word.replace(at, 10, package.firmware());
            }
            argv.push_back(word);
        }
    }
    UpdateRun run;
    // simulate.sh ends the updater after limit_s; the script itself gets the time to report.
    const auto script_limit = std::chrono::seconds(std::max(300, limit_s + 120));
    Child script = start(argv, results / "script.log");
    // Runs on this thread between start and wait, so the time it takes does not count against
    // script_limit. That limit is at least 300 s: a limit_s of 90 gives 300, one of 240 gives 360.
    if (during) {
        during(results.path());
    }
    const int script_status = script.wait(static_cast<int>(std::chrono::milliseconds(script_limit).count()));
    // A script status of 125 is stored as -125, which no process can exit with, so a test cannot
    // take it for the updater's own status.
    run.status = script_status == 125 ? -125 : std::stoi("0" + read_file(results / "status"));
    run.out = read_file(results / "stdout");
    run.err = read_file(results / "stderr") + read_file(results / "script.log");
    run.record = read_file(results / "record");
    run.record_after = read_file(results / "record-after");
    run.report = parse_report(read_file(results / "report"));
    run.sysfs = parse_report(read_file(results / "sysfs"));
    run.sim_log = read_file(results / "sim.log");
    const std::string sim_status = read_file(results / "sim.status");
    // std::stoi throws on an empty string, so an empty status becomes -1 first.
    run.sim_status = sim_status.empty() ? -1 : std::stoi(sim_status);
    // Read for every run, with or without --second; an empty status again gives -1.
    run.second.record = read_file(results / "second/record");
    run.second.record_after = read_file(results / "second/record-after");
    run.second.report = parse_report(read_file(results / "second/report"));
    run.second.sim_log = read_file(results / "second/sim.log");
    const std::string second_status = read_file(results / "second/sim.status");
    run.second.sim_status = second_status.empty() ? -1 : std::stoi(second_status);
    const std::string time = read_file(results / "time");
    if (const auto at = time.find("wall="); at != std::string::npos) {
        // Skips the five characters of "wall="; std::stod stops at the first character that is not
        // part of the number. Without the key, seconds stays 0.
        run.seconds = std::stod(time.substr(at + 5));
    }
    return run;
}

FullPipe::FullPipe() : path_(dir_ / "pipe")
{
    if (::mkfifo(path_.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo " + path_ + " failed");
    }
    // The reading end must be opened first: a non-blocking open for writing fails while a FIFO has
    // no reader, whereas one for reading succeeds without a writer.
    reader_.reset(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const Fd filler(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!reader_ || !filler || ::fcntl(filler.get(), F_SETPIPE_SZ, 4096) < 0) {
        throw std::runtime_error("cannot open " + path_);
    }
    // Byte by byte: the last page is full too, so that no write of any size fits.
    while (::write(filler.get(), ".", 1) == 1) {
        // Ends when a write would block. `filler` closes with the constructor, but the bytes stay
        // in the pipe because reader_ is open, and read_to_end() can later see end of file.
        ++filled_;
    }
}

std::string FullPipe::read_to_end(int limit_ms)
{
    std::string text;
    // One deadline for the whole call, so a writer that keeps sending cannot extend it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{reader_.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return text;
        }
        char buffer[4096];
        const ssize_t n = ::read(reader_.get(), buffer, sizeof buffer);
        // EAGAIN and EINTR just go round again. Buffered bytes are delivered before read() returns
        // 0, so nothing is lost when the writers have already gone.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return text; // every writer has closed it
        }
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
}

PreparationHold::PreparationHold() : fifo_(dir_ / "hold")
{
    if (::mkfifo(fifo_.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo " + fifo_ + " failed");
    }
}

std::vector<std::string> PreparationHold::command(const std::string &redirections) const
{
    // After exec the updater is the wrapper's process: its parent is the wrapper's.
    const std::string script = "echo $$ >'" + dir_ / "pid" + "' && mount --bind '" + fifo_ +
                               "' /proc/$PPID/stat && exec \"$@\" " + redirections;
    // "sh" becomes $0, so "$@" starts with the updater itself. The steps are joined by &&: if the
    // mount fails, the updater is not started. exec keeps the process id, so the number written
    // from $$ is also the updater's.
    return flasher_command({"/bin/sh", "-c", script, "sh"}, {"-a", "@TTY@", "1", "@FIRMWARE@"});
}

bool PreparationHold::reached(int limit_ms)
{
    // A FIFO opens for writing without waiting only once it has a reader: the updater.
    return holds_within(limit_ms, [this] {
        // A failed try leaves writer_ empty. The one that succeeds stays open, and as nothing is
        // written to it, the updater's read keeps waiting until release().
        writer_.reset(::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return static_cast<bool>(writer_);
    });
}

pid_t PreparationHold::pid() const
{
    const std::string text = read_file(dir_ / "pid");
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

HeldUpdateRun run_held_update(const Package &package, int signal, const std::string &redirections,
                              const std::function<void(const std::string &results)> &meanwhile,
                              int end_limit_ms)
{
    PreparationHold hold;
    HeldUpdateRun run;
    // Assigns the UpdateRun part alone. The callback has already set `held` and `ending` in the
    // same object by then, and assigning a whole HeldUpdateRun would wipe them.
    static_cast<UpdateRun &>(run) =
        run_update(package, {}, 60, {}, hold.command(redirections), [&](const std::string &results) {
            run.held = hold.reached();
            if (!run.held) {
                return; // the run ends by simulate.sh's time limit
            }
            if (meanwhile) {
                meanwhile(results);
            }
            const pid_t updater = hold.pid();
            // pid() gives 0 when no pid was written, and kill(0, ...) would signal the test's own
            // process group. The signal goes out before release(), so it meets the updater still
            // in the hold.
            if (signal != 0 && updater > 0) {
                ::kill(updater, signal);
            }
            const auto signalled = Clock::now();
            hold.release();
            // simulate.sh writes the updater's status as soon as it has ended.
            if (signal != 0 &&
                holds_within(end_limit_ms, [&] { return !read_file(results + "/status").empty(); })) {
                run.ending =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
            }
        });
    return run;
}

SimProcess::SimProcess(std::vector<std::string> options)
{
    std::vector<std::string> argv = executable_command("modem-sim");
    argv.insert(argv.end(), {"--ready", dir_ / "ready", "--report", dir_ / "report", "--timeout", "120"});
    argv.insert(argv.end(), options.begin(), options.end());
    // Owned from here on: a start that fails below ends the simulator with the half-made object.
    process_.emplace(start(argv, dir_ / "log"));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (read_file(dir_ / "ready").empty()) {
        // Also looks at the process, so a simulator that ended early is reported with its log at
        // once and not after 10 s.
        if (Clock::now() >= deadline || !process_->running()) {
            throw std::runtime_error("modem-sim did not start: " + read_file(dir_ / "log"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    tty_ = read_file(dir_ / "ready");
    tty_.erase(tty_.find('\n')); // the first line: the AT port's (a USB modem's ports follow)
    // O_NOCTTY keeps the simulator's terminal from becoming the controlling terminal of the test
    // process.
    line_.reset(::open(tty_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!line_) {
        throw std::runtime_error("cannot open " + tty_);
    }
}

void SimProcess::send(std::string_view bytes) const
{
    if (!mf::write_all(line_.get(), bytes)) {
        throw std::runtime_error("write to modem-sim failed");
    }
}

std::string SimProcess::receive(int silence_ms, int limit_ms) const
{
    return Line(line_.get()).drain(silence_ms, limit_ms);
}

namespace {

// Reads `fd` until `done` holds for what arrived, or `limit_ms` passed; what arrived, with the time
// each read came (ms since the call).
std::vector<std::pair<long long, std::string>>
receive_until(int fd, const std::function<bool(const std::string &)> &done, int limit_ms)
{
    std::vector<std::pair<long long, std::string>> pieces;
    std::string all;
    const auto start = Clock::now();
    // Tested on the whole text so far and before the first read, so a condition that already holds
    // for "" returns no pieces. The result does not tell a timeout from success; callers have to
    // look at the text.
    while (!done(all)) {
        pollfd entry{fd, POLLIN, 0};
        const auto left =
            limit_ms - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // End of file and errors end the collection quietly, and what came before is still
        // returned.
        if (n <= 0) {
            break;
        }
        pieces.emplace_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            std::string(buffer, static_cast<std::size_t>(n)));
        all += pieces.back().second;
    }
    return pieces;
}

} // namespace

std::string SimProcess::receive_through(std::initializer_list<std::string_view> endings, int limit_ms) const
{
    // Looks at the joined text, so an ending split over two reads ("O", then "K\r\n") is found. If
    // further bytes arrive in the same read as the ending, it does not match and reading goes on.
    const auto ended = [&](const std::string &all) {
        return std::any_of(endings.begin(), endings.end(),
                           [&](std::string_view end) { return all.ends_with(end); });
    };
    std::string all;
    for (const auto &piece : receive_until(line_.get(), ended, limit_ms)) {
        all += piece.second;
    }
    return all;
}

std::vector<std::pair<long long, std::string>> SimProcess::receive_timed(std::string_view needle,
                                                                         int limit_ms) const
{
    // The needle may stand anywhere, so the last piece can hold bytes beyond it.
    return receive_until(
        line_.get(), [&](const std::string &all) { return all.find(needle) != std::string::npos; }, limit_ms);
}

void expect_held_run_ended(const HeldUpdateRun &run, int signal)
{
    if (signal == 0) {
        EXPECT_EQ(run.status, 0) << run.describe();
        EXPECT_EQ(run.out, start_message + transmitted + restarted);
        EXPECT_EQ(run.report.at("image_verified"), "1");
    } else {
        EXPECT_EQ(run.status, 1) << run.describe();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.record, "") << "the modem was written to after the stop";
        // Needed beside the upper bound below, which the -1 of a run that did not end in time
        // would pass.
        EXPECT_GE(run.ending, 0) << "the run did not end";
        EXPECT_LT(run.ending, OUTPUT_FINISH_LIMIT + 3000);
    }
}

} // namespace mf::testing
