// The modem's ports as a host reaches them: a pseudo-terminal for each port with a tty (the AT
// port's is the line the relay serves; the others take what is sent to them) and, with --dev DIR
// and a USB layout, each tty bound at DIR/<its name>, as udev makes a board's device nodes.
//
// A pseudo-terminal stands for a tty number. A port that comes back under its old number is its
// old pseudo-terminal: the same device number, as the same node reaches the new tty on a board. One
// that comes back under another number (its old tty was still held open) gets a new
// pseudo-terminal, and the old one is closed: whoever still holds it holds a dead tty (end of file,
// write errors), as on a board.
#pragma once

#include "pseudo_terminal.h"
#include "sim_options.h"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mf::sim {

// A new pseudo-terminal whose slave is in raw 8-bit mode (set through the master, as a modem's
// line is) and whose master is non-blocking. Throws SetupError when none can be made.
PseudoTerminal open_raw_pty();

class Ports {
  public:
    struct Port {
        int interface;
        PseudoTerminal pty;
        dev_t device = 0; // the pseudo-terminal's device number
        std::string node; // DIR/<name> while the tty is bound there, "" otherwise
    };

    // The AT port and, for usb-serial, the other three. With a USB layout every port's slave is
    // opened and closed once, so that its master reports whether anyone holds it (see held()).
    // --dev DIR is refused (SetupError) unless DIR is a tmpfs in a mount namespace of its own, so
    // that the host's /dev is never written to.
    explicit Ports(const Options &options);
    Ports(const Ports &) = delete;
    Ports &operator=(const Ports &) = delete;
    ~Ports(); // the nodes in DIR go

    Port &at() { return ports_.front(); }
    const std::vector<Port> &all() const { return ports_; }
    // The port of `interface`, or null.
    Port *find(int interface);

    // True while someone has the port's tty open.
    bool held(int interface);

    // A new pseudo-terminal for the port (its tty came back under another number). For the AT port
    // `at_port_renewed` takes the new one before the old one is closed. False (the old one stays,
    // the reason in the log) when none could be made.
    bool renew(int interface);
    // Binds the port's pseudo-terminal at DIR/`name` (nothing without --dev or a USB layout),
    // replacing what is there. The reason when it failed.
    std::optional<std::string> bind(int interface, const std::string &name);
    void unbind(int interface);

    // Bytes hosts sent to the ports other than the AT port so far (read from them now).
    long other_port_bytes();

    // The AT port's new pseudo-terminal, before the old one is closed (set by the session).
    std::function<void(const PseudoTerminal &)> at_port_renewed;

  private:
    std::string dev_; // --dev with a USB layout, else ""
    std::vector<Port> ports_;
    long retired_bytes_ = 0; // read from the other ports' old pseudo-terminals
};

} // namespace mf::sim
