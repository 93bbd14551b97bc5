/*
 * Plays the modem's end of a pseudo-terminal on its own thread, and supplies the packages,
 * captured messages, signal handlers and executable runs that go with it. Input is appended to one
 * buffer, and a cursor marks how much the script has consumed, so bytes that arrive early wait for
 * a later step. A step's failure ends the script and is kept as text. The buffer and that text
 * have no lock: finish() joins the thread before using the buffer, and error() is to be read after
 * that.
 */
#include "harness/peer.h"

#include "harness/line.h"
#include "harness/update.h"
#include "signals.h"

#include <csignal>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace mf::testing {

SaidMessages::SaidMessages()
{
    set_message_sink([this](std::string_view text) {
        const std::lock_guard lock(mutex_);
        text_ += text;
    });
}

SaidMessages::~SaidMessages()
{
    // The sink holds this object's address, so it must be gone before the members are.
    set_message_sink({});
}

std::string SaidMessages::text() const
{
    const std::lock_guard lock(mutex_);
    return text_;
}

void make_package(const std::string &dir, std::string_view firmware, std::optional<std::string_view> checksum,
                  std::string_view targets)
{
    std::filesystem::create_directories(dir);
    // A given checksum is written exactly as passed, without an added line end; only the computed
    // one gets it.
    write_file(dir + "/checksum.txt", checksum ? std::string(*checksum) : md5_hex(firmware) + "\n");
    write_file(dir + "/targets", targets);
    write_file(dir + "/firmware", firmware);
}

void Peer::expect(std::string_view needle, int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Searching from the cursor after every read finds a needle split across two reads. With
        // "abcOKxyz" received, expect("OK") moves the cursor to 5, dropping "abc" for later steps,
        // and read_bytes(3) then returns "xyz".
        const auto at = received_.find(needle, cursor_);
        if (at != std::string::npos) {
            cursor_ = at + needle.size();
            return;
        }
        if (!fill(deadline)) {
            throw std::runtime_error("peer: no \"" + std::string(needle) + "\" in \"" +
                                     received_.substr(cursor_) + "\"");
        }
    }
}

std::string Peer::read_bytes(std::size_t count, int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (received_.size() - cursor_ < count) {
        if (!fill(deadline)) {
            throw std::runtime_error("peer: fewer than " + std::to_string(count) + " bytes");
        }
    }
    std::string bytes = received_.substr(cursor_, count);
    cursor_ += count;
    return bytes;
}

std::string Peer::finish(int quiet_ms)
{
    // The thread must have ended before Line reads, or both would compete for the same bytes. A
    // script still running is not interrupted: the join waits until it returns or a step times
    // out.
    stop();
    received_ += Line(fd_).drain(quiet_ms);
    return received_;
}

void Peer::body(const Script &script)
{
    try {
        script(*this);
    } catch (const std::exception &failure) {
        // An exception leaving a thread's function would terminate the whole test program.
        error_ = failure.what();
    }
    // Reading on keeps the record complete and the tool from blocking on a full terminal buffer.
    // The 10 ms slices bound how long stop() waits here.
    while (!stopping_) {
        fill(Clock::now() + std::chrono::milliseconds(10));
    }
}

bool Peer::fill(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
        return false;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
        // A hung-up descriptor polls as ready at once, so without this wait body()'s loop would
        // spin.
        std::this_thread::sleep_until(deadline); // hung up: nothing more will come
        return false;
    }
    received_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

void Peer::stop()
{
    stopping_ = true;
    // finish() and then the destructor both come here; the second call finds the thread already
    // joined.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void answer_until_cancelled(Peer &modem, std::string_view identification, std::string_view checksum,
                            char start, const std::function<void()> &at_ati)
{
    modem.expect(ATI);
    // Runs while the tool is still waiting for its identification.
    if (at_ati) {
        at_ati();
    }
    modem.send(identification);
    modem.expect(LISTING);
    modem.send("+ULSTFILE: \"RAMDUMP\",1\r\nOK\r\n");
    modem.expect(update_command(checksum));
    modem.send("ONGOING\r\n");
    // A timed-out expect() leaves the cursor in place, so a cancel line arriving across two tries
    // is still found. After 50 tries of 200 ms, about 10 s, the script ends without an error.
    for (int i = 0; i < 50; ++i) {
        modem.send(std::string(1, start));
        try {
            modem.expect(XMODEM_CANCEL_LINE, 200);
            return;
        } catch (const std::runtime_error &) {
        }
    }
}

InterruptHandlers::InterruptHandlers()
{
    install_interrupt_handlers();
}

InterruptHandlers::~InterruptHandlers()
{
    for (const int signal : termination_signals()) {
        ::signal(signal, SIG_DFL);
    }
    // Comes after the handlers are removed, so none of them can record another interrupt
    // afterwards.
    clear_interrupt();
}

std::string usage_text(const std::string &name)
{
    return "Usage: " + name + " -a <device> <id> <firmware-image>\n       " + name + " -h\n       " + name +
           " <device>\n\n id              id of wwan modem (unused)\n firmware-image  firmware file (must be "
           "named firmware)\n\n -a <device>     path to tty device (required)\n -h              Display this "
           "help message\n";
}

ProcessResult run_flasher(const std::vector<std::string> &args, const std::string &cwd,
                          const std::string &argv0)
{
    return run_executable("modem-flasher", args, cwd, argv0);
}

ProcessResult run_executable(std::string_view name, const std::vector<std::string> &args,
                             const std::string &cwd, const std::string &argv0)
{
    std::vector<std::string> command = executable_command(name, args, argv0);
    const std::string path = command.front();
    // One word more than the arguments means no emulator: one argument gives 2 words, but 5 under
    // a one-word qemu prefix with -0. The path was saved above, so replacing the first word does
    // not change which file is started.
    if (!argv0.empty() && command.size() == args.size() + 1) {
        command.front() = argv0; // no emulator: the executable itself sees it
    }
    Child child(path, command, cwd);
    return child.finish();
}

} // namespace mf::testing
