// Where the tests find the executables they start, and how they start them: every built executable
// goes through executable_command(), so the same test binary can run executables built for another
// machine under an emulator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mf::testing {

// The command that starts the built executable `name` (modem-flasher, modem-sim, xmodem-send,
// xmodem-recv, modem-port-users; a name with a slash is a path, taken as it is): the words of the test
// program's environment variable MF_TEST_EMULATOR (split on spaces, the first one looked up in PATH; none by
// default), then the executable's path in the directory MF_TEST_EXECUTABLES (default: this build's
// directory), then `args`. With `argv0`, the program is to see that as its argv[0] (qemu's -0; an emulator
// without such an option cannot do it: see emulator_sets_argv0()).
std::vector<std::string> executable_command(std::string_view name, const std::vector<std::string> &args = {},
                                            std::string_view argv0 = {});

// The updater's command line with `args`: the command that starts it (see executable_command())
// and then `args`.
std::vector<std::string> flasher_command(const std::vector<std::string> &args);

// `before` (a command that runs the rest of its arguments), then flasher_command(args).
std::vector<std::string> flasher_command(std::vector<std::string> before,
                                         const std::vector<std::string> &args);

// executable_command(name) as one line of shell words, each quoted.
std::string shell_command(std::string_view name);

// The executable's own path, without the emulator: for checks on the file itself.
std::string executable_path(std::string_view name);

// True unless an emulator stands in front of the executables that cannot give them an argv[0] of
// the test's choosing.
bool emulator_sets_argv0();

// A script in `dir`, named `name`, that runs executable_command(name) with its arguments: for
// whatever starts the executable by one path (simulate.sh, an OTA client, a configuration file).
// Returns its path; without an emulator, the executable's own path (and writes nothing).
std::string executable_launcher(std::string_view name, const std::string &dir);

// The build tree these tests belong to (what `cmake --install` installs from).
std::string build_dir();

// A file of the source tree, by its path relative to the tree's top.
std::string source_path(std::string_view name);

// The full path of `program` found in PATH, or "" when it is not installed.
std::string find_program(const std::string &program);

} // namespace mf::testing
