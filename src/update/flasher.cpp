// The update sequence, from the package to the modem's restart.
#include "flasher.h"

#include "locks.h"
#include "messages.h"
#include "modem_manager.h"
#include "package.h"
#include "port_users.h"
#include "text.h"
#include "tty.h"

#include <optional>
#include <sys/stat.h>

namespace mf {

void flasher(const char *device, const char *mountpoint, const FlasherOptions &options)
{
    std::string checksum = read_checksum(mountpoint);
    std::string targets = read_targets(mountpoint);
    Fd firmware = open_firmware_file(mountpoint);
    // A corrupt image goes nowhere: the modem could only refuse it after the whole transfer.
    verify_firmware_checksum(mountpoint, firmware.get(), checksum);
    // Declared before the tty so that, on every way out, the tty is closed before ModemManager may
    // take the modem back.
    std::optional<ModemManagerInhibition> modem_manager;
    SerialPort serial = open_serial_device(device);
    try {
        // One updater per modem: the tty, then the USB device (another of its ports), both
        // before a byte goes out. The USB device's lock is kept through the restart watch.
        lock_or_refuse(serial.fd.get(), device);
        struct stat tty {};
        const dev_t tty_device =
            ::fstat(serial.fd.get(), &tty) == 0 && S_ISCHR(tty.st_mode) ? tty.st_rdev : 0;
        // What identifies the modem is recorded now: the restart changes it.
        const WatchedModem modem = find_modem(path_basename(device).c_str(), options.restart, tty_device);
        Fd usb_lock;
        if (modem.usb) {
            usb_lock = lock_usb_device(modem.usb->path, options.restart.lock_dir);
        }
        // A modem that suspends in update mode drops the transfer.
        AutosuspendOff autosuspend_off(modem.usb);

        // Before the scan, so that a ModemManager that kept off has closed its port by then; held
        // through the restart watch, which ModemManager sees as the ports going and coming back.
        modem_manager.emplace(path_basename(device));
        warn_about_other_port_users(device, serial.fd.get());

        assert_device_matches_any_target(serial.fd.get(), targets, options.at_timeout,
                                         options.at_answer_limit);
        check_cache_partition(serial.fd.get(), options.at_timeout, options.at_answer_limit);
        start_update_and_transmit_firmware(serial.fd.get(), firmware.get(), checksum.c_str(), options);
        // The modem has given its verdict: the tty is released before it restarts. A USB modem's
        // tty that is still open when it goes away keeps its number taken, and the modem comes
        // back under the next free one.
        serial.close();
        if (const auto where = wait_for_modem_restart(modem, options.restart);
            where && !where->usb_path.empty()) {
            autosuspend_off.follow(where->usb_path);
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
    modem_manager.reset();
}

} // namespace mf
