#include "port_users_tool.h"

#include "file.h"
#include "port_users.h"
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace mf {

int run_port_users(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::printf("Usage: modem-port-users DEVICE\n");
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "Usage: modem-port-users DEVICE\n");
        return 2;
    }
    const char *device = argv[1];
    // Looked at, never opened: no driver open, no modem control lines raised.
    const auto info = look_before_open(device);
    if (!info) {
        std::fprintf(stderr, "modem-port-users: %s: %s\n", device, std::strerror(errno));
        return 2;
    }
    if (!S_ISCHR(info->st_mode)) {
        std::fprintf(stderr, "modem-port-users: %s is not a character device\n", device);
        return 2;
    }
    const auto users = find_other_port_users(*info);
    for (const auto &user : users) {
        // Any process may give itself a name made of control bytes and line ends: shown escaped, as
        // in the update tool's warning, so that it can neither drive a terminal nor forge a line.
        std::printf("%s (pid %d) has %s open\n", printable(user.command).c_str(), static_cast<int>(user.pid),
                    device);
    }
    std::fflush(stdout);
    return users.empty() ? 0 : 1;
}

} // namespace mf
