// The restart watch over a stand-in for /sys/class/tty in a temporary directory.
#include "flasher.h"
#include "harness/line.h"
#include "harness/peer.h"
#include "text.h"
#include "tty.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace mf::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string WAIT_OFF = "Wait for wwan modem to power off\n";
const std::string OFF = "Device powered off. Wait for it to power back on again.\n";
const std::string BACK = "Modem was successfully restarted\n";
const std::string NOT_OFF = "Modem did not power off in time.\n";
const std::string NOT_BACK = "Modem did not power back on in time.\n";

struct Watch {
    std::string message; // of the Fatal thrown, or "(no failure)"
    std::string out;
    long long elapsed_ms;
};

// Watches ttyACM0 under `sysfs` while `meanwhile` (if any) changes the tree on another thread.
// With `tty_device`, `sysfs`/dev/char holds the entries by device number.
Watch watch(const TempDir &sysfs, int off, int on, std::chrono::milliseconds tick,
            const std::function<void()> &meanwhile = {}, const char *name = "ttyACM0", dev_t tty_device = 0)
{
    RestartOptions options;
    const std::string dev_char = sysfs / "dev/char";
    options.sysfs_tty = sysfs.path().c_str();
    options.sysfs_dev_char = dev_char.c_str();
    options.power_off_duration = off;
    options.power_on_duration = on;
    options.tick = tick;
    std::thread helper;
    if (meanwhile) {
        helper = std::thread(meanwhile);
    }
    Watch result;
    const SaidMessages said;
    const auto start = Clock::now();
    result.message = fatal_message([&] { wait_for_modem_restart(name, options, tty_device); });
    result.elapsed_ms = ms_since(start);
    result.out = said.text();
    if (helper.joinable()) {
        helper.join();
    }
    return result;
}

void after(std::chrono::milliseconds delay, const std::function<void()> &change)
{
    std::this_thread::sleep_for(delay);
    change();
}

// With durations 0 nothing sleeps; with 1 exactly one sleep happens before giving up.
TEST(Restart, GivesUpAfterItsDuration)
{
    for (const int duration : {0, 1}) {
        TempDir sysfs;
        fs::create_directories(sysfs / "ttyACM0/device");
        const Watch stays = watch(sysfs, duration, 5, 1000ms);
        EXPECT_EQ(stays.message, "(no failure)"); // only reported
        EXPECT_EQ(stays.out, WAIT_OFF + NOT_OFF);
        EXPECT_GE(stays.elapsed_ms, duration * 1000 - 50) << duration;
        EXPECT_LT(stays.elapsed_ms, duration * 1000 + 600) << duration;

        fs::remove_all(sysfs / "ttyACM0");
        const Watch gone = watch(sysfs, 5, duration, 1000ms);
        EXPECT_EQ(gone.message, NOT_BACK);
        EXPECT_EQ(gone.out, WAIT_OFF + OFF); // already gone: the power-off watch did not sleep
        EXPECT_GE(gone.elapsed_ms, duration * 1000 - 50) << duration;
        EXPECT_LT(gone.elapsed_ms, duration * 1000 + 600) << duration;
    }
}

// Each watch looks once more after its last sleep: a change within the last second is seen.
TEST(Restart, LooksAgainAfterTheLastSleep)
{
    TempDir sysfs;
    const std::string device = sysfs / "ttyACM0/device";
    fs::create_directories(device);
    const Watch result = watch(sysfs, 1, 1, 1000ms, [&] {
        after(500ms, [&] { fs::remove(device); });
        after(1000ms, [&] { fs::create_directories(device); });
    });
    EXPECT_EQ(result.message, "(no failure)");
    EXPECT_EQ(result.out, WAIT_OFF + OFF + BACK);
}

// Anything at the path that is not a directory means off for the first watch and on for the second.
TEST(Restart, NotADirectoryIsOffAndOnAtOnce)
{
    TempDir sysfs;
    fs::create_directories(sysfs / "ttyACM0");
    write_file(sysfs / "ttyACM0/device", "");
    const Watch result = watch(sysfs, 5, 5, 1000ms);
    EXPECT_EQ(result.message, "(no failure)");
    EXPECT_EQ(result.out, WAIT_OFF + OFF + BACK);
    EXPECT_LT(result.elapsed_ms, 500);
}

