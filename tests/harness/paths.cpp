/*
 * Builds the command lines with which tests start the built executables, reading its environment
 * variables anew at each call. The emulator's words come first, then the executable's path, then
 * its arguments. The updater's commands, the quoted shell line and the launcher script all draw on
 * executable_command(), so they share one prefix; a launcher keeps the prefix that was set when it
 * was written.
 */
#include "harness/paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace mf::testing {
namespace {

std::vector<std::string> emulator_words()
{
    std::vector<std::string> words;
    const char *prefix = std::getenv("MF_TEST_EMULATOR");
    std::istringstream split(prefix != nullptr ? prefix : "");
    // Splits on whitespace alone, so quotes do not hold a word together. An unset or blank
    // variable leaves the list empty, which callers take as no emulator.
    for (std::string word; split >> word;) {
        words.push_back(word);
    }
    // Only a bare first word is looked up, and one not found in PATH stays as it is.
    if (!words.empty() && words[0].find('/') == std::string::npos) {
        const std::string found = find_program(words[0]);
        if (!found.empty()) {
            words[0] = found;
        }
    }
    return words;
}

bool is_qemu(const std::vector<std::string> &emulator)
{
    // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so "qemu-arm" and
    // "/usr/bin/qemu-arm" both match.
    return !emulator.empty() && emulator[0].substr(emulator[0].rfind('/') + 1).starts_with("qemu-");
}

// Single quotes for the shell.
std::string shell_quoted(std::string_view word)
{
    std::string text = "'";
    for (const char c : word) {
        // A quote closes the string, adds an escaped quote and opens it again: it's becomes
        // 'it'\''s'.
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

} // namespace

std::string executable_path(std::string_view name)
{
    const char *dir = std::getenv("MF_TEST_EXECUTABLES");
    return std::string(dir != nullptr && *dir != '\0' ? dir : MF_BUILD_DIR) + "/" + std::string(name);
}

std::vector<std::string> executable_command(std::string_view name, const std::vector<std::string> &args,
                                            std::string_view argv0)
{
    std::vector<std::string> command = emulator_words();
    // The option must precede the program's path, after which qemu passes everything on. In other
    // cases argv0 has no effect here; without an emulator run_executable() applies it.
    if (!argv0.empty() && is_qemu(command)) {
        command.insert(command.end(), {"-0", std::string(argv0)});
    }
    command.push_back(name.find('/') == std::string_view::npos ? executable_path(name) : std::string(name));
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

std::vector<std::string> flasher_command(const std::vector<std::string> &args)
{
    return executable_command("modem-flasher", args);
}

std::vector<std::string> flasher_command(std::vector<std::string> before,
                                         const std::vector<std::string> &args)
{
    const std::vector<std::string> updater = flasher_command(args);
    before.insert(before.end(), updater.begin(), updater.end());
    return before;
}

bool emulator_sets_argv0()
{
    const std::vector<std::string> emulator = emulator_words();
    return emulator.empty() || is_qemu(emulator);
}

std::string shell_command(std::string_view name)
{
    std::string line;
    for (const std::string &word : executable_command(name)) {
        line += (line.empty() ? "" : " ") + shell_quoted(word);
    }
    return line;
}

std::string executable_launcher(std::string_view name, const std::string &dir)
{
    if (emulator_words().empty()) {
        return executable_path(name);
    }
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + std::string(name);
    // The temporary stream closes at the end of this statement, so the script is complete before
    // chmod. With exec, the emulator takes over the shell's process and receives signals sent to
    // it.
    std::ofstream(path) << "#!/bin/sh\nexec " << shell_command(name) << " \"$@\"\n";
    // simulate.sh --uart preloads the library it finds beside modem-sim.
    const std::string library = "libmodem-sim-uart.so";
    if (name == "modem-sim" && ::access(executable_path(library).c_str(), R_OK) == 0) {
        std::error_code error;
        // The error is dropped, so a link left by an earlier call for the same directory does not
        // throw.
        std::filesystem::create_symlink(executable_path(library), dir + "/" + library, error);
    }
    if (::chmod(path.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

std::string build_dir()
{
    return MF_BUILD_DIR;
}

std::string source_path(std::string_view name)
{
    return std::string(MF_SOURCE_DIR) + "/" + std::string(name);
}

std::string find_program(const std::string &program)
{
    const char *path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // For "/a:/bin" the entries start at 0 and 3; min() turns the npos after the last one into the
    // length 7, and start = 8 ends the loop.
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

} // namespace mf::testing
