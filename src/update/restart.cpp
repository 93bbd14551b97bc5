// The restart watch: the modem's device in sysfs, going and coming back.
#include "restart.h"

#include "clock.h"
#include "fd.h"
#include "file.h"
#include "messages.h"
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace mf {

namespace {

bool is_directory(const std::string &path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A sysfs attribute's value without its line end, or nothing when it cannot be read.
std::optional<std::string> attribute(const std::string &path)
{
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return std::nullopt;
    }
    char buffer[256];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
        return std::nullopt;
    }
    std::string value(buffer, static_cast<std::size_t>(n));
    trim_str(value);
    return value;
}

// The names of the entries of `directory` ("." and ".." left out), in no particular order.
std::vector<std::string> entries(const std::string &directory)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

std::optional<UsbModem> find_usb_device(const std::string &device_dir)
{
    // The tty's device is the interface (cdc-acm) or a port below it (usb-serial); the USB
    // device is the first directory above it with a vendor id.
    std::string interface_number;
    for (std::string dir = device_dir; dir.size() > 1; dir = path_dirname(dir)) {
        if (interface_number.empty()) {
            interface_number = attribute(dir + "/bInterfaceNumber").value_or("");
        }
        const auto vendor = attribute(dir + "/idVendor");
        if (!vendor) {
            continue;
        }
        const auto devnum = attribute(dir + "/devnum");
        if (interface_number.empty() || !devnum) {
            return std::nullopt; // not something the watch can recognise
        }
        UsbModem usb;
        usb.path = dir;
        usb.peer_port = resolve_path((dir + "/port/peer").c_str()).value_or("");
        usb.vendor = *vendor;
        usb.product = attribute(dir + "/idProduct").value_or("");
        usb.serial = attribute(dir + "/serial").value_or("");
        usb.devnum = *devnum;
        usb.interface_number = interface_number;
        return usb;
    }
    return std::nullopt;
}

bool powered_off(const UsbModem &usb)
{
    // Another devnum: the modem went and came back between two looks.
    return attribute(usb.path + "/devnum") != usb.devnum;
}

// The name of the tty of the interface numbered `number` of the USB device at `device`, or "":
// <interface>/tty/<name> (cdc-acm) or <interface>/<port>/tty/<name> (usb-serial).
std::string tty_of_interface(const std::string &device, const std::string &number)
{
    for (const std::string &name : entries(device)) {
        const std::string interface = device + "/" + name;
        if (attribute(interface + "/bInterfaceNumber") != number) {
            continue;
        }
        for (const std::string &tty : entries(interface + "/tty")) {
            return tty;
        }
        for (const std::string &port : entries(interface)) {
            if (!port.starts_with("tty")) {
                continue;
            }
            for (const std::string &tty : entries(interface + "/" + port + "/tty")) {
                return tty;
            }
        }
    }
    return "";
}

// The device on the port `port` (a hub port's directory <hub>/<hub interface>/<port>), or "".
std::string device_on_port(const std::string &port)
{
    const std::string hub = path_dirname(path_dirname(port));
    for (const std::string &name : entries(hub)) {
        const std::string candidate = hub + "/" + name;
        if (attribute(candidate + "/idVendor") && resolve_path((candidate + "/port").c_str()) == port) {
            return candidate;
        }
    }
    return "";
}

// The modem when it is back: at its place or on the peer port, the same vendor (and serial), and
// a tty on its interface.
std::optional<ModemReturn> back(const UsbModem &usb)
{
    std::vector<std::string> places{usb.path};
    if (!usb.peer_port.empty()) {
        places.push_back(device_on_port(usb.peer_port));
    }
    for (const std::string &place : places) {
        if (place.empty() || attribute(place + "/idVendor") != usb.vendor) {
            continue;
        }
        if (!usb.serial.empty() && attribute(place + "/serial") != usb.serial) {
            continue; // another device on the modem's port
        }
        const std::string tty = tty_of_interface(place, usb.interface_number);
        if (!tty.empty()) {
            return ModemReturn{tty, place};
        }
    }
    return std::nullopt;
}

} // namespace

WatchedModem find_modem(const char *device, const RestartOptions &options, dev_t tty_device)
{
    WatchedModem modem;
    modem.tty_name = device;
    modem.device_path = format_str("%s/%s/device", options.sysfs_tty, device);
    // The kernel's entry for the opened tty's device number is the modem's own, and names the tty,
    // whatever name the device node has (a container's /dev/modem, a bind mount) and whichever tty
    // has the name. Without one (a pseudo-terminal has none) the entry is found by the name.
    if (tty_device != 0) {
        const std::string by_number =
            format_str("%s/%u:%u", options.sysfs_dev_char, major(tty_device), minor(tty_device));
        if (const auto tty = resolve_path(by_number.c_str())) {
            modem.tty_name = path_basename(*tty);
            modem.device_path = *tty + "/device";
        }
    }
    // Follow the physical device's own directory rather than the tty's link to it.
    if (const auto resolved = resolve_path(modem.device_path.c_str())) {
        modem.device_path = *resolved;
        if (is_directory(modem.device_path)) {
            modem.usb = find_usb_device(modem.device_path);
        }
    }
    return modem;
}

