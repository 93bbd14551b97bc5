#include "flasher.h"

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>

#include "filehelper.h"
#include "messages.h"
#include "strhelper.h"

namespace mf {

namespace {

const char* executable = "modem-flasher";

std::string usage_text()
{
    return format_str("Usage: %s -a <device> <id> <firmware-image>\n"
                      "       %s -h\n"
                      "       %s <device>\n"
                      "\n"
                      " id              id of wwan modem (unused)\n"
                      " firmware-image  firmware file (must be named firmware)\n"
                      "\n"
                      " -a <device>     path to tty device (required)\n"
                      " -h              Display this help message\n",
                      executable, executable, executable);
}

void usage() { say("%s", usage_text().c_str()); }

// The path of the package file `name`, formed in a path buffer of PATH_BUFFER_SIZE bytes. A path
// that does not fit is refused with `open_message` (the file's open failure: path and error text)
// and "File name too long": cut short it would name another file.
std::string package_path(const char* mountpoint, const char* name, const char* open_message)
{
    char path[PATH_BUFFER_SIZE];
    const int length = std::snprintf(path, sizeof path, "%s/%s", mountpoint, name);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
        fatal(open_message, (std::string(mountpoint) + "/" + name).c_str(), std::strerror(ENAMETOOLONG));
    }
    return path;
}

// The open failure messages of the whole-file reader and of the image.
constexpr const char* FILE_OPEN_MESSAGE = "Cannot open file \"%s\". Error %s\n";
constexpr const char* IMAGE_OPEN_MESSAGE = "Cannot open %s. Error: %s\n";

// The absolute form of `path` with every symbolic link followed, or nothing (errno set).
std::optional<std::string> resolve_path(const char* path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path, nullptr), &std::free);
    if (!resolved) {
        return std::nullopt;
    }
    return std::string(resolved.get());
}

// Whether `text` holds nothing but whitespace ("C" locale).
bool is_blank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

void write_text(int fd, std::string_view text)
{
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
}

// Replaces the image path by its resolved form; returns only when the arguments are usable.
void validate_arguments(const char* device, std::string& firmware_image)
{
    if (device == nullptr) {
        fatal("device is required\n%s", usage_text().c_str());
    }
    const auto resolved = resolve_path(firmware_image.c_str());
    if (!resolved) {
        fatal("Invalid firmware file. Error: %s\n", std::strerror(errno));
    }
    firmware_image = *resolved;
}

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed (a daemon or an init script
// may start the tool so), so that nothing opened later, the tty above all, becomes standard input,
// output or error: messages and warnings would go to the modem.
void occupy_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        const int null = ::open("/dev/null", O_RDWR); // the lowest free descriptor: `fd` itself
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

std::string signal_name(int signal)
{
    if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
        return signal == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
    }
    if (const char* abbreviation = ::sigabbrev_np(signal)) {
        return std::string("SIG") + abbreviation;
    }
    return "signal " + std::to_string(signal);
}

} // namespace

