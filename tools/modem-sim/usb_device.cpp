#include "usb_device.h"

#include "session_log.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>

namespace mf::sim {

namespace {

namespace fs = std::filesystem;

// The simulated modem's ids (pid.codes' vendor id for open projects, a product of its own).
constexpr const char *VENDOR = "1209";
constexpr const char *PRODUCT = "5347";
constexpr const char *TWIN_SERIAL = "SIM4G00002";
constexpr int ACM_MAJOR = 166;
constexpr int USB_SERIAL_MAJOR = 188;

void make_directories(const std::string &path)
{
    std::error_code error;
    fs::create_directories(path, error);
    if (error) {
        throw SetupError("cannot create " + path + ": " + error.message());
    }
}

void write_attribute(const std::string &path, const std::string &value)
{
    std::ofstream file(path, std::ios::trunc);
    file << value << '\n';
    if (!file) {
        throw SetupError("cannot write " + path);
    }
}

std::string read_attribute(const std::string &path)
{
    std::ifstream file(path);
    std::string value;
    std::getline(file, value);
    return value;
}

// A relative symbolic link, as sysfs has them; one left by a killed run is replaced.
void link(const std::string &target, const std::string &path)
{
    ::unlink(path.c_str());
    if (::symlink(target.c_str(), path.c_str()) != 0) {
        throw SetupError("cannot create " + path + ": " + std::strerror(errno));
    }
}

void remove_tree(const std::string &path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

std::string hub_port(int bus, int port)
{
    return format_str("usb%d/%d-0:1.0/usb%d-port%d", bus, bus, bus, port);
}

Fd open_directory(const std::string &path)
{
    return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool same_file(int fd, const std::string &path)
{
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// The exclusive flock that orders the changes of the modem-sims sharing a tree, for a scope.
class TreeOrder {
  public:
    explicit TreeOrder(const Fd &order) : fd_(order.get())
    {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    TreeOrder(const TreeOrder &) = delete;
    TreeOrder &operator=(const TreeOrder &) = delete;
    ~TreeOrder() { ::flock(fd_, LOCK_UN); }

  private:
    int fd_;
};

} // namespace

UsbDevice::UsbDevice(std::string top, const Options &options, Ports &ports, bool require_tmpfs)
    : top_(std::move(top)), base_(top_ + "/devices/modem-sim"), numbers_(base_ + "/.tty-numbers"),
      options_(options), ports_(ports), last_numbers_(static_cast<std::size_t>(interfaces()), -1),
      // A modem stays plugged in when a session ends; a private sysfs goes with its namespace.
      keep_(require_tmpfs)
{
    struct statfs info {};
    if (::statfs(top_.c_str(), &info) != 0) {
        throw SetupError("cannot use " + top_ + ": " + std::strerror(errno));
    }
    if (require_tmpfs && info.f_type != TMPFS_MAGIC) {
        throw SetupError(
            top_ + " is not a tmpfs: --usb only works in a private mount namespace with a tmpfs over it, "
                   "so that the host's sysfs is never touched (see tools/modem-sim/simulate.sh)");
    }
    make_directories(top_ + "/class/tty");
    make_directories(top_ + "/dev/char");
    join_tree();
    const TreeOrder order(order_);
    // Two root hubs: the modem's bus and the SuperSpeed bus whose ports are the peers of its ports.
    const int port = options_.usb_port;
    const int twin_port = port + 1;
    const int hub_ports = std::max(2, options_.twin ? twin_port : port);
    make_hub(main_bus(), false, hub_ports);
    make_hub(peer_bus(), true, hub_ports);
    for (const int bus : {main_bus(), peer_bus()}) {
        take_port(bus, port);
        if (options_.twin) {
            take_port(bus, twin_port);
        }
    }
    // Autosuspend as a distribution's udev rules leave a modem: allowed.
    modem_ = enumerate(main_bus(), port, options_.serial, true, false, true);
    write_attribute(modem_.path + "/power/control", "auto");
    if (options_.twin) {
        twin_ = enumerate(main_bus(), twin_port, TWIN_SERIAL, true, false, false);
    }
    present_ = true;
    if (bind_failure_) {
        throw SetupError(*bind_failure_);
    }
}

UsbDevice::~UsbDevice()
{
    if (!keep_) {
        // This modem-sim's own entries; the whole tree when no other modem-sim is on it.
        for (const Enumeration *device : {&modem_, &twin_}) {
            if (!device->path.empty()) {
                remove_tree(device->path);
            }
        }
        for (const auto &[number, claim] : taken_) {
            ::unlink((top_ + "/class/tty/" + tty_name(number)).c_str());
        }
        remove_device_entries();
        if (tree_ && ::flock(tree_.get(), LOCK_EX | LOCK_NB) == 0) {
            remove_tree(base_);
        }
    }
}

void UsbDevice::join_tree()
{
    // The last modem-sim to leave removes the tree while it holds it exclusively; one that comes
    // in meanwhile finds its directory gone once it has the lock, and makes it again.
    for (int attempt = 0;; ++attempt) {
        std::error_code ignored;
        fs::create_directories(numbers_, ignored);
        tree_ = open_directory(base_);
        if (tree_) {
            while (::flock(tree_.get(), LOCK_SH) != 0 && errno == EINTR) {
            }
            order_ = open_directory(numbers_);
            if (order_ && same_file(tree_.get(), base_)) {
                return;
            }
        }
        if (attempt == 50) {
            throw SetupError("cannot use " + base_ + ": " + std::strerror(errno));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int UsbDevice::main_bus() const
{
    if (options_.usb_bus != 0) {
        return options_.usb_bus;
    }
    return acm() ? 1 : 2;
}

void UsbDevice::make_hub(int bus, bool superspeed, int ports)
{
    const std::string hub = format_str("%s/usb%d", base_.c_str(), bus);
    const char *product = superspeed ? "0003" : "0002";
    const std::string made = read_attribute(hub + "/idProduct");
    if (made.empty()) {
        make_directories(hub);
        write_attribute(hub + "/idVendor", "1d6b");
        write_attribute(hub + "/idProduct", product);
        write_attribute(hub + "/devnum", "1");
        write_attribute(hub + "/busnum", std::to_string(bus));
    } else if (made != product) {
        throw SetupError(format_str("bus %d is another modem-sim's USB %d bus; this modem's buses are %d "
                                    "(USB 2) and %d (USB 3): choose another --usb-bus",
                                    bus, superspeed ? 2 : 3, main_bus(), peer_bus()));
    }
    const int peer = superspeed ? bus - 2 : bus + 2;
    for (int port = 1; port <= ports; ++port) {
        const std::string own = base_ + "/" + hub_port(bus, port);
        make_directories(own);
        link("../../../" + hub_port(peer, port), own + "/peer");
    }
}

void UsbDevice::take_port(int bus, int port)
{
    const std::string path = base_ + "/" + hub_port(bus, port);
    Fd fd = open_directory(path);
    if (!fd) {
        throw SetupError("cannot open " + path + ": " + std::strerror(errno));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        throw SetupError(format_str("port %d of bus %d has another modem-sim's modem: give this one another "
                                    "--usb-port or --usb-bus",
                                    port, bus));
    }
    ports_taken_.push_back(std::move(fd));
}

void UsbDevice::remove_device_entries()
{
    for (const Ports::Port &port : ports_.all()) {
        ::unlink(
            format_str("%s/dev/char/%u:%u", top_.c_str(), major(port.device), minor(port.device)).c_str());
    }
}

std::string UsbDevice::tty_name(int number) const
{
    return format_str(acm() ? "ttyACM%d" : "ttyUSB%d", number);
}

int UsbDevice::take_free_number()
{
    for (int number = options_.first_tty;; ++number) {
        const std::string name = tty_name(number);
        struct stat entry {};
        // Another modem-sim's tty, or one of a modem left in place by a modem-sim that has ended.
        if (taken_.count(number) != 0 || ::lstat((top_ + "/class/tty/" + name).c_str(), &entry) == 0) {
            continue;
        }
        const std::string claim = numbers_ + "/" + name;
        ::mkdir(claim.c_str(), 0755);
        Fd fd = open_directory(claim);
        if (!fd) {
            taken_.emplace(number, Fd()); // unclaimed, but this modem-sim's all the same
            return number;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            taken_.emplace(number, std::move(fd));
            return number;
        }
        // Held by another modem-sim: its modem's tty is away with the number still taken.
    }
}

UsbDevice::Enumeration UsbDevice::enumerate(int bus, int port, const std::string &serial, bool with_at,
                                            bool ttys_later, bool is_modem)
{
    Enumeration device;
    const std::string name = format_str("%d-%d", bus, port);
    device.path = format_str("%s/usb%d/%s", base_.c_str(), bus, name.c_str());
    // The next number on the bus, after those of the devices other modem-sims have on it.
    int &next = next_devnum_.try_emplace(bus, 2).first->second;
    const std::string hub = format_str("%s/usb%d", base_.c_str(), bus);
    std::error_code error;
    for (fs::directory_iterator entry(hub, error), end; !error && entry != end; entry.increment(error)) {
        const std::string other = entry->path().string();
        const std::string devnum = read_attribute(other + "/devnum");
        if (other != device.path && !devnum.empty() && entry->is_directory(error)) {
            next = std::max(next, std::atoi(devnum.c_str()) + 1);
        }
    }
    device.devnum = next++;
    make_directories(device.path + "/power");
    write_attribute(device.path + "/idVendor", VENDOR);
    write_attribute(device.path + "/idProduct", PRODUCT);
    write_attribute(device.path + "/serial", serial);
    write_attribute(device.path + "/manufacturer", "SimCell");
    write_attribute(device.path + "/product", "SIM-4G");
    write_attribute(device.path + "/busnum", std::to_string(bus));
    write_attribute(device.path + "/devnum", std::to_string(device.devnum));
    // The kernel's default for a new device; the modem's first enumeration is changed by the caller.
    write_attribute(device.path + "/power/control", "on");
    link(format_str("../%d-0:1.0/usb%d-port%d", bus, bus, port), device.path + "/port");
    const int at = options_.at_port;
    for (int interface = 0; interface < interfaces(); ++interface) {
        if (!with_at && interface == at) {
            continue;
        }
        const std::string directory = format_str("%s/%s:1.%d", device.path.c_str(), name.c_str(), interface);
        make_directories(directory);
        write_attribute(directory + "/bInterfaceNumber", format_str("%02x", interface));
        write_attribute(directory + "/bInterfaceClass", acm() ? (interface == 0 ? "02" : "0a") : "ff");
    }
    device.numbers.assign(static_cast<std::size_t>(interfaces()), -1);
    if (!ttys_later) {
        add_ttys(device, is_modem);
    }
    return device;
}

void UsbDevice::add_ttys(Enumeration &device, bool is_modem)
{
    const std::string name = path_basename(device.path);
    for (int interface = 0; interface < interfaces(); ++interface) {
        const std::string directory = format_str("%s/%s:1.%d", device.path.c_str(), name.c_str(), interface);
        if (!has_tty(interface) || !fs::is_directory(directory)) {
            continue;
        }
        const int number = take_free_number();
        device.numbers[static_cast<std::size_t>(interface)] = number;
        const std::string tty = tty_name(number);
        // The modem's port: under another number than last time its tty is a new one. Its node is
        // there before the tty shows in sysfs (devtmpfs makes it as the kernel adds the device), so
        // a host that sees the tty can open it.
        const Ports::Port *port = is_modem ? ports_.find(interface) : nullptr;
        if (port != nullptr) {
            int &last = last_numbers_[static_cast<std::size_t>(interface)];
            if (last >= 0 && last != number) {
                ports_.renew(interface);
            }
            last = number;
            if (auto failure = ports_.bind(interface, tty); failure && !bind_failure_) {
                bind_failure_ = std::move(failure);
            }
        }
        // cdc-acm: the interface is the tty's device; usb-serial: the port below the interface is.
        const std::string parent = acm() ? directory : directory + "/" + tty;
        const std::string class_dir = parent + "/tty/" + tty;
        make_directories(class_dir);
        link("../..", class_dir + "/device");
        // A port's tty has its pseudo-terminal's device number, so that a host finds it by the number
        // of what it opened; a tty without one (the twin's) the driver's major and its own number.
        write_attribute(class_dir + "/dev",
                        port != nullptr ? format_str("%u:%u", major(port->device), minor(port->device))
                                        : format_str("%d:%d", acm() ? ACM_MAJOR : USB_SERIAL_MAJOR, number));
        const std::string below_top = class_dir.substr(top_.size() + 1);
        link("../../" + below_top, top_ + "/class/tty/" + tty);
        if (port != nullptr) {
            link("../../" + below_top,
                 format_str("%s/dev/char/%u:%u", top_.c_str(), major(port->device), minor(port->device)));
        }
    }
}

void UsbDevice::remove(const Enumeration &device)
{
    for (const int number : device.numbers) {
        if (number >= 0) {
            ::unlink((top_ + "/class/tty/" + tty_name(number)).c_str());
        }
    }
    remove_device_entries();
    for (const Ports::Port &port : ports_.all()) {
        ports_.unbind(port.interface); // the nodes go with the ttys
    }
    // The whole device goes at once, as for a host that looks at it: the kernel takes the
    // interfaces (and ttys) away before the device's own attributes.
    const std::string gone = base_ + "/.unplugged-" + path_basename(device.path);
    remove_tree(gone);
    if (::rename(device.path.c_str(), gone.c_str()) == 0) {
        remove_tree(gone);
    } else {
        remove_tree(device.path);
    }
}

void UsbDevice::power_off()
{
    std::lock_guard lock(mutex_);
    if (!present_) {
        return;
    }
    // A tty number is given back at the last close: cdc-acm's own at once, usb-serial's all
    // together when the last port of the modem is closed.
    bool any_held = false;
    for (int interface = 0; interface < interfaces(); ++interface) {
        any_held = any_held || (has_tty(interface) && ports_.held(interface));
    }
    std::vector<int> given_back;
    for (int interface = 0; interface < interfaces(); ++interface) {
        const int number = modem_.numbers[static_cast<std::size_t>(interface)];
        if (number >= 0 && !(acm() ? ports_.held(interface) : any_held)) {
            given_back.push_back(number);
        }
    }
    remove(modem_);
    // Once its entries are gone: another modem-sim may take the numbers at once.
    for (const int number : given_back) {
        taken_.erase(number);
    }
    modem_.numbers.assign(modem_.numbers.size(), -1);
    present_ = false;
}

void UsbDevice::power_on()
{
    std::lock_guard lock(mutex_);
    const TreeOrder order(order_);
    const int bus = options_.return_on_peer ? peer_bus() : main_bus();
    modem_ = enumerate(bus, options_.usb_port, options_.serial, !options_.return_without_at,
                       options_.tty_delay > 0, true);
    present_ = true;
    log_bind_failure();
}

void UsbDevice::ttys_appear()
{
    std::lock_guard lock(mutex_);
    if (present_) {
        const TreeOrder order(order_);
        add_ttys(modem_, true);
        log_bind_failure();
    }
}

void UsbDevice::log_bind_failure()
{
    if (bind_failure_) {
        log_line("%s", bind_failure_->c_str());
        bind_failure_.reset();
    }
}

std::string UsbDevice::describe() const
{
    std::lock_guard lock(mutex_);
    return format_str("USB device %s (%s), AT port %s", modem_.path.c_str(), acm() ? "cdc-acm" : "usb-serial",
                      at_tty_locked().c_str());
}

std::string UsbDevice::at_tty_locked() const
{
    const int number =
        modem_.numbers.empty() ? -1 : modem_.numbers[static_cast<std::size_t>(options_.at_port)];
    return number >= 0 ? tty_name(number) : "";
}

std::string UsbDevice::at_tty() const
{
    std::lock_guard lock(mutex_);
    return at_tty_locked();
}

std::string UsbDevice::power_control() const
{
    std::lock_guard lock(mutex_);
    return present_ ? read_attribute(modem_.path + "/power/control") : "";
}

} // namespace mf::sim
