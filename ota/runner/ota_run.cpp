/*
 * Runs one modem firmware update for an adapter that reads key=value lines: checks the tty and who
 * has it open, starts modem-flasher, relays its output and turns its status lines into a verdict.
 * run() drives this: three pipes feed LineReaders in one poll loop, StatusLines keeps what the
 * status channel said, judge() makes a Firmware of it, and Records writes that to disk. The record
 * says "unknown" before the child starts and gets the verdict only after the child has been
 * reaped, so a run cut short leaves "unknown" behind. main() parses the options and sets up
 * signals first, or only checks a package.
 */
#include "ota_run.h"

#include "fd.h"
#include "file.h"
#include "messages.h"
#include "package.h"
#include "signals.h"
#include "text.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mf::ota {

std::string_view name_of(Firmware firmware)
{
    switch (firmware) {
    case Firmware::updated:
        return "updated";
    case Firmware::old:
        return "old";
    case Firmware::unknown:
        return "unknown";
    case Firmware::current:
        return "current";
    }
    return "unknown";
}

// The exit status carries the same verdict as the "firmware" line. 0 is kept for a completed
// update; a modem that already had the firmware gives 3, so a caller that tests only for 0 does
// not take it for an update.
int exit_status_of(Firmware firmware)
{
    switch (firmware) {
    case Firmware::updated:
        return 0;
    case Firmware::old:
        return 1;
    case Firmware::unknown:
        return 2;
    case Firmware::current:
        return 3;
    }
    return 2;
}

PortHolders classify_port_users(const std::vector<PortUser> &users, const char *proc)
{
    PortHolders holders;
    for (const PortUser &user : users) {
        // Any process can call itself ModemManager; the daemon runs as root.
        struct stat entry {};
        const std::string path = std::string(proc) + "/" + std::to_string(user.pid);
        // The owner of the process's directory under `proc` tells which user it runs as. When
        // stat() fails, as for a process that has just ended, the entry counts among the others,
        // and run() then refuses the update.
        const bool roots = ::stat(path.c_str(), &entry) == 0 && entry.st_uid == 0;
        (user.command == "ModemManager" && roots ? holders.modem_manager : holders.others).push_back(user);
    }
    return holders;
}

// Takes one line of the status channel and returns its event name, or "" for a line that is not a
// JSON object with a string "event". Fields with a missing or wrongly typed value are passed over
// without an exception, and the event name is still returned, so a caller has to look at the
// stored values too.
std::string StatusLines::take(std::string_view line)
{
    const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object() || !json.contains("event") || !json["event"].is_string()) {
        return "";
    }
    const std::string event = json["event"].get<std::string>();
    const auto text = [&](const char *key) {
        return json.contains(key) && json[key].is_string() ? json[key].get<std::string>() : std::string();
    };
    const auto number = [&](const char *key) -> std::optional<std::uint64_t> {
        if (json.contains(key) && json[key].is_number_unsigned()) {
            return json[key].get<std::uint64_t>();
        }
        return std::nullopt;
    };
    if (event == "start") {
        started_ = true;
    } else if (event == "modem-manager") {
        // A missing answer is stored as "", which run() treats like any answer other than
        // "kept-off".
        modem_manager_ = text("answer");
    } else if (event == "progress") {
        const auto sent = number("sent");
        const auto total = number("total");
        // The three values change together or not at all, so percent_ stays within 0 to 100 and
        // belongs to sent_ and total_. With sent 512 and total 2048 it becomes 25; a total of 0 is
        // dropped before the division.
        if (sent && total && *total > 0 && *sent <= *total) {
            sent_ = *sent;
            total_ = *total;
            percent_ = static_cast<int>(*sent * 100 / *total);
        }
    } else if (event == "result" && json.contains("exit_status") && json["exit_status"].is_number_integer()) {
        result_ = Result{json["exit_status"].get<int>(), text("outcome")};
    }
    return event;
}

// The order of the tests matters. Without a "start" event the modem was not touched, whatever else
// is known; with one but no result, nothing can be said. "unchanged" and "refused" mean the old
// firmware at any exit status, while the good outcomes count only with status 0: "accepted" with
// status 1 ends as unknown.
Firmware judge(const StatusLines &status)
{
    if (!status.started()) {
        return Firmware::old;
    }
    if (!status.result()) {
        return Firmware::unknown;
    }
    const Result &result = *status.result();
    if (result.outcome == "unchanged" || result.outcome == "refused") {
        return Firmware::old;
    }
    if (result.exit_status == 0 && (result.outcome == "accepted" || result.outcome == "confirmed")) {
        return Firmware::updated;
    }
    if (result.exit_status == 0 && result.outcome == "already-current") {
        return Firmware::current;
    }
    return Firmware::unknown;
}