std::string read_checksum(const char* mountpoint)
{
    const std::string path = package_path(mountpoint, "checksum.txt", FILE_OPEN_MESSAGE);
    std::string content = read_file_content(path.c_str());
    content.resize(std::strlen(content.c_str())); // the checksum is text: a NUL ends it
    trim_str(content);
    // The checksum goes into the update command as it stands: only hexadecimal digits may go
    // there, since a line end would start another command, ";" would chain one and '"' would
    // break quoting.
    const bool hexadecimal = std::all_of(content.begin(), content.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (content.size() != CHECKSUM_LENGTH || !hexadecimal) {
        fatal("Invalid checksum. Expected 32 byte MD5 hash\n");
    }
    return content;
}

std::string read_targets(const char* mountpoint)
{
    const std::string path = package_path(mountpoint, "targets", FILE_OPEN_MESSAGE);
    std::string content = read_file_content(path.c_str());
    content.resize(std::strlen(content.c_str()));
    return content;
}

Fd open_firmware_file(const char* mountpoint)
{
    const std::string path = package_path(mountpoint, "firmware", IMAGE_OPEN_MESSAGE);
    // A device is refused before it is opened: opening one can have effects of its own (a tape
    // rewinds, a modem port raises DTR).
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) {
        fatal("Cannot open %s. Error: %s\n", path.c_str(), std::strerror(errno));
    }
    if (S_ISCHR(before.st_mode) || S_ISBLK(before.st_mode)) {
        fatal("Cannot open %s. Error: %s\n", path.c_str(), "not a regular file");
    }
    // O_NONBLOCK only for the open itself, so that a FIFO put there meanwhile cannot block the run.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        fatal("Cannot open %s. Error: %s\n", path.c_str(), std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        fatal("Cannot open %s. Error: %s\n", path.c_str(), std::strerror(errno));
    }
    // A directory opens here and fails at its first read, during the transfer.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        fatal("Cannot open %s. Error: %s\n", path.c_str(), "not a regular file");
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void assert_device_matches_any_target(int fd, const std::string& targets, int timeout, int answer_limit)
{
    ::tcflush(fd, TCIOFLUSH);
    write_text(fd, "ATI\r\n");
    char modem_info[RESPONSE_BUFFER_SIZE];
    std::size_t received = 0;
    if (!read_until(fd, "OK", modem_info, sizeof modem_info, timeout, answer_limit, &received)) {
        fatal("Could not get modem information\n");
    }
    const std::string_view answer(modem_info, received); // NUL bytes included
    // Targets are lines. A line that is empty or holds only blanks (the lone CR of an empty line
    // in a CRLF file, a stray space) is no target: it would occur in every answer. Other lines are
    // compared as they stand, a trailing CR included.
    std::string_view rest(targets);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view target = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!is_blank(target) && answer.find(target) != std::string_view::npos) {
            return;
        }
    }
    fatal("This modem does not match any of the specified targets\n");
}

void check_cache_partition(int serial_fd, int timeout, int answer_limit)
{
    write_text(serial_fd, "AT+ULSTFILE=1,\"RAMDUMP\"\r\n");
    char buffer[RESPONSE_BUFFER_SIZE];
    std::size_t received = 0;
    if (!read_until(serial_fd, "OK\r\n", buffer, sizeof buffer, timeout, answer_limit, &received)) {
        fatal("Could not check modem\n");
    }
    ::tcflush(serial_fd, TCIFLUSH);
    const std::string_view answer(buffer, received); // NUL bytes included
    if (answer.find("+ULSTFILE:") == std::string_view::npos ||
        answer.find("+ULSTFILE: 0") != std::string_view::npos) {
        fatal("Modem check failed, update not possible\n");
    }
}

void start_update_and_transmit_firmware(int serial_fd, int firmware_fd, const char* checksum,
                                        const flasher_options& options)
{
    try {
        write_text(serial_fd, "AT+UFWUPD=");
        write_text(serial_fd, std::string_view(checksum, CHECKSUM_LENGTH));
        write_text(serial_fd, "\r\n");
        char buffer[RESPONSE_BUFFER_SIZE];
        if (!read_until(serial_fd, "ONGOING\r\n", buffer, sizeof buffer, options.at_timeout,
                        options.at_answer_limit)) {
            fatal("Could not start firmware update on modem\n");
        }
        ::tcflush(serial_fd, TCIFLUSH);
        say("Start transmission of firmware file. This will take some time.\n");
        if (!xmodem_transmit(serial_fd, firmware_fd, options.xmodem)) {
            xmodem_cancel(serial_fd, options.xmodem);
            fatal("Error in xmodem transmission\n");
        }
        say("Firmware transmission successfull.\n");
        if (!read_until(serial_fd, "OK", buffer, sizeof buffer, options.verdict_timeout)) {
            xmodem_cancel(serial_fd, options.xmodem);
            fatal("Firmware update failed on modem\n");
        }
    } catch (const Interrupted& interrupted) {
        // The modem may be in update mode: leave it clean before ending.
        xmodem_cancel(serial_fd, options.xmodem);
        fatal("Update interrupted by %s; the update was cancelled on the modem.\n",
              signal_name(interrupted.signal()).c_str());
    }
}

