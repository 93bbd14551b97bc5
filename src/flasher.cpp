/*
 * Updates a modem's firmware over its serial tty. run() turns the command line into a device path
 * and a package directory, and flasher() takes them through the steps in order. The checksum, the
 * targets and the image are opened before the port, so an unreadable package ends the run with
 * nothing sent. The modem must then match a target and pass a file check before the image goes out
 * by XMODEM, and its restart is followed in sysfs. A step that fails calls fatal(), whose
 * exception unwinds to run(), which prints the message and returns 1.
 */
#include "flasher.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "filehelper.h"
#include "strhelper.h"

namespace mf {

namespace {

// The name shown in the usage text; run() replaces it with argv[0], and the pointer is kept, not
// the characters.
const char* executable = "modem-flasher";

// Kept apart from usage() because the argument errors append the same text to their own message.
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

// The text goes through "%s" because it contains argv[0], where a percent sign must not be read as
// a format.
void usage() { say("%s", usage_text().c_str()); }

// Formats into a path buffer of PATH_BUFFER_SIZE bytes: longer paths are cut to 4095 characters.
std::string package_path(const char* mountpoint, const char* name)
{
    char path[PATH_BUFFER_SIZE];
    std::snprintf(path, sizeof path, "%s/%s", mountpoint, name);
    return path;
}

// The absolute form of `path` with every symbolic link followed, or nothing (errno set).
std::optional<std::string> resolve_path(const char* path)
{
    // With a null buffer realpath() allocates the result itself, so it is owned here and released
    // with free().
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path, nullptr), &std::free);
    if (!resolved) {
        return std::nullopt;
    }
    return std::string(resolved.get());
}

void write_text(int fd, std::string_view text)
{
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
}

// Replaces the image path by its resolved form; returns only when the arguments are usable.
void validate_arguments(const char* device, std::string& firmware_image)
{
    // Null when the two-argument form was used without -a; the one-argument form has set it
    // already.
    if (device == nullptr) {
        fatal("device is required\n%s", usage_text().c_str());
    }
    const auto resolved = resolve_path(firmware_image.c_str());
    if (!resolved) {
        fatal("Invalid firmware file. Error: %s\n", std::strerror(errno));
    }
    firmware_image = *resolved;
}

const char* signal_name(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

} // namespace

// Returns exactly CHECKSUM_LENGTH characters or throws. start_update_and_transmit_firmware()
// relies on this: it sends that many bytes from a bare pointer without looking for the end. The
// length is the sole check made here, after surrounding white space has been trimmed.
std::string read_checksum(const char* mountpoint)
{
    const std::string path = package_path(mountpoint, "checksum.txt");
    std::string content = read_file_content(path.c_str());
    content.resize(std::strlen(content.c_str())); // the checksum is text: a NUL ends it
    trim_str(content);
    if (content.size() != CHECKSUM_LENGTH) {
        fatal("Invalid checksum. Expected 32 byte MD5 hash\n");
    }
    return content;
}

// The text is cut at its first NUL but not trimmed, so spaces within or around a line stay part of
// that target. An empty file is accepted here and fails later, as it can match no modem.
std::string read_targets(const char* mountpoint)
{
    const std::string path = package_path(mountpoint, "targets");
    std::string content = read_file_content(path.c_str());
    content.resize(std::strlen(content.c_str()));
    return content;
}