// The tty's link is followed at the start: the modem may come back under another tty name, but
// its physical device directory returns.
TEST(Restart, FollowsThePhysicalDevice)
{
    TempDir sysfs;
    const std::string physical = sysfs / "devices/usb1/1-1";
    fs::create_directories(physical);
    fs::create_directories(sysfs / "ttyACM0");
    fs::create_directory_symlink("../devices/usb1/1-1", sysfs / "ttyACM0/device");
    const Watch result = watch(sysfs, 40, 40, 50ms, [&] {
        after(100ms, [&] {
            fs::remove_all(sysfs / "ttyACM0");
            fs::remove_all(physical);
        });
        after(200ms, [&] { fs::create_directories(physical); });
    });
    EXPECT_EQ(result.message, "(no failure)");
    EXPECT_EQ(result.out, WAIT_OFF + OFF + BACK);
}

// A link that does not resolve at the start is watched as it is.
TEST(Restart, UnresolvedLinkIsWatchedAsGiven)
{
    TempDir sysfs;
    const Watch result = watch(sysfs, 40, 40, 50ms, [&] {
        after(300ms, [&] { fs::create_directories(sysfs / "ttyACM0/device"); });
    });
    EXPECT_EQ(result.message, "(no failure)");
    EXPECT_EQ(result.out, WAIT_OFF + OFF + BACK);
    EXPECT_GE(result.elapsed_ms, 250);
}

// The entry for the opened tty's device number is the modem's own, whatever the device node is
// called and whichever tty has that name. /sys/dev/char/166:0 links to the tty's class directory,
// whose "device" leads to the physical device, as in the kernel's sysfs.
TEST(Restart, FindsTheEntryByDeviceNumber)
{
    const dev_t modem = makedev(166, 0);
    const struct {
        const char *name;
        const char *node_name;       // last component of the device path
        bool other_tty_has_the_name; // a ttyACM0 entry of another device that never goes away
        bool number_entry;           // dev/char/166:0 exists
        dev_t tty_device;
        std::string out;
        std::string message;
    } cases[] = {
        {"renamed node (container, bind mount)", "modem", false, true, modem, WAIT_OFF + OFF + BACK,
         "(no failure)"},
        {"the name is another tty's", "ttyACM0", true, true, modem, WAIT_OFF + OFF + BACK, "(no failure)"},
        {"name and number agree", "ttyACM0", false, true, modem, WAIT_OFF + OFF + BACK, "(no failure)"},
        // Without an entry for the number (a pseudo-terminal has none) the name decides, as before.
        {"no entry for the number", "ttyACM0", true, false, modem, WAIT_OFF + NOT_OFF, "(no failure)"},
        {"number unknown", "ttyACM0", true, true, 0, WAIT_OFF + NOT_OFF, "(no failure)"},
        {"renamed node, number unknown", "modem", false, true, 0, WAIT_OFF + OFF, NOT_BACK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir sysfs;
        const std::string physical = sysfs / "devices/usb1/1-1";
        fs::create_directories(physical);
        fs::create_directories(sysfs / "devices/usb1/1-1:1.0/tty/ttyACM0");
        fs::create_directory_symlink("../../../1-1", sysfs / "devices/usb1/1-1:1.0/tty/ttyACM0/device");
        fs::create_directories(sysfs / "dev/char");
        if (c.number_entry) {
            fs::create_directory_symlink("../../devices/usb1/1-1:1.0/tty/ttyACM0", sysfs / "dev/char/166:0");
        }
        if (c.other_tty_has_the_name) {
            fs::create_directories(sysfs / "devices/platform/other");
            fs::create_directories(sysfs / "ttyACM0");
            fs::create_directory_symlink("../devices/platform/other", sysfs / "ttyACM0/device");
        } else if (std::string(c.node_name) == "ttyACM0") {
            fs::create_directory_symlink("devices/usb1/1-1:1.0/tty/ttyACM0", sysfs / "ttyACM0");
        }
        const Watch result = watch(
            sysfs, 20, 20, 50ms,
            [&] {
                after(100ms, [&] { fs::remove_all(physical); });
                after(200ms, [&] { fs::create_directories(physical); });
            },
            c.node_name, c.tty_device);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.out, c.out);
    }
}