void wait_for_modem_restart(const char* device, const restart_options& options, dev_t tty_device)
{
    char file_path[PATH_BUFFER_SIZE];
    std::snprintf(file_path, sizeof file_path, "%s/%s/device", options.sysfs_tty, device);
    // The kernel's entry for the opened tty's device number is the modem's own, whatever name the
    // device node has (a container's /dev/modem, a bind mount) and whichever tty has the name.
    // Without one (a pseudo-terminal has none) the entry is found by the name.
    if (tty_device != 0) {
        char by_number[PATH_BUFFER_SIZE];
        std::snprintf(by_number, sizeof by_number, "%s/%u:%u/device", options.sysfs_dev_char, major(tty_device),
                      minor(tty_device));
        if (const auto resolved = resolve_path(by_number)) {
            std::snprintf(file_path, sizeof file_path, "%s", resolved->c_str());
        }
    }
    // Follow the physical device's own directory rather than the tty's link to it.
    if (const auto resolved = resolve_path(file_path)) {
        std::snprintf(file_path, sizeof file_path, "%s", resolved->c_str());
    }
    const int tick_ms = static_cast<int>(options.tick.count());
    struct stat directory_stat {};

    say("Wait for wwan modem to power off\n");
    for (int seconds = 0; ::stat(file_path, &directory_stat) == 0 && S_ISDIR(directory_stat.st_mode);
         ++seconds) {
        if (seconds >= options.power_off_duration) {
            say("Modem did not power off in time.\n");
            return;
        }
        sleep_ms(tick_ms);
    }
    say("Device powered off. Wait for it to power back on again.\n");
    for (int seconds = 0; ::stat(file_path, &directory_stat) != 0; ++seconds) {
        if (seconds >= options.power_on_duration) {
            fatal("Modem did not power back on in time.\n");
        }
        sleep_ms(tick_ms);
    }
    say("Modem was successfully restarted\n");
}