// The caller owns the returned descriptor, which stands at the start of the image. The type is
// checked on the open descriptor, so the answer holds for the very file that will be sent.
Fd open_firmware_file(const char* mountpoint)
{
    const std::string path = package_path(mountpoint, "firmware");
    // O_NONBLOCK only for the open itself, so that a FIFO cannot block the run.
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

SerialPort open_serial_device(const char* device)
{
    SerialPort port;
    // O_NOCTTY keeps the modem's tty from becoming the controlling terminal of this process.
    port.fd.reset(::open(device, O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC));
    if (!port.fd) {
        fatal("Cannot open serial device %s. Error: %s\n", device, std::strerror(errno));
    }
    // A regular file or a FIFO named as the device would take the AT commands as data (the file
    // grows by "ATI\r\n"): anything that is not a terminal is refused before a byte is written.
    if (!::isatty(port.fd.get())) {
        fatal("Cannot open serial device %s. Error: %s\n", device, std::strerror(ENOTTY));
    }
    // Done after the terminal check, since raw mode is a terminal setting; what set_raw_mode()
    // returns travels with the descriptor in the SerialPort.
    port.saved = set_raw_mode(port.fd.get());
    return port;
}

// Returns when some target line occurs anywhere in the modem's answer to ATI, compared byte for
// byte with case. It throws when no answer ends in OK within the timeout or when no line matches.
void assert_device_matches_any_target(int fd, const std::string& targets, int timeout)
{
    ::tcflush(fd, TCIOFLUSH);
    write_text(fd, "ATI\r\n");
    char modem_info[RESPONSE_BUFFER_SIZE];
    if (!read_until(fd, "OK", modem_info, sizeof modem_info, timeout)) {
        fatal("Could not get modem information\n");
    }
    const std::string_view answer(modem_info);
    // Targets are lines; runs of line feeds separate them and make no empty target.
    std::string_view rest(targets);
    // With targets "A\n\nB" the passes take "A", then an empty line, then "B", after which the
    // rest is empty. The empty line has to be skipped, because an empty string is found in any
    // answer and would let every modem through.
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view target = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!target.empty() && answer.find(target) != std::string_view::npos) {
            return;
        }
    }
    fatal("This modem does not match any of the specified targets\n");
}

// Passes when the answer holds "+ULSTFILE:" and does not hold "+ULSTFILE: 0". It runs before the
// update command, so a modem that is refused here has not been told to start one.
void check_cache_partition(int serial_fd, int timeout)
{
    write_text(serial_fd, "AT+ULSTFILE=1,\"RAMDUMP\"\r\n");
    char buffer[RESPONSE_BUFFER_SIZE];
    if (!read_until(serial_fd, "OK\r\n", buffer, sizeof buffer, timeout)) {
        fatal("Could not check modem\n");
    }
    ::tcflush(serial_fd, TCIFLUSH);
    if (std::strstr(buffer, "+ULSTFILE:") == nullptr || std::strstr(buffer, "+ULSTFILE: 0") != nullptr) {
        fatal("Modem check failed, update not possible\n");
    }
}

// Starts the update, sends the image and waits for the modem's final OK. A Fatal thrown inside the
// try block is not caught by the handler below, so a failed transfer is cancelled once and its own
// message is kept.
void start_update_and_transmit_firmware(int serial_fd, int firmware_fd, const char* checksum,
                                        const flasher_options& options)
{
    try {
        write_text(serial_fd, "AT+UFWUPD=");
        // Sent as three writes, but the modem sees one command line, which ends at the "\r\n".
        write_text(serial_fd, std::string_view(checksum, CHECKSUM_LENGTH));
        write_text(serial_fd, "\r\n");
        char buffer[RESPONSE_BUFFER_SIZE];
        if (!read_until(serial_fd, "ONGOING\r\n", buffer, sizeof buffer, options.at_timeout)) {
            fatal("Could not start firmware update on modem\n");
        }
        ::tcflush(serial_fd, TCIFLUSH);
        say("Start transmission of firmware file. This will take some time.\n");
        if (!xmodem_transmit(serial_fd, firmware_fd, options.xmodem)) {
            // The cancel has to come first, as fatal() throws and nothing after it runs.
            xmodem_cancel(serial_fd, options.xmodem);
            fatal("Error in xmodem transmission\n");
        }
        say("Firmware transmission successfull.\n");
        // The transfer's end is not yet success: the modem still has to report OK, and this wait
        // has its own limit, verdict_timeout.
        if (!read_until(serial_fd, "OK", buffer, sizeof buffer, options.verdict_timeout)) {
            xmodem_cancel(serial_fd, options.xmodem);
            fatal("Firmware update failed on modem\n");
        }
    } catch (const Interrupted& interrupted) {
        // The modem may be in update mode: leave it clean before ending.
        xmodem_cancel(serial_fd, options.xmodem);
        // Turns the interruption into a Fatal, so that run() prints which signal ended the update;
        // an Interrupted that reaches run() ends it without a message.
        fatal("Update interrupted by %s; the update was cancelled on the modem.\n",
              signal_name(interrupted.signal()));
    }
}