std::optional<ModemReturn> wait_for_modem_restart(const WatchedModem &modem, const RestartOptions &options,
                                                  bool *gone)
{
    const int tick_ms = static_cast<int>(options.tick.count());
    const auto off = [&] {
        if (modem.usb) {
            return powered_off(*modem.usb);
        }
        return !is_directory(modem.device_path);
    };
    const auto returned = [&]() -> std::optional<ModemReturn> {
        if (modem.usb) {
            return back(*modem.usb);
        }
        // Here any kind of file at the path counts as present.
        struct stat info {};
        if (::stat(modem.device_path.c_str(), &info) == 0) {
            return ModemReturn{modem.tty_name, ""};
        }
        return std::nullopt;
    };

    say("Wait for wwan modem to power off\n");
    for (int ticks = 0; !off(); ++ticks) {
        if (ticks >= options.power_off_duration) {
            say("Modem did not power off in time.\n");
            // Not a failure: the image was accepted, and a modem that installs it without a
            // restart the host can see is still updated.
            return std::nullopt;
        }
        sleep_ms(tick_ms);
    }
    if (gone != nullptr) {
        *gone = true;
    }
    say("Device powered off. Wait for it to power back on again.\n");
    std::optional<ModemReturn> where;
    for (int ticks = 0; !(where = returned()); ++ticks) {
        if (ticks >= options.power_on_duration) {
            fatal("Modem did not power back on in time.\n");
        }
        sleep_ms(tick_ms);
    }
    if (gone != nullptr) {
        *gone = false;
    }
    say("Modem was successfully restarted\n");
    if (where->tty_name != modem.tty_name) {
        // Its tty was still held open (by this run or another program) when it went away: the
        // kernel gave it the next free number. Whatever names the old tty now points at nothing.
        say("The modem's tty is now /dev/%s\n", where->tty_name.c_str());
    }
    return where;
}

void wait_for_modem_restart(const char *device, const RestartOptions &options, dev_t tty_device)
{
    wait_for_modem_restart(find_modem(device, options, tty_device), options);
}

std::optional<ReopenedTty> open_tty_after_restart(const OpenedTty &before, const std::string &name,
                                                  const RestartOptions &options,
                                                  std::chrono::steady_clock::time_point deadline)
{
    std::vector<std::string> places;
    if (name == before.name) {
        places.emplace_back(before.device);
    }
    if (const std::string node = format_str("%s/%s", options.dev_dir, name.c_str()); node != before.device) {
        places.push_back(node);
    }
    // Whether the device numbered `number` is the tty `name`. The kernel says it twice: the entry
    // for the number under sysfs_dev_char is the tty's own directory, named as the tty, and the
    // tty's "dev" holds the number. Where sysfs says nothing (a pseudo-terminal) the number the
    // tty had decides, when it kept its name.
    const auto is_the_tty = [&](dev_t number) {
        const std::string number_text = format_str("%u:%u", major(number), minor(number));
        if (const auto entry =
                resolve_path(format_str("%s/%s", options.sysfs_dev_char, number_text.c_str()).c_str())) {
            return path_basename(*entry) == name;
        }
        if (const auto dev = attribute(format_str("%s/%s/dev", options.sysfs_tty, name.c_str()))) {
            return *dev == number_text;
        }
        return name != before.name || before.number == 0 || number == before.number;
    };
    const int tick_ms = static_cast<int>(options.tick.count());
    for (;;) {
        for (const std::string &place : places) {
            // Looked at before it is opened: opening another device (a node left behind that now
            // belongs to another tty) can have effects of its own.
            struct stat info {};
            if (::stat(place.c_str(), &info) != 0 || !S_ISCHR(info.st_mode) || !is_the_tty(info.st_rdev)) {
                continue;
            }
            try {
                return ReopenedTty{open_serial_device(place.c_str()), place};
            } catch (const Fatal &) {
                // Not yet (or no longer) a tty that opens: looked at again at the next tick.
            }
        }
        if (remaining_ms(deadline) == 0) {
            return std::nullopt;
        }
        sleep_ms(std::min(tick_ms, remaining_ms(deadline)));
    }
}

AutosuspendOff::AutosuspendOff(const std::optional<UsbModem> &usb)
{
    if (!usb) {
        return;
    }
    const std::string control = usb->path + "/power/control";
    const auto value = attribute(control);
    if (!value || ::access(control.c_str(), W_OK) != 0) {
        return;
    }
    if (*value != "on") {
        const Fd fd(::open(control.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
        if (!fd || !write_all(fd.get(), "on")) {
            return;
        }
    }
    path_ = usb->path;
    old_value_ = *value;
}

AutosuspendOff::~AutosuspendOff()
{
    if (path_.empty()) {
        return;
    }
    // The device may be gone (a failed restart): then there is nothing to put back.
    const std::string control = path_ + "/power/control";
    if (attribute(control) == old_value_) {
        return;
    }
    const Fd fd(::open(control.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (fd) {
        write_all(fd.get(), old_value_);
    }
}

} // namespace mf
