// The command line of modem-flasher and its exit status.
#include "cli.h"

#include "file.h"
#include "flasher.h"
#include "messages.h"
#include "progress.h"
#include "signals.h"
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
    return run_program([argc, argv] {
        const char *device = nullptr;
        std::string firmware_image;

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
    });
}

} // namespace mf