// The tty's kernel name (what ModemManager calls the port): the entry for the device number names
// it, with or without a physical device behind it; without an entry (a pseudo-terminal has none) or
// without the number, the device node's name stands for it.
TEST(Restart, FindModemNamesTheTtyByItsDeviceNumber)
{
    const dev_t number = makedev(166, 0);
    const struct {
        const char *name;
        bool entry;  // dev/char/166:0 exists
        bool device; // the tty has a "device" link (a virtual tty has none)
        dev_t tty_device;
        const char *tty_name;
    } cases[] = {
        {"entry, device", true, true, number, "ttyACM0"},
        {"entry, no device", true, false, number, "ttyACM0"},
        {"no entry", false, true, number, "modem"},
        {"number unknown", true, true, 0, "modem"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir sysfs;
        const std::string tty = sysfs / "devices/usb1/1-1:1.0/tty/ttyACM0";
        fs::create_directories(tty);
        fs::create_directories(sysfs / "dev/char");
        fs::create_directories(sysfs / "class/tty");
        if (c.device) {
            fs::create_directory_symlink("../..", tty + "/device");
        }
        if (c.entry) {
            fs::create_directory_symlink("../../devices/usb1/1-1:1.0/tty/ttyACM0", sysfs / "dev/char/166:0");
        }
        RestartOptions options;
        const std::string tty_class = sysfs / "class/tty";
        const std::string dev_char = sysfs / "dev/char";
        options.sysfs_tty = tty_class.c_str();
        options.sysfs_dev_char = dev_char.c_str();
        EXPECT_EQ(find_modem("modem", options, c.tty_device).tty_name, c.tty_name);
    }
}

// A USB modem in a stand-in sysfs: usb-serial, four ports, the AT port on interface 2.
class UsbTree {
  public:
    explicit UsbTree(const TempDir &root) : root_(root)
    {
        fs::create_directories(root_ / "class/tty");
        for (const int bus : {2, 4}) {
            for (const int port : {1, 2}) {
                fs::create_directories(root_ / ("devices/" + hub_port(bus, port)));
            }
        }
        for (const int port : {1, 2}) {
            fs::create_directory_symlink("../../../" + hub_port(4, port),
                                         root_ / ("devices/" + hub_port(2, port) + "/peer"));
            fs::create_directory_symlink("../../../" + hub_port(2, port),
                                         root_ / ("devices/" + hub_port(4, port) + "/peer"));
        }
    }

    struct Device {
        int bus = 2;
        int port = 1;
        int devnum = 3;
        int first_tty = 0; // ttyUSB numbers of the four ports from here
        std::string serial = "SN1";
        std::string product = "0125";
        bool at_interface = true;
        bool ttys = true;
    };

    // Plugs a device in (its ttys too, unless device.ttys is false).
    void plug(const Device &device)
    {
        const std::string dir = path(device);
        fs::create_directories(dir);
        write_file(dir + "/idVendor", "2c7c\n");
        write_file(dir + "/idProduct", device.product + "\n");
        if (!device.serial.empty()) {
            write_file(dir + "/serial", device.serial + "\n");
        }
        write_file(dir + "/devnum", std::to_string(device.devnum) + "\n");
        fs::create_directory_symlink(
            format_str("../%d-0:1.0/usb%d-port%d", device.bus, device.bus, device.port), dir + "/port");
        for (int interface = 0; interface < 4; ++interface) {
            if (interface == 2 && !device.at_interface) {
                continue;
            }
            const std::string name =
                format_str("%s/%d-%d:1.%d", dir.c_str(), device.bus, device.port, interface);
            fs::create_directories(name);
            write_file(name + "/bInterfaceNumber", format_str("%02x\n", interface));
        }
        if (device.ttys) {
            add_ttys(device);
        }
    }

    void add_ttys(const Device &device)
    {
        for (int interface = 0; interface < 4; ++interface) {
            const std::string name =
                format_str("%s/%d-%d:1.%d", path(device).c_str(), device.bus, device.port, interface);
            if (!fs::exists(name)) {
                continue;
            }
            const std::string tty = format_str("ttyUSB%d", device.first_tty + interface);
            fs::create_directories(name + "/" + tty + "/tty/" + tty);
            fs::create_directory_symlink("../..", name + "/" + tty + "/tty/" + tty + "/device");
            std::error_code ignored;
            fs::remove(root_ / ("class/tty/" + tty), ignored);
            fs::create_directory_symlink(fs::relative(name + "/" + tty + "/tty/" + tty, root_ / "class/tty"),
                                         root_ / ("class/tty/" + tty));
        }
    }

    // All at once, as a host sees it go (the kernel removes the interfaces before the device).
    void unplug(const Device &device)
    {
        fs::rename(path(device), root_ / "unplugged");
        fs::remove_all(root_ / "unplugged");
    }

    std::string path(const Device &device) const
    {
        return root_ / format_str("devices/usb%d/%d-%d", device.bus, device.bus, device.port);
    }

  private:
    static std::string hub_port(int bus, int port)
    {
        return format_str("usb%d/%d-0:1.0/usb%d-port%d", bus, bus, bus, port);
    }

    const TempDir &root_;
};

// Watches ttyUSB2 of `tree` while `meanwhile` changes it: 50 ms ticks, 20 of them each way.
Watch watch_usb(const TempDir &root, const std::function<void()> &meanwhile, const char *name = "ttyUSB2")
{
    RestartOptions options;
    const std::string tty_class = root / "class/tty";
    options.sysfs_tty = tty_class.c_str();
    options.power_off_duration = 20;
    options.power_on_duration = 20;
    options.tick = 50ms;
    const WatchedModem modem = find_modem(name, options);
    std::thread helper(meanwhile);
    Watch result;
    const SaidMessages said;
    const auto start = Clock::now();
    result.message = fatal_message([&] { wait_for_modem_restart(modem, options); });
    result.elapsed_ms = ms_since(start);
    result.out = said.text();
    helper.join();
    return result;
}

// What is recorded of a USB modem before the update: the device above the tty's port and its
// interface, as found through the tty's class entry.
TEST(Restart, FindModemRecordsTheUsbDeviceAboveTheTty)
{
    TempDir root;
    UsbTree tree(root);
    UsbTree::Device device;
    tree.plug(device);
    RestartOptions options;
    const std::string tty_class = root / "class/tty";
    options.sysfs_tty = tty_class.c_str();
    const WatchedModem modem = find_modem("ttyUSB2", options);
    ASSERT_TRUE(modem.usb.has_value());
    EXPECT_EQ(modem.tty_name, "ttyUSB2");
    EXPECT_EQ(modem.usb->path, fs::canonical(tree.path(device)).string());
    EXPECT_EQ(modem.usb->vendor, "2c7c");
    EXPECT_EQ(modem.usb->product, "0125");
    EXPECT_EQ(modem.usb->serial, "SN1");
    EXPECT_EQ(modem.usb->devnum, "3");
    EXPECT_EQ(modem.usb->interface_number, "02");
    EXPECT_EQ(modem.usb->peer_port, fs::canonical(root / "devices/usb4/4-0:1.0/usb4-port1").string());

    // A tty with no vendor id above it: the device directory as before.
    fs::create_directories(root / "devices/platform/serial0/tty/ttyS0");
    fs::create_directory_symlink("../../devices/platform/serial0/tty/ttyS0", root / "class/tty/ttyS0");
    fs::create_directory_symlink("../..", root / "devices/platform/serial0/tty/ttyS0/device");
    const WatchedModem uart = find_modem("ttyS0", options);
    EXPECT_FALSE(uart.usb.has_value());
    EXPECT_EQ(uart.device_path, fs::canonical(root / "devices/platform/serial0").string());
}

// How a USB modem goes and comes back, and what is not taken for its return.
TEST(Restart, FollowsTheUsbDevice)
{
    using Device = UsbTree::Device;
    const Device modem;
    const std::string renamed = "The modem's tty is now /dev/ttyUSB6\n";
    const struct {
        const char *name;
        std::function<void(UsbTree &)> restart; // run 100 ms into the watch
        std::string out;
        std::string message;
    } cases[] = {
        {"back under its own name",
         [&](UsbTree &tree) {
             tree.unplug(modem);
             std::this_thread::sleep_for(150ms);
             tree.plug({.devnum = 4});
         },
         WAIT_OFF + OFF + BACK, "(no failure)"},
        {"back renamed (its tty was held open)",
         [&](UsbTree &tree) {
             tree.unplug(modem);
             std::this_thread::sleep_for(150ms);
             tree.plug({.devnum = 4, .first_tty = 4});
         },
         WAIT_OFF + OFF + BACK + renamed, "(no failure)"},
        {"gone and back between two looks: another devnum",
         [&](UsbTree &tree) {
             tree.unplug(modem);
             tree.plug({.devnum = 4});
         },
         WAIT_OFF + OFF + BACK, "(no failure)"},
        {"new firmware, new product id",
         [&](UsbTree &tree) {
             tree.unplug(modem);
             tree.plug({.devnum = 4, .product = "0800"});
         },
         WAIT_OFF + OFF + BACK, "(no failure)"},
        {"back on the USB 3 peer port",
         [&](UsbTree &tree) {
             tree.unplug(modem);
             std::this_thread::sleep_for(150ms);
             tree.plug({.bus = 4, .devnum = 2});
         },
         WAIT_OFF + OFF + BACK, "(no failure)"},
        {"the tty half a second after the interface",
         [&](UsbTree &tree) {
             tree.unplug(modem);
             tree.plug({.devnum = 4, .ttys = false});
             std::this_thread::sleep_for(500ms);
             tree.add_ttys({.devnum = 4});
         },
         WAIT_OFF + OFF + BACK, "(no failure)"},
        {"back without the AT interface",
         [&](UsbTree &tree) {
             tree.unplug(modem);
             tree.plug({.devnum = 4, .at_interface = false});
         },
         WAIT_OFF + OFF, NOT_BACK},
        {"another device (serial) on its port",
         [&](UsbTree &tree) {
             tree.unplug(modem);
             tree.plug({.devnum = 4, .serial = "SN2"});
         },
         WAIT_OFF + OFF, NOT_BACK},
        {"a twin on the next port, the modem gone",
         [&](UsbTree &tree) {
             tree.unplug(modem);
             tree.plug({.port = 2, .devnum = 4, .first_tty = 4, .serial = "SN2"});
         },
         WAIT_OFF + OFF, NOT_BACK},
        {"never goes", [](UsbTree &) {}, WAIT_OFF + NOT_OFF, "(no failure)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        UsbTree tree(root);
        tree.plug(modem);
        const Watch result = watch_usb(root, [&] { after(100ms, [&] { c.restart(tree); }); });
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.out, c.out);
    }
}

// The tty opened again after the restart: under its old path when it kept its name, under
// <dev>/<name> when it came back renamed, and only a character device that sysfs gives as that tty.
TEST(Restart, OpensTheTtyThatCameBack)
{
    PtyPair pty = PtyPair::open();
    struct stat info {};
    ASSERT_EQ(::stat(pty.slave_path.c_str(), &info), 0);
    const dev_t number = info.st_rdev;
    const std::string number_text = format_str("%u:%u", major(number), minor(number));
    const std::string old_name = fs::path(pty.slave_path).filename();
    enum Sysfs { nothing, number_entry, other_number_entry, dev_attribute, other_dev_attribute };
    const struct {
        const char *name;
        std::string now;        // the name it came back with
        const char *dev_target; // what <dev>/<now> links to (nullptr: nothing there)
        int dev_delay_ms;       // when the link appears
        Sysfs sysfs;            // what sysfs says of the pty's number
        std::string opened;     // "" = nothing opened; "dev" = <dev>/<now>
    } cases[] = {
        {"kept its name", old_name, nullptr, 0, nothing, pty.slave_path},
        {"kept its name, sysfs agrees", old_name, nullptr, 0, number_entry, pty.slave_path},
        {"kept its name, the node is now another tty", old_name, nullptr, 0, other_number_entry, ""},
        {"renamed", "ttyACM1", "slave", 0, number_entry, "dev"},
        {"renamed, by the tty's dev", "ttyACM1", "slave", 0, dev_attribute, "dev"},
        {"renamed, its node made late", "ttyACM1", "slave", 300, number_entry, "dev"},
        {"renamed, the node is another tty", "ttyACM1", "slave", 0, other_number_entry, ""},
        {"renamed, the tty has another number", "ttyACM1", "slave", 0, other_dev_attribute, ""},
        {"renamed, nothing there", "ttyACM1", nullptr, 0, number_entry, ""},
    };
    constexpr int LIMIT = 800; // ms
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir sysfs;
        TempDir dev;
        const std::string class_dir = sysfs / "devices/usb1/1-1:1.0/tty/" + c.now;
        const std::string other_dir = sysfs / "devices/usb1/1-2:1.0/tty/ttyACM7";
        fs::create_directories(class_dir);
        fs::create_directories(other_dir);
        fs::create_directories(sysfs / "class/tty");
        fs::create_directories(sysfs / "dev/char");
        fs::create_directory_symlink(class_dir, sysfs / ("class/tty/" + c.now));
        if (c.sysfs == number_entry || c.sysfs == other_number_entry) {
            fs::create_directory_symlink(c.sysfs == number_entry ? class_dir : other_dir,
                                         sysfs / ("dev/char/" + number_text));
        } else if (c.sysfs != nothing) {
            write_file(class_dir + "/dev", (c.sysfs == dev_attribute ? number_text : "166:1") + "\n");
        }
        const std::string target = c.dev_target == nullptr ? "" : pty.slave_path;
        std::thread maker([&] {
            if (!target.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.dev_delay_ms));
                fs::create_symlink(target, dev / c.now);
            }
        });
        RestartOptions options;
        const std::string tty_class = sysfs / "class/tty";
        const std::string dev_char = sysfs / "dev/char";
        options.sysfs_tty = tty_class.c_str();
        options.sysfs_dev_char = dev_char.c_str();
        options.dev_dir = dev.path().c_str();
        options.tick = 50ms;
        const auto start = Clock::now();
        const auto reopened = open_tty_after_restart({pty.slave_path.c_str(), old_name, number}, c.now,
                                                     options, start + std::chrono::milliseconds(LIMIT));
        const long long elapsed = ms_since(start);
        maker.join();
        if (c.opened.empty()) {
            EXPECT_FALSE(reopened.has_value());
            EXPECT_GE(elapsed, LIMIT - 10);
            EXPECT_LT(elapsed, LIMIT + 500);
            continue;
        }
        ASSERT_TRUE(reopened.has_value());
        EXPECT_EQ(reopened->path, c.opened == "dev" ? dev / c.now : c.opened);
        EXPECT_GE(elapsed, c.dev_delay_ms);
        // It is the modem's line, in raw mode.
        ASSERT_TRUE(write_to_line(reopened->port.fd.get(), "AT\r\n"));
        EXPECT_EQ(Line(pty.master.get()).drain(100), "AT\r\n");
    }
}

// Autosuspend is off while the guard lives and as it was afterwards, at the device's new place
// when it came back elsewhere.
TEST(Restart, AutosuspendSwitchesOffAndRestores)
{
    TempDir root;
    for (const char *device : {"a", "b"}) {
        fs::create_directories(root / (std::string(device) + "/power"));
    }
    write_file(root / "a/power/control", "auto\n");
    write_file(root / "b/power/control", "on\n");
    UsbModem usb;
    usb.path = root / "a";
    {
        AutosuspendOff off(usb);
        EXPECT_EQ(read_file(root / "a/power/control"), "on");
    }
    EXPECT_EQ(read_file(root / "a/power/control"), "auto");
    {
        AutosuspendOff off(usb);
        off.follow(root / "b");
    }
    EXPECT_EQ(read_file(root / "a/power/control"), "on");
    EXPECT_EQ(read_file(root / "b/power/control"), "auto");
    // Nothing to do without a USB device.
    AutosuspendOff none(std::nullopt);
}

} // namespace
} // namespace mf::testing
