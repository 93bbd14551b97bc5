// The update sequence, from the package to the modem's restart.
#include "flasher.h"

#include "locks.h"
#include "messages.h"
#include "modem_manager.h"
#include "package.h"
#include "port_users.h"
#include "signals.h"
#include "status.h"
#include "text.h"
#include "tty.h"

#include <optional>
#include <sys/stat.h>

namespace mf {

namespace {

// The transfer's progress goes to the status report beside the display.
std::function<void(const XmodemProgress &)> reported(std::function<void(const XmodemProgress &)> display)
{
    return [display = std::move(display)](const XmodemProgress &progress) {
        if (display) {
            display(progress);
        }
        status().progress(static_cast<std::uint64_t>(progress.sent),
                          static_cast<std::uint64_t>(progress.total));
    };
}

// Once the end of transmission has gone out the modem may hold the whole image: what it runs is
// unknown until its verdict.
std::function<void(const XmodemEvent &)> watched(std::function<void(const XmodemEvent &)> next)
{
    return [next = std::move(next)](const XmodemEvent &event) {
        if (event.kind == XmodemEventKind::eot_sent && status().outcome() == Outcome::unchanged) {
            status().set_outcome(Outcome::unknown);
        }
        if (next) {
            next(event);
        }
    };
}

// After the restart watch: the modem's tty opened and locked again, "AT" until it answers, then
// ATI, whose answer must show `version`. Prints the result; throws Fatal when the modem shows other
// firmware or does not answer.
void confirm_version(SerialPort &serial, const OpenedTty &before, const std::string &name,
                     const std::string &version, const FlasherOptions &options)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.confirm_answer_limit);
    std::optional<ReopenedTty> reopened = open_tty_after_restart(before, name, options.restart, deadline);
    std::string answer;
    if (reopened) {
        serial = std::move(reopened->port);
        lock_or_refuse(serial.fd.get(), reopened->path);
        if (wait_for_at_ok(serial.fd.get(), deadline, options.at_retry_interval)) {
            answer = ask_identification(serial.fd.get(), options.at_timeout, options.at_answer_limit);
        }
    }
    if (answer.empty()) {
        status().set_outcome(Outcome::not_confirmed);
        fatal("The modem did not answer after its restart: firmware %s is not confirmed.\n", version.c_str());
    }
    status().identification(true, answer);
    if (!answer_shows_version(answer, version)) {
        status().set_outcome(Outcome::not_confirmed);
        fatal("The modem restarted with other firmware: %s\n", shown_answer(answer).c_str());
    }
    status().set_outcome(Outcome::confirmed);
    say("The modem now runs firmware %s.\n", version.c_str());
}

} // namespace

void flasher(const char *device, const char *mountpoint, const FlasherOptions &options)
{
    status().phase(Phase::package);
    std::string checksum = read_checksum(mountpoint);
    std::string targets = read_targets(mountpoint);
    const std::optional<std::string> version = read_version(mountpoint);
    Fd firmware = open_firmware_file(mountpoint);
    // A corrupt image goes nowhere: the modem could only refuse it after the whole transfer.
    verify_firmware_checksum(mountpoint, firmware.get(), checksum);
    // Declared before the tty so that, on every way out, the tty is closed before ModemManager may
    // take the modem back.
    std::optional<ModemManagerInhibition> modem_manager;
    // A character device that is no modem port (/dev/null) is refused before anything reaches it.
    SerialPort serial = open_serial_device(device, options.restart.sysfs_dev_char);
    try {
        // One updater per modem: the tty, then the USB device (another of its ports), both
        // before a byte goes out. The USB device's lock is kept through the restart watch.
        lock_or_refuse(serial.fd.get(), device);
        struct stat tty {};
        const dev_t tty_device =
            ::fstat(serial.fd.get(), &tty) == 0 && S_ISCHR(tty.st_mode) ? tty.st_rdev : 0;
        // What identifies the modem is recorded now: the restart changes it. Its tty's kernel name
        // comes from the device number, whatever the device node is called.
        const WatchedModem modem = find_modem(path_basename(device).c_str(), options.restart, tty_device);
        Fd usb_lock;
        if (modem.usb) {
            usb_lock = lock_usb_device(modem.usb->path, options.restart.lock_dir);
        }
        // A modem that suspends in update mode drops the transfer.
        AutosuspendOff autosuspend_off(modem.usb);

        // Before the scan, so that a ModemManager that kept off has closed its port by then; held
        // through the restart watch, which ModemManager sees as the ports going and coming back.
        // ModemManager names the modem's ports as the kernel does.
        modem_manager.emplace(modem.tty_name);
        warn_about_other_port_users(device, serial.fd.get());

        // A stop asked for during the preparations (the locks, ModemManager, the scan, none of
        // which waits for the modem) ends the run here, as it would in the wait for the first
        // answer, but before a byte has gone to the modem.
        check_interrupt();
        const std::string identification = assert_device_matches_any_target(
            serial.fd.get(), targets, options.at_timeout, options.at_answer_limit);
        status().identification(false, identification);
        if (version && answer_shows_version(identification, *version)) {
            status().set_outcome(Outcome::already_current);
            say("The modem already runs firmware %s.\n", version->c_str());
            return;
        }
        check_cache_partition(serial.fd.get(), options.at_timeout, options.at_answer_limit);
        DialogueOptions dialogue = options;
        dialogue.xmodem.on_progress = reported(options.xmodem.on_progress);
        dialogue.xmodem.on_event = watched(options.xmodem.on_event);
        start_update_and_transmit_firmware(serial.fd.get(), firmware.get(), checksum.c_str(), dialogue);
        // The modem has given its verdict: the tty is released before it restarts. A USB modem's
        // tty that is still open when it goes away keeps its number taken, and the modem comes
        // back under the next free one.
        serial.close();
        // From here on the modem has the image; what the run knows of it after a termination
        // signal depends on whether the modem is away.
        bool gone = false;
        const char *interrupted_while = "the wait for its restart";
        try {
            status().phase(Phase::restart);
            std::optional<ModemReturn> where;
            try {
                where = wait_for_modem_restart(modem, options.restart, &gone);
            } catch (const Fatal &) {
                status().set_outcome(Outcome::unknown); // it went away and did not come back
                throw;
            }
            if (where && !where->usb_path.empty()) {
                autosuspend_off.follow(where->usb_path);
            }
            status().set_outcome(Outcome::accepted);
            if (version) {
                interrupted_while = "its confirmation";
                status().phase(Phase::confirm);
                const OpenedTty before{device, modem.tty_name, tty_device};
                confirm_version(serial, before, where ? where->tty_name : modem.tty_name, *version, options);
            }
        } catch (const Interrupted &interrupted) {
            status().set_outcome(gone ? Outcome::unknown : Outcome::accepted);
            if (!version) {
                throw; // ends the run with status 1 and no message, as it always has
            }
            fatal("The modem accepted the image; %s was interrupted by %s.\n", interrupted_while,
                  signal_name(interrupted.signal()).c_str());
        }
    } catch (const Fatal &failure) {
        // Closing a tty whose output is stalled (hardware flow control held) can wait for the
        // port's closing time, 30 s as a rule: the message goes out before the tty is released
        // (or, when standard output takes nothing, once its time is up).
        failure.report();
        finish_output(OUTPUT_FINISH_LIMIT);
        throw;
    }

    checksum.clear();
    targets.clear();
    firmware.reset();
    serial.close(); // the tty of the confirmation, before ModemManager may take the modem back
    modem_manager.reset();
}

} // namespace mf
