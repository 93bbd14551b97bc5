// The update sequence, from the package to the modem's restart.
#include "flasher.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <optional>

#include "filehelper.h"
#include "messages.h"
#include "modem_manager.h"
#include "strhelper.h"

namespace mf {

void wait_for_modem_restart(const char* device, const RestartOptions& options, dev_t tty_device)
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
    for (int ticks = 0; ::stat(file_path, &directory_stat) == 0 && S_ISDIR(directory_stat.st_mode); ++ticks) {
        if (ticks >= options.power_off_duration) {
            say("Modem did not power off in time.\n");
            // Not a failure: the image was accepted, and a modem that installs it without a
            // restart the host can see (or restarts faster than a tick) is still updated.
            return;
        }
        sleep_ms(tick_ms);
    }
    say("Device powered off. Wait for it to power back on again.\n");
    for (int ticks = 0; ::stat(file_path, &directory_stat) != 0; ++ticks) {
        if (ticks >= options.power_on_duration) {
            fatal("Modem did not power back on in time.\n");
        }
        sleep_ms(tick_ms);
    }
    say("Modem was successfully restarted\n");
}

void flasher(const char* device, const char* mountpoint, const FlasherOptions& options)
{
    std::string checksum = read_checksum(mountpoint);
    std::string targets = read_targets(mountpoint);
    Fd firmware = open_firmware_file(mountpoint);
    // Declared before the tty so that, on every way out, the tty is closed before ModemManager may
    // take the modem back.
    std::optional<ModemManagerInhibition> modem_manager;
    SerialPort serial = open_serial_device(device);
    try {
        // Before the scan, so that a ModemManager that kept off has closed its port by then; held
        // through the restart watch, which ModemManager sees as the ports going and coming back.
        modem_manager.emplace(path_basename(device));
        warn_about_other_port_users(device, serial.fd.get());

        assert_device_matches_any_target(serial.fd.get(), targets, options.at_timeout, options.at_answer_limit);
        check_cache_partition(serial.fd.get(), options.at_timeout, options.at_answer_limit);
        start_update_and_transmit_firmware(serial.fd.get(), firmware.get(), checksum.c_str(), options);
        struct stat tty {};
        const dev_t tty_device = ::fstat(serial.fd.get(), &tty) == 0 && S_ISCHR(tty.st_mode) ? tty.st_rdev : 0;
        wait_for_modem_restart(path_basename(device).c_str(), options.restart, tty_device);
    } catch (const Fatal& failure) {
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
    serial.close();
    modem_manager.reset();
}

} // namespace mf
