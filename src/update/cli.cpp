// The command line of modem-flasher and its exit status.
#include "cli.h"

#include "file.h"
#include "flasher.h"
#include "messages.h"
#include "progress.h"
#include "signals.h"
#include "status.h"
#include "text.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

namespace mf {

namespace {

const char *executable = "modem-flasher";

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

void usage()
{
    say("%s", usage_text().c_str());
}

// --help: the usage text of -h, then the long options.
void long_usage()
{
    say("%s"
        "\n"
        " --status-fd <n> write the run's status as JSON lines to descriptor n\n"
        " --help          Display this help message and the long options\n"
        " --version       Display the program's version\n",
        usage_text().c_str());
}

// The descriptor of --status-fd; returns only when it is an open descriptor.
int status_descriptor(const char *text)
{
    const std::string number = text;
    if (number.empty() || number.size() > 9 || !str_is_numeric(number.c_str())) {
        fatal("invalid status descriptor: %s\n%s", printable(number).c_str(), usage_text().c_str());
    }
    const int fd = std::stoi(number);
    if (::fcntl(fd, F_GETFD) == -1) {
        fatal("status descriptor %d is not open\n%s", fd, usage_text().c_str());
    }
    return fd;
}

// Opens the status channel on `fd` (see status.h): its lines go out as the messages do.
void open_status_channel(int fd)
{
    open_channel(fd);
    status().open(write_channel, MF_VERSION);
}

// The long options' codes (beyond any character getopt returns).
enum LongOption { STATUS_FD = 256, HELP, VERSION };
constexpr option LONG_OPTIONS[] = {{"status-fd", required_argument, nullptr, STATUS_FD},
                                   {"help", no_argument, nullptr, HELP},
                                   {"version", no_argument, nullptr, VERSION},
                                   {nullptr, 0, nullptr, 0}};

// Replaces the image path by its resolved form; returns only when the arguments are usable.
void validate_arguments(const char *device, std::string &firmware_image)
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

} // namespace

int run(int argc, char **argv)
{
    occupy_standard_descriptors();
    // A log reader that has gone away must not end the update (with the modem left in update
    // mode): messages that cannot be written are dropped, and the run ends as it would anyway.
    std::signal(SIGPIPE, SIG_IGN);
    executable = argv[0];
    install_interrupt_handlers();
    status().reset();
    return run_program(
        [argc, argv] {
            const char *device = nullptr;
            std::string firmware_image;
            const char *status_fd = nullptr;
            // The arguments the long options took: the one-argument form is told without them.
            int long_arguments = 0;

            optind = 0; // full reset of the parser, so run() can be called more than once
            int opt;
            while ((opt = ::getopt_long(argc, argv, "a:h", LONG_OPTIONS, nullptr)) != -1) {
                switch (opt) {
                case 'a':
                    device = optarg;
                    break;
                case 'h':
                    usage();
                    return 0;
                case STATUS_FD:
                    status_fd = optarg;
                    // "--status-fd N" takes two arguments, "--status-fd=N" one.
                    long_arguments += optarg == argv[optind - 1] ? 2 : 1;
                    break;
                case HELP:
                    long_usage();
                    return 0;
                case VERSION:
                    say("modem-flasher %s\n", MF_VERSION);
                    return 0;
                default:
                    usage();
                    return 1;
                }
            }
            if (status_fd != nullptr) {
                open_status_channel(status_descriptor(status_fd));
            }

            if (argc - long_arguments == 2 && optind - long_arguments == 1) {
                // One-argument form: the image is `firmware` beside the program as invoked.
                device = argv[optind];
                firmware_image = path_dirname(argv[0]) + "/firmware";
            } else {
                if (argc - optind != 2) {
                    fatal("missing positional argument\n%s", usage_text().c_str());
                }
                firmware_image = argv[optind + 1]; // argv[optind] is the modem id, unused
            }

            validate_arguments(device, firmware_image);

            // The path is never cut to fit: cut, it could name another tty. One too long for a path
            // fails where the tty is opened.
            const std::string device_path = resolve_path(device).value_or(device);

            FlasherOptions options;
            if (::isatty(STDERR_FILENO)) {
                options.xmodem.on_progress = progress_display(STDERR_FILENO);
            }
            flasher(device_path.c_str(), path_dirname(firmware_image).c_str(), options);
            return 0;
        },
        [](int exit_status) { status().finish(exit_status, last_message()); });
}

} // namespace mf
