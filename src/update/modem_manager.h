// Keeping ModemManager off the modem while it is updated.
//
// ModemManager opens a modem's AT ports and polls them. It opens them exclusively (TIOCEXCL), but
// root is exempt from that, so an updater running as root would share the port with it: the
// daemon's commands would land in the XMODEM stream and the two readers would split the modem's
// answers. ModemManager offers InhibitDevice for this: it closes the modem's ports and leaves them
// alone until the inhibition ends, including ports that go and come back meanwhile (the restart).
// It ties the inhibition to the caller's bus connection, so an updater that is killed releases it
// as well.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace mf {

// ms allowed for each step of finding ModemManager on the system bus (connecting, listing its
// modems): without a bus or without ModemManager the updater loses no more than a few of these.
constexpr int MODEM_MANAGER_LOOKUP_TIMEOUT = 250;
// ms allowed for ModemManager to inhibit the modem (it asks polkit, then closes the modem's ports)
// and, at the end, to lift the inhibition.
constexpr int MODEM_MANAGER_INHIBIT_TIMEOUT = 3000;

#if MF_MODEMMANAGER

// An inhibition of the modem by ModemManager, held while the object lives.
class ModemManagerInhibition {
  public:
    // When ModemManager runs on the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket)
    // and manages the modem one of whose ports is named `port` (the tty's kernel name, e.g. "ttyUSB2",
    // which ModemManager names the port by),
    // asks it to inhibit that modem and prints on standard error
    //   "ModemManager keeps off modem <Device> during the update."
    // When it refuses or does not answer, prints a warning with the reason there instead, and the
    // update goes on as without it. Without a bus, without ModemManager, or when it does not manage
    // this modem, prints nothing. Every bus call waits at most its timeout (ms), the connection to
    // the bus included (a bus that takes no more connections counts as none). A termination signal
    // ends the wait at once and throws Interrupted: the run ends as an interruption.
    explicit ModemManagerInhibition(std::string_view port, int lookup_timeout = MODEM_MANAGER_LOOKUP_TIMEOUT,
                                    int inhibit_timeout = MODEM_MANAGER_INHIBIT_TIMEOUT);
    // Lifts the inhibition (bounded by the inhibit timeout; after a termination signal it is still
    // lifted, and only a second one gives it up) and leaves the bus.
    ~ModemManagerInhibition();
    ModemManagerInhibition(const ModemManagerInhibition &) = delete;
    ModemManagerInhibition &operator=(const ModemManagerInhibition &) = delete;

    // The inhibited modem's Device property, "" when nothing is inhibited.
    const std::string &device() const { return device_; }

  private:
    struct Bus;
    std::unique_ptr<Bus> bus_; // the connection the inhibition is tied to
    std::string device_;
    int inhibit_timeout_;
};

#else

// Built without ModemManager support (MF_MODEMMANAGER=OFF): nothing is asked, nothing printed.
class ModemManagerInhibition {
  public:
    explicit ModemManagerInhibition(std::string_view, int = MODEM_MANAGER_LOOKUP_TIMEOUT,
                                    int = MODEM_MANAGER_INHIBIT_TIMEOUT)
    {
    }
    ModemManagerInhibition(const ModemManagerInhibition &) = delete;
    ModemManagerInhibition &operator=(const ModemManagerInhibition &) = delete;

    const std::string &device() const { return device_; }

  private:
    std::string device_;
};

#endif

} // namespace mf
