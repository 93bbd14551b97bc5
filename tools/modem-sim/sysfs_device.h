// The modem's device directory in sysfs, as the updater watches it: <root>/<name>/device is a
// symbolic link to a directory that disappears while the modem is powered off.
#pragma once

#include "sim_error.h"

#include <string>

namespace mf::sim {

// What the modem's restart does to the host's view of it in sysfs.
class DeviceTree {
  public:
    virtual ~DeviceTree() = default;
    virtual void power_off() = 0;
    virtual void power_on() = 0;
    // The ttys of a device that came back without them (a tty that shows up after its interface).
    virtual void ttys_appear() {}
    // Leaves the tree in place at the end: a restarted modem stays present for a host that has
    // not looked yet.
    virtual void keep() = 0;
    // USB: the AT port's tty name and the device's power/control now ("" when there is none).
    virtual std::string at_tty() const { return ""; }
    virtual std::string power_control() const { return ""; }
    // One line for the log.
    virtual std::string describe() const = 0;
};

// The plain layout: a tty with no USB device above it (a board's UART).
class SysfsDevice : public DeviceTree {
  public:
    // Creates <root>/<name>/device -> <root>/.modem-sim-<name>, the device directory. With
    // `require_tmpfs`, refuses (SetupError) unless <root> is a tmpfs, so that the real /sys is
    // never written to: the caller runs in a private mount namespace with a tmpfs over <root>.
    SysfsDevice(std::string root, std::string name, bool require_tmpfs);
    SysfsDevice(const SysfsDevice &) = delete;
    SysfsDevice &operator=(const SysfsDevice &) = delete;
    // Removes what the constructor created, unless keep() was called.
    ~SysfsDevice() override;

    void keep() override { keep_ = true; }
    void power_off() override; // the device directory disappears
    void power_on() override;  // and comes back
    std::string describe() const override { return "device directory " + link_ + " -> " + device_dir_; }
    const std::string &link_path() const { return link_; }
    const std::string &device_dir() const { return device_dir_; }

  private:
    std::string root_;
    std::string tty_dir_;    // <root>/<name>
    std::string link_;       // <root>/<name>/device
    std::string device_dir_; // <root>/.modem-sim-<name>
    bool created_tty_dir_ = false;
    bool keep_ = false;
};

} // namespace mf::sim
