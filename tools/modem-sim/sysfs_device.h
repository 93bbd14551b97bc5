// The modem's device directory in sysfs, as the updater watches it: <root>/<name>/device is a
// symbolic link to a directory that disappears while the modem is powered off.
#pragma once

#include <string>

#include "sim_error.h"

namespace mf::sim {

class SysfsDevice {
public:
    // Creates <root>/<name>/device -> <root>/.modem-sim-<name>, the device directory. With
    // `require_tmpfs`, refuses (SetupError) unless <root> is a tmpfs, so that the real /sys is
    // never written to: the caller runs in a private mount namespace with a tmpfs over <root>.
    SysfsDevice(std::string root, std::string name, bool require_tmpfs);
    SysfsDevice(const SysfsDevice&) = delete;
    SysfsDevice& operator=(const SysfsDevice&) = delete;
    // Removes what the constructor created, unless keep() was called.
    ~SysfsDevice();

    // Leaves the device in place at the end: a restarted modem stays present for a host that
    // has not looked yet.
    void keep() { keep_ = true; }

    void power_off(); // the device directory disappears
    void power_on();  // and comes back
    const std::string& link_path() const { return link_; }
    const std::string& device_dir() const { return device_dir_; }

private:
    std::string root_;
    std::string tty_dir_;    // <root>/<name>
    std::string link_;       // <root>/<name>/device
    std::string device_dir_; // <root>/.modem-sim-<name>
    bool created_tty_dir_ = false;
    bool keep_ = false;
};

} // namespace mf::sim
