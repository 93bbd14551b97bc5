// The modem as a USB device in a private sysfs, as the kernel shows a real board's modem:
//
//   cdc-acm:    <top>/devices/modem-sim/usb1/1-1/1-1:1.0/tty/ttyACM0
//   usb-serial: <top>/devices/modem-sim/usb2/2-1/2-1:1.{0..3}/ttyUSB{0..3}/tty/ttyUSB{0..3}
//
// (bus, port, serial and first tty number as the options say) with idVendor, idProduct, serial,
// devnum, busnum, power/control and the port/peer links of a USB 2 port and its USB 3 twin;
// <top>/class/tty/<name> links and <top>/dev/char/<MAJOR:MINOR> entries for the pseudo-terminals
// that stand for the ports. A restart follows the kernel's rule: a tty's number is given back at
// the last close, so a port still held open when the modem goes away keeps its number (for
// usb-serial: all of the modem's numbers) taken, and the modem comes back under the next free
// ones; devnum grows at each enumeration.
//
// Several modem-sims may share one tree, each a modem of its own on its own port. What they share
// is kept consistent through locks in the tree: each holds a shared flock on
// <top>/devices/modem-sim while it runs (the last one to end, when it cleans up, takes the whole
// directory), an exclusive one on each hub port its modem uses (a second modem on a port is
// refused), and one on <top>/devices/modem-sim/.tty-numbers/<name> (an empty directory) for each
// tty number it holds; the .tty-numbers directory's own flock orders their setups, enumerations
// and picks of numbers and devnums. Each one only ever removes its own entries.
#pragma once

#include "fd.h"
#include "ports.h"
#include "sim_options.h"
#include "sysfs_device.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mf::sim {

class UsbDevice : public DeviceTree {
  public:
    // Builds the tree under `top` (which must be a tmpfs when `require_tmpfs`: a private mount
    // namespace's, see simulate.sh). `ports` are the modem's pseudo-terminals (borrowed): each
    // tty's `dev` and dev/char entry are its port's device number, its node (--dev) its port's
    // binding, and a port that comes back under another number gets a new pseudo-terminal.
    // Throws SetupError.
    UsbDevice(std::string top, const Options &options, Ports &ports, bool require_tmpfs);
    UsbDevice(const UsbDevice &) = delete;
    UsbDevice &operator=(const UsbDevice &) = delete;
    ~UsbDevice() override;

    void power_off() override;
    void power_on() override; // the ttys too, unless --tty-delay: then at ttys_appear()
    void ttys_appear() override;
    void keep() override { keep_ = true; }
    std::string describe() const override;

    // The AT port's tty name now ("" while the modem is away or the port did not come back).
    std::string at_tty() const override;
    // The USB device's power/control now ("" while it is away).
    std::string power_control() const override;

  private:
    struct Enumeration {
        std::string path; // the device directory
        int devnum = 0;
        std::vector<int> numbers; // tty number of each interface with a tty (-1: none)
    };

    bool acm() const { return options_.usb == UsbLayout::cdc_acm; }
    int interfaces() const { return acm() ? 2 : 4; }
    bool has_tty(int interface) const { return acm() ? interface == 0 : true; }
    // The modem's bus and the bus of its USB 3 peer port.
    int main_bus() const;
    int peer_bus() const { return main_bus() + 2; }
    std::string tty_name(int number) const;
    // Takes the shared lock on the tree, making <top>/devices/modem-sim anew when the last
    // modem-sim on it took it away meanwhile.
    void join_tree();
    // Makes the root hub of `bus` (a USB 3 one when `superspeed`) with ports 1 to `ports`, unless
    // it is there; refuses one that another modem-sim made of the other kind.
    void make_hub(int bus, bool superspeed, int ports);
    // Takes the port `port` of bus `bus` for this modem-sim (SetupError when another has it).
    void take_port(int bus, int port);
    // Enumerates a device with `serial` on port `port` of bus `bus`: its directory and interfaces
    // (the ttys too unless `ttys_later`).
    // `is_modem`: the pseudo-terminals' entries under dev/char lead to its ttys.
    // Called with the tree's order taken (TreeOrder).
    Enumeration enumerate(int bus, int port, const std::string &serial, bool with_at, bool ttys_later,
                          bool is_modem);
    // A tty of the modem that cannot be bound at its node is noted in bind_failure_.
    void add_ttys(Enumeration &device, bool is_modem);
    void log_bind_failure();
    std::string at_tty_locked() const;
    void remove(const Enumeration &device);
    // The lowest number from --first-tty that neither this modem-sim nor another on the tree
    // holds, now this one's.
    int take_free_number();
    // Removes the dev/char entries of the modem's ports.
    void remove_device_entries();

    std::string top_;
    std::string base_;    // <top>/devices/modem-sim
    std::string numbers_; // <base>/.tty-numbers
    const Options &options_;
    Ports &ports_;
    std::vector<int> last_numbers_; // per interface: the tty number it had last (-1: none yet)
    mutable std::mutex mutex_;
    Fd tree_;                        // <base>, with a shared flock while this modem-sim runs
    Fd order_;                       // <numbers>, whose exclusive flock orders the modem-sims' changes
    std::vector<Fd> ports_taken_;    // the hub ports of this modem-sim, each with an exclusive flock
    std::map<int, Fd> taken_;        // tty numbers in use by this modem-sim, each with its locked claim
    std::map<int, int> next_devnum_; // per bus
    Enumeration modem_;
    Enumeration twin_;
    bool present_ = false;
    std::optional<std::string> bind_failure_;
    bool keep_ = false;
};

} // namespace mf::sim