namespace {

// "512 B", "12.5 KiB", "3.4 MiB", "1.20 GiB".
void format_size(char* out, std::size_t size, double bytes)
{
    if (bytes < 1024) {
        std::snprintf(out, size, "%.0f B", bytes);
    } else if (bytes < 1024.0 * 1024) {
        std::snprintf(out, size, "%.1f KiB", bytes / 1024);
    } else if (bytes < 1024.0 * 1024 * 1024) {
        std::snprintf(out, size, "%.1f MiB", bytes / (1024.0 * 1024));
    } else {
        std::snprintf(out, size, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
    }
}

// "4:07" or "1:02:03".
void format_duration(char* out, std::size_t size, long long seconds)
{
    if (seconds >= 3600) {
        std::snprintf(out, size, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    } else {
        std::snprintf(out, size, "%lld:%02lld", seconds / 60, seconds % 60);
    }
}

} // namespace

std::string format_progress(const xmodem_progress& progress, std::chrono::milliseconds elapsed)
{
    const double seconds = static_cast<double>(elapsed.count()) / 1000;
    const bool rate_known = progress.sent > 0 && elapsed.count() > 0;
    const double rate = rate_known ? static_cast<double>(progress.sent) / seconds : 0;

    char sent[32], total[32], speed[32], time[32];
    format_size(sent, sizeof sent, static_cast<double>(progress.sent));
    format_size(total, sizeof total, static_cast<double>(progress.total));
    if (rate_known) {
        format_size(speed, sizeof speed, rate);
    } else {
        std::snprintf(speed, sizeof speed, "-- B");
    }

    if (progress.finished) {
        format_duration(time, sizeof time, elapsed.count() / 1000);
    } else if (rate_known && progress.total > 0) {
        const double left = std::max(0.0, static_cast<double>(progress.total - progress.sent) / rate);
        format_duration(time, sizeof time, static_cast<long long>(left + 0.5));
    } else {
        std::snprintf(time, sizeof time, "--:--");
    }
    // Running: "time left"; finished: "done in <total>" or "failed after <total>".
    char when[48];
    if (!progress.finished) {
        std::snprintf(when, sizeof when, "%s left", time);
    } else {
        std::snprintf(when, sizeof when, "%s %s", progress.succeeded ? "done in" : "failed after", time);
    }

    char line[256];
    if (progress.total > 0) {
        const long long percent = static_cast<long long>(progress.sent) * 100 / progress.total;
        std::snprintf(line, sizeof line, "%3lld%% %s of %s, %s/s, %s, %u re-sent", percent, sent, total, speed,
                      when, progress.resent);
    } else {
        // Size unknown (not a regular file): no percent and no time left.
        std::snprintf(line, sizeof line, "%s sent, %s/s, %s%s%u re-sent", sent, speed,
                      progress.finished ? when : "", progress.finished ? ", " : "", progress.resent);
    }
    return line;
}

namespace {

// The progress line on a terminal. Only one is active at a time: say() erases it through the hook.
class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;

    // The line is written through a descriptor of its own in non-blocking mode, so that a terminal
    // stopped with Ctrl-S (or a full pipe) costs a dropped redraw and never holds up the transfer.
    // The terminal's shared open file stays as it is, for the shell and every other user of it.
    ProgressLine(int fd, std::chrono::milliseconds interval)
        : fd_(fd), interval_(interval),
          own_(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine() { deactivate(); }

    void report(const xmodem_progress& progress)
    {
        const auto now = Clock::now();
        if (!started_) {
            started_ = true;
            start_ = now;
            active_ = this;
            set_before_say(&erase_active);
        }
        // Rate and time left count from the first block, not from the wait for the receiver.
        if (progress.started && !blocks_started_) {
            blocks_started_ = true;
            start_ = now;
        }
        if (progress.finished) {
            // After a failure the message printed meanwhile has erased the line and told the story;
            // a line still shown (or any success) is drawn one last time and ended.
            if (shown_ || progress.succeeded) {
                draw(progress, now, "\n");
            }
            shown_ = false;
            started_ = false;
            blocks_started_ = false;
            deactivate();
            return;
        }
        if (shown_ && now - last_draw_ < interval_) {
            return;
        }
        draw(progress, now, "");
        shown_ = true;
        last_draw_ = now;
    }

private:
    static void erase_active()
    {
        if (active_ != nullptr && active_->shown_) {
            active_->write_text("\r\x1b[K");
            active_->shown_ = false;
        }
    }

    void deactivate()
    {
        if (active_ == this) {
            active_ = nullptr;
            set_before_say(nullptr);
        }
    }

    void draw(const xmodem_progress& progress, Clock::time_point now, const char* end)
    {
        std::string text = format_progress(
            progress, std::chrono::duration_cast<std::chrono::milliseconds>(now - start_));
        // A line longer than the terminal would wrap, and "\r" could no longer redraw it.
        winsize size{};
        if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && text.size() >= size.ws_col) {
            text.resize(size.ws_col - 1);
        }
        std::string line = "\r";
        line += text;
        line += "\x1b[K"; // clear what a longer previous line left
        line += end;
        write_text(line);
    }

    // Writes what the terminal takes now; the rest is dropped (the next redraw starts afresh with
    // "\r" and clears to the end of the line).
    void write_text(std::string_view text) const
    {
        int fd = own_.get();
        int flags = -1;
        if (fd < 0) {
            // No descriptor of our own (no /proc): non-blocking just for the write.
            fd = fd_;
            flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
                return;
            }
        }
        while (!text.empty()) {
            const ssize_t n = ::write(fd, text.data(), text.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break; // a display that cannot be written now is no reason to stop the update
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        if (flags >= 0) {
            ::fcntl(fd, F_SETFL, flags);
        }
    }

    static inline ProgressLine* active_ = nullptr;

    int fd_;
    std::chrono::milliseconds interval_;
    Fd own_;
    bool started_ = false;
    bool blocks_started_ = false;
    bool shown_ = false;
    Clock::time_point start_;
    Clock::time_point last_draw_;
};

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, CloseDir>;

// The directory entry's name as a pid, or 0 when it is not one.
pid_t pid_from_name(const char* name)
{
    if (*name == '\0' || !str_is_numeric(name)) {
        return 0;
    }
    return static_cast<pid_t>(std::strtol(name, nullptr, 10));
}

// Whether any descriptor under `fd_dir` leads to the character device `device`.
bool has_device_open(const std::string& fd_dir, dev_t device)
{
    DirPtr dir(::opendir(fd_dir.c_str()));
    if (!dir) {
        return false;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        struct stat target {};
        if (::stat((fd_dir + "/" + entry->d_name).c_str(), &target) == 0 && S_ISCHR(target.st_mode) &&
            target.st_rdev == device) {
            return true;
        }
    }
    return false;
}

// The parent of `pid` from `proc`/<pid>/stat, or 0 when it cannot be read.
pid_t parent_of(const char* proc, pid_t pid)
{
    const std::string path = std::string(proc) + "/" + std::to_string(pid) + "/stat";
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char stat[512];
    const ssize_t n = fd ? ::read(fd.get(), stat, sizeof stat - 1) : -1;
    if (n <= 0) {
        return 0;
    }
    stat[n] = '\0';
    // "pid (comm) state ppid ...": the command may itself hold blanks and parentheses.
    const char* close = std::strrchr(stat, ')');
    int parent = 0;
    if (close == nullptr || std::sscanf(close + 1, " %*c %d", &parent) != 1) {
        return 0;
    }
    return static_cast<pid_t>(parent);
}

// This process and the chain of processes that started it. An ancestor that holds the port (a
// wrapper such as flock(1), or the update script itself) waits for this run to end rather than
// talking on the port, so it is no reason for a warning.
std::vector<pid_t> own_lineage(const char* proc)
{
    std::vector<pid_t> lineage{::getpid()};
    for (pid_t pid = ::getppid(); pid > 1 && lineage.size() < 64; pid = parent_of(proc, pid)) {
        if (std::find(lineage.begin(), lineage.end(), pid) != lineage.end()) {
            break;
        }
        lineage.push_back(pid);
    }
    return lineage;
}

// The first line of a /proc/<pid>/comm file (its size reads as 0, so it is read in one go), or "?"
// when the process ended meanwhile.
std::string command_name(const std::string& comm_path)
{
    Fd fd(::open(comm_path.c_str(), O_RDONLY | O_CLOEXEC));
    char name[64];
    const ssize_t n = fd ? ::read(fd.get(), name, sizeof name - 1) : -1;
    if (n <= 0) {
        return "?";
    }
    name[n] = '\0';
    std::string command(name);
    trim_str(command);
    return command;
}

} // namespace

std::function<void(const xmodem_progress&)> progress_display(int fd, std::chrono::milliseconds interval)
{
    auto line = std::make_shared<ProgressLine>(fd, interval);
    return [line](const xmodem_progress& progress) { line->report(progress); };
}

std::vector<port_user> find_other_port_users(int fd, const char* proc)
{
    std::vector<port_user> users;
    struct stat own {};
    if (::fstat(fd, &own) != 0 || !S_ISCHR(own.st_mode)) {
        return users;
    }
    DirPtr dir(::opendir(proc));
    if (!dir) {
        return users;
    }
    const std::vector<pid_t> lineage = own_lineage(proc);
    while (const dirent* entry = ::readdir(dir.get())) {
        const pid_t pid = pid_from_name(entry->d_name);
        if (pid == 0 || std::find(lineage.begin(), lineage.end(), pid) != lineage.end()) {
            continue;
        }
        const std::string base = std::string(proc) + "/" + entry->d_name;
        if (!has_device_open(base + "/fd", own.st_rdev)) {
            continue;
        }
        users.push_back({pid, command_name(base + "/comm")});
    }
    return users;
}

std::string printable(std::string_view text)
{
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            shown += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7f) {
            shown += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        }
    }
    return shown;
}