bool ProgressLog::due(int percent, Clock::time_point now)
{
    // Both conditions have to hold: enough percent since the last logged step and enough time
    // since the last entry. Before the first entry last_ is empty, so only the step counts.
    if (percent < logged_ + PROGRESS_LOG_STEP || (last_ && now - *last_ < PROGRESS_LOG_INTERVAL)) {
        return false;
    }
    // Rounded down to a whole step so that later entries stay on the grid. Were the step 10, an
    // entry at 47 would set 40, and the next would be due from 50 instead of 57.
    logged_ = percent - percent % PROGRESS_LOG_STEP;
    last_ = now;
    return true;
}

namespace {

// One key=value line to the adapter; the value shown as printable() shows text, so that it stays
// one line whatever a process or the modem called itself.
void emit(int out, std::string_view key, std::string_view value)
{
    std::string line(key);
    line += '=';
    line += printable(value);
    line += '\n';
    write_all(out, line);
}

// The lines that came in on one descriptor; what is left of a line at its end counts as one.
class LineReader {
  public:
    explicit LineReader(Fd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }
    bool open() const { return static_cast<bool>(fd_); }

    // Reads what is there; calls `line` for each whole line and, at the end, for the rest.
    template <typename Take> void read(const Take &line)
    {
        // One read() for each call: run() calls this after poll() has reported the descriptor, and
        // anything beyond the 4096 bytes makes the next poll() return at once.
        std::array<char, 4096> buffer{};
        const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return;
        }
        // End of file and a real read error are treated alike: the unfinished line is delivered,
        // and closing the descriptor makes open() false, which is what lets run()'s loop end.
        if (n <= 0) {
            if (!pending_.empty()) {
                line(std::string_view(pending_));
                pending_.clear();
            }
            fd_.reset();
            return;
        }
        // A line may be spread over several reads. After "ab\ncd" the callback gets "ab" and "cd"
        // stays in pending_; a following "ef\n" then yields "cdef". The views handed out point
        // into pending_ and hold only during the callback, as the erase below moves the text.
        pending_.append(buffer.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string_view text(pending_.data() + start, end - start);
            if (!text.empty() && text.back() == '\r') {
                text.remove_suffix(1);
            }
            line(text);
        }
        pending_.erase(0, start);
    }

  private:
    Fd fd_;
    std::string pending_;
};

struct Pipe {
    Fd read;
    Fd write;
};