// `device` is the tty's bare name, as it becomes one part of a sysfs path. The loop counters count
// ticks, so the limits are seconds only while a tick lasts one second.
void wait_for_modem_restart(const char* device, const restart_options& options)
{
    char file_path[PATH_BUFFER_SIZE];
    std::snprintf(file_path, sizeof file_path, "%s/%s/device", options.sysfs_tty, device);
    // Follow the physical device's own directory rather than the tty's link to it.
    if (const auto resolved = resolve_path(file_path)) {
        std::snprintf(file_path, sizeof file_path, "%s", resolved->c_str());
    }
    const int tick_ms = static_cast<int>(options.tick.count());
    struct stat directory_stat {};

    say("Wait for wwan modem to power off\n");
    // With a limit of 3 the directory is looked at four times with three pauses between. If it is
    // gone at the first look, the loop ends at once.
    for (int seconds = 0; ::stat(file_path, &directory_stat) == 0 && S_ISDIR(directory_stat.st_mode);
         ++seconds) {
        if (seconds >= options.power_off_duration) {
            // Not a failure: the function returns normally and the run still ends with status 0.
            say("Modem did not power off in time.\n");
            return;
        }
        sleep_ms(tick_ms);
    }
    say("Device powered off. Wait for it to power back on again.\n");
    for (int seconds = 0; ::stat(file_path, &directory_stat) != 0; ++seconds) {
        if (seconds >= options.power_on_duration) {
            // Unlike a missing power-off, this ends the run with status 1, although the modem has
            // already reported OK.
            fatal("Modem did not power back on in time.\n");
        }
        sleep_ms(tick_ms);
    }
    say("Modem was successfully restarted\n");
}

// Everything from the package is read or opened before the port, so a package error leaves the
// modem untouched. The image and the port stay open until the restart has been followed.
void flasher(const char* device, const char* mountpoint, const flasher_options& options)
{
    std::string checksum = read_checksum(mountpoint);
    std::string targets = read_targets(mountpoint);
    Fd firmware = open_firmware_file(mountpoint);
    SerialPort serial = open_serial_device(device);

    assert_device_matches_any_target(serial.fd.get(), targets, options.at_timeout);
    check_cache_partition(serial.fd.get(), options.at_timeout);
    start_update_and_transmit_firmware(serial.fd.get(), firmware.get(), checksum.c_str(), options);
    wait_for_modem_restart(path_basename(device).c_str(), options.restart);

    checksum.clear();
    targets.clear();
    firmware.reset();
    serial.close();
}

int run(int argc, char** argv)
{
    executable = argv[0];
    install_interrupt_handlers();
    try {
        const char* device = nullptr;
        std::string firmware_image;
        char file_path[PATH_BUFFER_SIZE] = {};

        // With optind at 0, glibc's getopt() starts afresh and leaves it at 1 or more.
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

        // optind is still 1 when no option was consumed. For a lone "--" it is 2, so that call
        // goes on to the missing argument error.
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

        // The restart check looks the tty up in sysfs by its base name, so a link under another
        // name must be followed first. If that fails, the path is used as given and opening it
        // reports the error.
        if (const auto resolved = resolve_path(device)) {
            std::snprintf(file_path, sizeof file_path, "%s", resolved->c_str());
        } else {
            std::snprintf(file_path, sizeof file_path, "%s", device);
        }

        // Only the directory of the resolved image is passed on; flasher() opens the entry named
        // "firmware" there, with checksum.txt and targets beside it.
        flasher(file_path, path_dirname(firmware_image).c_str());
        return 0;
    } catch (const Fatal& failure) {
        std::fputs(failure.what(), stdout);
        std::fflush(stdout);
        return 1;
    } catch (const Interrupted&) {
        return 1;
    }
}

} // namespace mf