void warn_about_other_port_users(const char* device, int fd)
{
    const auto users = find_other_port_users(fd);
    for (const auto& user : users) {
        // Any process may give itself a name made of terminal control bytes.
        std::fprintf(stderr, "Warning: %s (pid %d) also has %s open; what it sends can disturb the update.\n",
                     printable(user.command).c_str(), static_cast<int>(user.pid), device);
    }
    if (!users.empty()) {
        std::fprintf(stderr, "Warning: stop it, or tell it to leave the port alone, until the update is over.\n");
    }
}

void flasher(const char* device, const char* mountpoint, const flasher_options& options)
{
    std::string checksum = read_checksum(mountpoint);
    std::string targets = read_targets(mountpoint);
    Fd firmware = open_firmware_file(mountpoint);
    SerialPort serial = open_serial_device(device);
    try {
        warn_about_other_port_users(device, serial.fd.get());

        assert_device_matches_any_target(serial.fd.get(), targets, options.at_timeout, options.at_answer_limit);
        check_cache_partition(serial.fd.get(), options.at_timeout, options.at_answer_limit);
        start_update_and_transmit_firmware(serial.fd.get(), firmware.get(), checksum.c_str(), options);
        struct stat tty {};
        const dev_t tty_device = ::fstat(serial.fd.get(), &tty) == 0 && S_ISCHR(tty.st_mode) ? tty.st_rdev : 0;
        wait_for_modem_restart(path_basename(device).c_str(), options.restart, tty_device);
    } catch (const Fatal& failure) {
        // Closing a tty whose output is stalled (hardware flow control held) can wait for the
        // port's closing time, 30 s as a rule: the message goes out before the tty is released.
        failure.report();
        throw;
    }

    checksum.clear();
    targets.clear();
    firmware.reset();
    serial.close();
}