std::optional<Pipe> make_pipe()
{
    int fds[2];
    // Close-on-exec keeps the child from carrying the original pipe ends into modem-flasher. A
    // write end left open there would hold back end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Called through syscall(), which returns -1 with errno set on failure. The descriptor becomes
// readable when the process ends, so poll() can watch it beside the pipes.
int pidfd_open(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

constexpr int STATUS_FD = 3;

// Starts modem-flasher with its standard output, error and status channel (descriptor 3) on the
// pipes' write ends. It gets SIGTERM should this program end first.
pid_t start_flasher(const Options &options, Pipe &out, Pipe &err, Pipe &status)
{
    const std::string firmware = options.package + "/firmware";
    // The strings and the pointer array are built before fork(), because allocating memory is not
    // allowed in the child. argv points into `arguments`, which must not change after this.
    std::vector<std::string> arguments{
        options.flasher, "--status-fd", std::to_string(STATUS_FD), "-a", options.device, "1", firmware};
    std::vector<char *> argv;
    for (std::string &argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    // The child: only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have ended before prctl() took effect, and then the signal would not come. A
    // changed parent pid shows that case, and the child gives up before it touches the modem.
    if (::getppid() != parent) {
        ::_exit(127);
    }
    // A signal that was ignored when this program started it stays ignored in modem-flasher; the
    // others go back to their default action.
    for (const int signal : termination_signals()) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            ::signal(signal, SIG_DFL);
        }
    }
    if (::dup2(out.write.get(), STDOUT_FILENO) < 0 || ::dup2(err.write.get(), STDERR_FILENO) < 0 ||
        ::dup2(status.write.get(), STATUS_FD) < 0) {
        ::_exit(127);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
    }
    ::execv(options.flasher.c_str(), argv.data());
    ::_exit(127);
}

// The adapter's explanation of a run that failed, as error lines.
void explain(int out, Firmware firmware, const StatusLines &status, int wait_status)
{
    // Only the wording comes from the wait status; the verdict is already fixed. If execv() fails,
    // the child exits with 127 without a "start" event, so the text reads "modem-flasher failed
    // (exit status 127); the modem still runs its previous firmware".
    std::string how;
    if (WIFSIGNALED(wait_status)) {
        how = "ended by " + signal_name(WTERMSIG(wait_status));
    } else {
        how = "exit status " + std::to_string(WEXITSTATUS(wait_status));
    }
    switch (firmware) {
    case Firmware::old:
        emit(out, "error", "modem-flasher failed (" + how + "); the modem still runs its previous firmware");
        break;
    case Firmware::unknown:
        if (!status.result()) {
            emit(out, "error", "modem-flasher ended without its result (" + how + ");");
        } else {
            emit(out, "error", "modem-flasher failed (" + how + ") after the whole image reached the modem;");
        }
        // Ends the sentence begun by either line above, which is why both stop at a semicolon.
        emit(out, "error", "which firmware it runs now is unknown: check the modem before updating again");
        break;
    case Firmware::updated:
    case Firmware::current:
        break;
    }
}

// Replaces the file `path` with `lines`, whole or not at all; false (errno set) when it could not.
bool replace_file(const std::string &path, const std::string &lines)
{
    // The temporary file lies beside the target, since rename() replaces a file in one step only
    // within a file system. The content is synced before the rename, so that the final name does
    // not come to stand for data still missing on the disk.
    const std::string temporary = path + ".new";
    Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    const bool written = file && write_all(file.get(), lines) && ::fsync(file.get()) == 0;
    file.reset();
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // unlink() may change errno, and keep() prints the reason from it.
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    return true;
}

std::string record_line(std::string_view key, std::string_view value)
{
    return std::string(key) + "=" + printable(value) + "\n";
}

// The value of `key` in a record's text, "" when it has none.
std::string record_value(const std::string &text, std::string_view key)
{
    const std::string prefix = std::string(key) + "=";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        // The key is compared only at the start of a line, so looking for "version" does not hit
        // "confirmed_version=1.2". The first matching line wins, and a last line without a newline
        // is read too.
        if (text.compare(at, prefix.size(), prefix) == 0) {
            return text.substr(at + prefix.size(), end - at - prefix.size());
        }
        at = end + 1;
    }
    return "";
}

// The records of the run (--record) and of the modem (in --record-dir): what the modem runs as far
// as is known, kept whole through every step of the run.
class Records {
  public:
    Records(const Options &options, int out) : device_(options.device), out_(out)
    {
        if (!options.record.empty()) {
            paths_.push_back(options.record);
        }
        if (!options.record_dir.empty()) {
            const std::string modem = options.record_dir + "/" + record_file_name(options.device);
            // The version the modem last showed, as far as it still holds.
            try {
                // Has to be read before the first keep(), which overwrites this file. run() stores
                // "unknown" before the flasher starts and so drops the version there; from this
                // copy it can be put back if the modem turns out unchanged.
                last_shown_ = record_value(read_file_content(modem.c_str()), "confirmed_version");
            } catch (const Fatal &) {
                // No record yet (or none to read): no version known.
            }
            paths_.push_back(modem);
            // An existing directory is fine. Any other failure is reported but does not stop the
            // run; each later keep() then reports the write that fails.
            if (::mkdir(options.record_dir.c_str(), 0755) != 0 && errno != EEXIST) {
                emit(out_, "error",
                     "cannot create the record directory " + options.record_dir + ": " +
                         std::strerror(errno));
            }
        }
    }

    // Keeps what the run knows: `firmware`, modem-flasher's outcome, the version the modem showed.
    void keep(Firmware firmware, const std::string &outcome = "", const std::string &version = "")
    {
        // A run that changed nothing leaves the last version shown standing; any other forgets it
        // unless the modem showed one now.
        const std::string confirmed = !version.empty()            ? version
                                      : firmware == Firmware::old ? last_shown_
                                                                  : std::string();
        // With "1.2" as the version last shown, a verdict of old writes confirmed_version=1.2 and
        // unknown writes none. An update that showed 1.3 writes both version=1.3 and
        // confirmed_version=1.3.
        std::string lines = record_line("device", device_) + record_line("firmware", name_of(firmware));
        if (!outcome.empty()) {
            lines += record_line("outcome", outcome);
        }
        if (!version.empty()) {
            lines += record_line("version", version);
        }
        if (!confirmed.empty()) {
            lines += record_line("confirmed_version", confirmed);
        }
        for (const std::string &path : paths_) {
            if (!replace_file(path, lines)) {
                emit(out_, "error", "cannot write the record " + path + ": " + std::strerror(errno));
            }
        }
    }

