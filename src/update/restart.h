// The restart watch: which device the modem is in sysfs, and following it as it goes and comes back.
#pragma once

#include "tty.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace mf {

constexpr int POWER_OFF_DURATION = 120; // s
constexpr int POWER_ON_DURATION = 120;  // s

// The restart watch: where the tty class lives in sysfs, the two durations (in ticks) and
// the length of one tick; where the per-device lock files go, and the device nodes named as the
// kernel names the ttys. The binary uses the defaults.
struct RestartOptions {
    const char *sysfs_tty = "/sys/class/tty";
    const char *sysfs_dev_char = "/sys/dev/char"; // entries by device number, MAJOR:MINOR
    const char *lock_dir = "/run/modem-flasher";
    const char *dev_dir = "/dev";
    int power_off_duration = POWER_OFF_DURATION;
    int power_on_duration = POWER_ON_DURATION;
    std::chrono::milliseconds tick = std::chrono::seconds(1);
};

// What identifies a USB modem, recorded before the update: the USB device directory above the
// tty (resolved, in sysfs) and its attributes, and the interface that carries the tty.
struct UsbModem {
    std::string path;
    std::string peer_port;        // resolved <path>/port/peer, "" when there is none
    std::string vendor;           // idVendor
    std::string product;          // idProduct (informative: new firmware may change it)
    std::string serial;           // "" when the device has none
    std::string devnum;           // the enumeration's number on its bus
    std::string interface_number; // bInterfaceNumber of the tty's interface
};

// The modem as the watch follows it.
struct WatchedModem {
    std::string tty_name;        // the tty's kernel name (see find_modem)
    std::string device_path;     // the directory watched when there is no USB device
    std::optional<UsbModem> usb; // the USB device above the tty, when there is one
};

// Where the modem came back.
struct ModemReturn {
    std::string tty_name; // the tty's kernel name now (for a modem without USB device: as before)
    std::string usb_path; // the USB device directory it came back at, "" without USB device
};

// Finds the modem behind the tty named `device` (its kernel name, or the device node's name):
// the entry for `tty_device` (the opened tty's device number, 0: unknown) under
// options.sysfs_dev_char is preferred to <options.sysfs_tty>/<device>, and gives the tty's kernel
// name; without that entry (a pseudo-terminal has none) the name is `device`. Looks at sysfs only.
WatchedModem find_modem(const char *device, const RestartOptions &options = {}, dev_t tty_device = 0);

// Watches the modem go and come back. A USB modem is off when its device directory is gone or
// holds another enumeration (devnum), and back when a device with its vendor (and serial) is at
// the same place or the peer port again and the tty's interface has a tty. Returns when it is
// back (where), or with nothing when it did not go away in time; throws Fatal when it went away
// and did not come back in time. `gone`, when given, is true from when the modem is seen off
// until it is back (for whoever catches a termination signal during the watch).
std::optional<ModemReturn> wait_for_modem_restart(const WatchedModem &modem,
                                                  const RestartOptions &options = {}, bool *gone = nullptr);

// find_modem, then the watch.
void wait_for_modem_restart(const char *device, const RestartOptions &options = {}, dev_t tty_device = 0);

// The tty the run opened at `device` (its path), with device number `number` (0: unknown).
struct OpenedTty {
    const char *device;
    std::string name; // its kernel name, WatchedModem::tty_name
    dev_t number;
};

// Opens the modem's tty again after the restart watch and puts it in raw mode: the tty now named
// `name` (ModemReturn::tty_name, or the name before when the watch saw no restart). It is looked
// for at `before.device` when it kept its name, and at <options.dev_dir>/<name>; only a character
// device that sysfs gives as that tty is opened: the entry for its number under
// options.sysfs_dev_char is named `name`, or else <options.sysfs_tty>/<name>/dev holds its
// number (where sysfs knows neither: the number before, when the name is the same). Looks once a
// tick (udev may make the node late, a tty that is going away does not open) until `deadline`;
// nothing when no tty opened by then. Throws Interrupted on a termination signal.
struct ReopenedTty {
    SerialPort port;
    std::string path; // where it was opened
};
std::optional<ReopenedTty> open_tty_after_restart(const OpenedTty &before, const std::string &name,
                                                  const RestartOptions &options,
                                                  std::chrono::steady_clock::time_point deadline);

// Keeps USB autosuspend off (power/control "on") while it lives and puts the old value back when
// it ends, at the device's directory of the moment (follow() it to where the modem came back).
// Does nothing for a modem without USB device or without a writable power/control.
class AutosuspendOff {
  public:
    explicit AutosuspendOff(const std::optional<UsbModem> &usb);
    AutosuspendOff(const AutosuspendOff &) = delete;
    AutosuspendOff &operator=(const AutosuspendOff &) = delete;
    ~AutosuspendOff();

    void follow(const std::string &usb_path) { path_ = usb_path; }

  private:
    std::string path_; // the USB device directory, "" when nothing is to be put back
    std::string old_value_;
};

} // namespace mf