int run(int argc, char** argv)
{
    occupy_standard_descriptors();
    // A log reader that has gone away must not end the update (with the modem left in update
    // mode): messages that cannot be written are dropped, and the run ends as it would anyway.
    std::signal(SIGPIPE, SIG_IGN);
    executable = argv[0];
    install_interrupt_handlers();
    try {
        const char* device = nullptr;
        std::string firmware_image;
        char file_path[PATH_BUFFER_SIZE] = {};

        optind = 0; // full reset of the parser, so run() can be called more than once
        int opt;
        while ((opt = ::getopt(argc, argv, "a:h")) != -1) {
            switch (opt) {
            case 'a':
                device = optarg;
                break;
            case 'h':
                usage();
                return 0;
            default:
                usage();
                return 1;
            }
        }

        if (argc == 2 && optind == 1) {
            // One-argument form: the image is `firmware` beside the program as invoked.
            device = argv[1];
            std::snprintf(file_path, sizeof file_path, "%s/firmware", path_dirname(argv[0]).c_str());
            firmware_image = file_path;
        } else {
            if (argc - optind != 2) {
                fatal("missing positional argument\n%s", usage_text().c_str());
            }
            firmware_image = argv[optind + 1]; // argv[optind] is the modem id, unused
        }

        validate_arguments(device, firmware_image);

        if (const auto resolved = resolve_path(device)) {
            std::snprintf(file_path, sizeof file_path, "%s", resolved->c_str());
        } else {
            std::snprintf(file_path, sizeof file_path, "%s", device);
        }

        flasher_options options;
        if (::isatty(STDERR_FILENO)) {
            options.xmodem.on_progress = progress_display(STDERR_FILENO);
        }
        flasher(file_path, path_dirname(firmware_image).c_str(), options);
        return 0;
    } catch (const Fatal& failure) {
        failure.report();
        return 1;
    } catch (const Interrupted&) {
        return 1;
    }
}

} // namespace mf