  private:
    std::vector<std::string> paths_;
    std::string device_;
    std::string last_shown_; // by the modem, as the modem's record had it before this run
    int out_;
};

// Ends the run before modem-flasher starts: the modem keeps its firmware.
int refuse(Records &records, int out, const std::string &why)
{
    // Also used when fork() fails, after the record was already set to unknown; keep() then
    // returns it to old together with the version last shown.
    emit(out, "error", why);
    emit(out, "firmware", name_of(Firmware::old));
    records.keep(Firmware::old);
    return exit_status_of(Firmware::old);
}

} // namespace

std::string record_file_name(std::string_view device)
{
    std::string name;
    for (const char c : device) {
        // Slashes become underscores, so the name stays a single component inside the record
        // directory: "/dev/ttyUSB2" gives "_dev_ttyUSB2.record". The cast is needed because
        // isalnum() is undefined for negative char values.
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ? c : '_';
    }
    return name + ".record";
}

// Every check up to the start of modem-flasher leaves through refuse(), with the old firmware as
// verdict. Once the child runs, no path returns early: even a cancelled update is read to its end,
// reaped, judged and recorded.
int run(const Options &options, int out)
{
    emit(out, "device", options.device);
    Records records(options, out);
    const std::optional<struct stat> tty = look_before_open(options.device.c_str());
    if (!tty) {
        return refuse(records, out,
                      "the modem's tty " + options.device + " does not exist (" + std::strerror(errno) +
                          "); is the modem attached?");
    }
    if (!S_ISCHR(tty->st_mode)) {
        return refuse(records, out, "the modem's tty " + options.device + " is not a character device");
    }
    if (::access(options.flasher.c_str(), X_OK) != 0) {
        return refuse(records, out, options.flasher + " is not an executable");
    }

    // A program probing the port (a terminal, a script) during the transfer breaks it; ModemManager
    // alone is asked by modem-flasher to keep off the modem.
    const PortHolders holders = classify_port_users(find_other_port_users(*tty, options.proc), options.proc);
    // One foreign program is enough to make all these lines errors, ModemManager's included,
    // because the run is then refused. With ModemManager alone they are plain log lines and the
    // update goes on.
    for (const auto *group : {&holders.modem_manager, &holders.others}) {
        for (const PortUser &user : *group) {
            emit(out, holders.others.empty() ? "log" : "error",
                 user.command + " (pid " + std::to_string(user.pid) + ") has " + options.device + " open");
        }
    }
    if (!holders.others.empty()) {
        return refuse(records, out,
                      "not updating while another program uses the port; stop it, then update again");
    }
    if (!holders.modem_manager.empty()) {
        emit(out, "log", "modem-flasher asks ModemManager to keep off the modem during the update");
    }

    Fd client;
    if (options.client > 0) {
        // A pidfd stays tied to this one process, even if its number is used again later. A client
        // that cannot be opened counts as gone, and nothing has been started yet.
        client.reset(pidfd_open(options.client));
        if (!client) {
            return refuse(records, out, "the client (pid " + std::to_string(options.client) + ") is gone");
        }
    }

    auto out_pipe = make_pipe();
    auto err_pipe = make_pipe();
    auto status_pipe = make_pipe();
    if (!out_pipe || !err_pipe || !status_pipe) {
        return refuse(records, out, std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    // From modem-flasher's start until its verdict, the modem's firmware is not known for certain.
    records.keep(Firmware::unknown);
    const pid_t flasher = start_flasher(options, *out_pipe, *err_pipe, *status_pipe);
    if (flasher < 0) {
        return refuse(records, out, std::string("cannot start modem-flasher: ") + std::strerror(errno));
    }
    // The parent's copies of the write ends have to go, or the readers would not see end of file
    // after modem-flasher has ended and the loop below would wait forever.
    out_pipe->write.reset();
    err_pipe->write.reset();
    status_pipe->write.reset();
    std::array<LineReader, 3> readers{LineReader(std::move(out_pipe->read)),
                                      LineReader(std::move(err_pipe->read)),
                                      LineReader(std::move(status_pipe->read))};

    StatusLines status;
    ProgressLog progress_log;
    std::optional<int> last_percent;
    bool stopped = false;
    // Only asks modem-flasher to end. The poll loop keeps reading afterwards, so the result it
    // reports for the cancelled update still decides the verdict.
    const auto stop = [&](const std::string &why) {
        if (!why.empty()) {
            emit(out, "error", why);
        }
        ::kill(flasher, SIGTERM);
        stopped = true;
    };
    const auto take_status = [&](std::string_view line) {
        const std::string event = status.take(line);
        // Status lines can come far more often than the percentage moves, so a "progress" line
        // goes out only when the whole number differs from the last one sent.
        if (status.percent() && status.percent() != last_percent) {
            last_percent = status.percent();
            emit(out, "progress", std::to_string(*last_percent));
            if (progress_log.due(*last_percent, ProgressLog::Clock::now())) {
                emit(out, "progress_log",
                     "Sent " + std::to_string(*last_percent) + " % of the image (" +
                         std::to_string(status.sent()) + " of " + std::to_string(status.total()) + " bytes)");
            }
        }
        if (event == "modem-manager" && status.modem_manager()) {
            emit(out, "modem_manager", *status.modem_manager());
            // The answer matters only if ModemManager had the port open at the check above.
            // `stopped` prevents a second SIGTERM and a misleading reason when the update is
            // already being cancelled.
            if (!holders.modem_manager.empty() && *status.modem_manager() != "kept-off" && !stopped) {
                stop(
                    "ModemManager has " + options.device +
                    " open and did not keep off the modem; not updating (stop ModemManager, or mark the port "
                    "with the udev property ID_MM_DEVICE_IGNORE=1, then update again)");
            }
        }
    };

    // Runs until all three pipes have reached their end, not until the child exits, so output
    // still waiting in a pipe is not lost.
    while (std::any_of(readers.begin(), readers.end(), [](const LineReader &r) { return r.open(); })) {
        std::array<pollfd, 5> watched{};
        for (std::size_t i = 0; i < readers.size(); ++i) {
            watched[i] = {readers[i].fd(), POLLIN, 0};
        }
        watched[3] = {interrupt_descriptor(), POLLIN, 0};
        // poll() skips negative descriptors, so without a client this slot reports nothing.
        watched[4] = {client ? client.get() : -1, POLLIN, 0};
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (watched[3].revents != 0) {
            drain_interrupt_descriptor();
            // Passed on: modem-flasher cancels the update on the modem, as far as it has gone.
            ::kill(flasher, SIGTERM);
            stopped = true;
        }
        if (watched[4].revents != 0) {
            stop("the client (pid " + std::to_string(options.client) + ") ended; cancelling the update");
            // The pidfd of an ended process stays readable. Left in the set, it would make every
            // poll() return at once and send SIGTERM again each time.
            client.reset();
        }
        // modem-flasher writes a status line before the message that follows from the same step
        // (the last block's progress, then "Firmware transmission successfull."): the status channel
        // is read first, so that its lines keep their place among the messages.
        if (watched[2].revents != 0) {
            readers[2].read(take_status);
        }
        if (watched[0].revents != 0) {
            readers[0].read([&](std::string_view line) { emit(out, "log", line); });
        }
        if (watched[1].revents != 0) {
            readers[1].read([&](std::string_view line) { emit(out, "warning", line); });
        }
    }
    int wait_status = 0;
    // A signal caught while waiting interrupts waitpid(); without the retry, wait_status would
    // keep its 0 and read as a clean exit.
    while (::waitpid(flasher, &wait_status, 0) < 0 && errno == EINTR) {
    }

    // The verdict rests on the status channel alone, including the exit status named in its
    // "result" event; the one from waitpid() only serves explain().
    const Firmware firmware = judge(status);
    const std::string outcome = status.result() ? status.result()->outcome : "";
    if (!outcome.empty()) {
        emit(out, "outcome", outcome);
    }
    std::string shown;
    if (firmware == Firmware::updated || firmware == Firmware::current) {
        // The version the modem showed, where the package names one (modem-flasher compared it).
        try {
            // An "accepted" outcome updates the firmware without the modem having shown its
            // version, so none is reported or recorded as confirmed. If the package's version
            // cannot be read, the verdict stands and only the version is left out.
            if (const auto version = read_version(options.package.c_str());
                version && (outcome == "confirmed" || firmware == Firmware::current)) {
                shown = *version;
                emit(out, "version", shown);
            }
        } catch (const Fatal &) {
        }
    }
    explain(out, firmware, status, wait_status);
    emit(out, "firmware", name_of(firmware));
    records.keep(firmware, outcome, shown);
    return exit_status_of(firmware);
}

namespace {

constexpr const char *USAGE = "Usage: modem-flasher-ota [--flasher PATH] [--client PID] [--record FILE]\n"
                              "                         [--record-dir DIR] DEVICE PACKAGE-DIR\n"
                              "       modem-flasher-ota --check-package PACKAGE-DIR\n";

// modem-flasher beside this program, else on the PATH.
std::string default_flasher()
{
    if (const auto self = resolve_path("/proc/self/exe")) {
        const std::string beside = path_dirname(*self) + "/modem-flasher";
        if (::access(beside.c_str(), X_OK) == 0) {
            return beside;
        }
    }
    const char *path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        // An empty PATH entry stands for the current directory: "/a::/b" tries /a, then ".", then
        // /b.
        const std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        const std::string candidate = (dir.empty() ? "." : dir) + "/modem-flasher";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    // Nothing was found, so run() checks this bare name in the current directory and refuses the
    // update, naming it, if it is not there either.
    return "modem-flasher";
}

// The package checked as modem-flasher checks it before it opens the tty; what it would say.
int check_package(const std::string &dir, int out)
{
    try {
        const char *mountpoint = dir.c_str();
        const std::string checksum = read_checksum(mountpoint);
        // No value is used here; the call matters only for the Fatal it may throw, which makes the
        // package bad.
        read_targets(mountpoint);
        const std::optional<std::string> version = read_version(mountpoint);
        Fd firmware = open_firmware_file(mountpoint);
        verify_firmware_checksum(mountpoint, firmware.get(), checksum);
        if (version) {
            emit(out, "version", *version);
        }
        emit(out, "package", "good");
        return 0;
    } catch (const Fatal &failure) {
        std::string_view text = failure.what();
        // The trailing newlines go first, so the message does not end in an empty error line.
        // "a\nb\n" becomes error=a and error=b, the last piece being sent after the loop.
        while (!text.empty() && text.back() == '\n') {
            text.remove_suffix(1);
        }
        for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;
             text.remove_prefix(end + 1)) {
            emit(out, "error", text.substr(0, end));
        }
        emit(out, "error", text);
        emit(out, "package", "bad");
        return 1;
    }
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    Options options;
    std::vector<std::string_view> positional;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // An option that needs a value but stands last matches none of its branches and falls
        // through to the "-" test, which prints the usage. A value itself may begin with "-".
        const bool has_value = i + 1 < arguments.size();
        if (argument == "--help" || argument == "-h") {
            write_all(STDOUT_FILENO, USAGE);
            return 0;
        } else if (argument == "--check-package" && has_value && arguments.size() == 2) {
            return check_package(std::string(arguments[1]), STDOUT_FILENO);
        } else if (argument == "--flasher" && has_value) {
            options.flasher = arguments[++i];
        } else if (argument == "--record" && has_value) {
            options.record = arguments[++i];
        } else if (argument == "--record-dir" && has_value) {
            options.record_dir = arguments[++i];
        } else if (argument == "--client" && has_value) {
            const std::string pid(arguments[++i]);
            // Nine digits at most keep the number within an int (999999999 is below 2147483647),
            // so std::stoi() cannot throw. The empty string needs its own test because
            // str_is_numeric() accepts it.
            if (pid.empty() || pid.size() > 9 || !str_is_numeric(pid.c_str()) || std::stoi(pid) <= 0) {
                write_all(STDERR_FILENO, USAGE);
                // Usage errors return 64, which lies outside the 0 to 3 that stand for a verdict
                // on the firmware.
                return 64;
            }
            options.client = static_cast<pid_t>(std::stoi(pid));
        } else if (argument.starts_with("-")) {
            write_all(STDERR_FILENO, USAGE);
            return 64;
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.size() != 2) {
        write_all(STDERR_FILENO, USAGE);
        return 64;
    }
    options.device = positional[0];
    options.package = positional[1];
    if (options.flasher.empty()) {
        options.flasher = default_flasher();
    }
    // A stop is passed on to modem-flasher, which cancels the update on the modem; should whatever
    // started this program end, this program gets SIGTERM as well.
    install_interrupt_handlers();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::signal(SIGPIPE, SIG_IGN);
    // The handlers have to be in place before this call, which starts the child and polls the
    // interrupt descriptor. With SIGPIPE ignored, an adapter that stops reading makes writes fail
    // instead of ending this program, so the run still reaches its final record.
    return run(options, STDOUT_FILENO);
}

} // namespace mf::ota
