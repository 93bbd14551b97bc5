// ModemManager's inhibition of the modem, over the system bus with libdbus.
#include "modem_manager.h"

#if MF_MODEMMANAGER

#include "clock.h"
#include "messages.h"
#include "signals.h"
#include "status.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dbus/dbus.h>
#include <memory>
#include <poll.h>
#include <vector>

namespace mf {

namespace {

constexpr const char *SYSTEM_BUS_DEFAULT_ADDRESS = "unix:path=/var/run/dbus/system_bus_socket";
constexpr const char *MODEM_MANAGER = "org.freedesktop.ModemManager1";
constexpr const char *MODEM_MANAGER_PATH = "/org/freedesktop/ModemManager1";
constexpr const char *MODEM_INTERFACE = "org.freedesktop.ModemManager1.Modem";

struct UnrefMessage {
    void operator()(DBusMessage *message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, UnrefMessage>;

// A DBusError that frees itself.
struct Error : DBusError {
    Error() { dbus_error_init(this); }
    Error(const Error &) = delete;
    Error &operator=(const Error &) = delete;
    ~Error() { dbus_error_free(this); }
    bool is(const char *error_name) const { return dbus_error_has_name(this, error_name); }
};

// The reason a call failed, as a person reads it: the callee's own message, or for a call that
// timed out, how long it was waited for.
std::string reason(const Error &error, int timeout)
{
    if (error.is(DBUS_ERROR_NO_REPLY) || error.is(DBUS_ERROR_TIMEOUT) || error.is(DBUS_ERROR_TIMED_OUT)) {
        return "no answer within " + std::to_string(timeout) + " ms";
    }
    return printable(error.message != nullptr && *error.message != '\0' ? error.message : error.name);
}

// The string at `iter`, or nullptr when it holds something else.
const char *string_at(DBusMessageIter *iter)
{
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_STRING) {
        return nullptr;
    }
    const char *text = nullptr;
    dbus_message_iter_get_basic(iter, &text);
    return text;
}

// For each entry of the dictionary at `iter` (a{s...}): `visit(key, value iterator)`.
template <typename Visit> void for_each_entry(DBusMessageIter *iter, Visit visit)
{
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_ARRAY) {
        return;
    }
    DBusMessageIter entries;
    dbus_message_iter_recurse(iter, &entries);
    for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&entries)) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&entries, &entry);
        const int key_type = dbus_message_iter_get_arg_type(&entry);
        const char *key = nullptr;
        if (key_type == DBUS_TYPE_STRING || key_type == DBUS_TYPE_OBJECT_PATH) {
            dbus_message_iter_get_basic(&entry, &key);
        }
        if (key != nullptr && dbus_message_iter_next(&entry)) {
            visit(key, &entry);
        }
    }
}

// One modem as ModemManager lists it: its Device property and the names of its ports.
struct ListedModem {
    std::string device;
    std::vector<std::string> ports;
};

// The modem interfaces' properties in a GetManagedObjects answer (a{oa{sa{sv}}}).
std::vector<ListedModem> listed_modems(DBusMessage *reply)
{
    std::vector<ListedModem> modems;
    DBusMessageIter objects;
    if (!dbus_message_iter_init(reply, &objects)) {
        return modems;
    }
    for_each_entry(&objects, [&](const char *, DBusMessageIter *interfaces) {
        for_each_entry(interfaces, [&](const char *interface, DBusMessageIter *properties) {
            if (std::strcmp(interface, MODEM_INTERFACE) != 0) {
                return;
            }
            ListedModem modem;
            for_each_entry(properties, [&](const char *name, DBusMessageIter *variant) {
                if (dbus_message_iter_get_arg_type(variant) != DBUS_TYPE_VARIANT) {
                    return;
                }
                DBusMessageIter value;
                dbus_message_iter_recurse(variant, &value);
                if (std::strcmp(name, "Device") == 0) {
                    if (const char *device = string_at(&value)) {
                        modem.device = device;
                    }
                } else if (std::strcmp(name, "Ports") == 0 &&
                           dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_ARRAY) {
                    // a(su): the port's name and its type.
                    DBusMessageIter ports;
                    dbus_message_iter_recurse(&value, &ports);
                    for (; dbus_message_iter_get_arg_type(&ports) == DBUS_TYPE_STRUCT;
                         dbus_message_iter_next(&ports)) {
                        DBusMessageIter port;
                        dbus_message_iter_recurse(&ports, &port);
                        if (const char *port_name = string_at(&port)) {
                            modem.ports.emplace_back(port_name);
                        }
                    }
                }
            });
            modems.push_back(std::move(modem));
        });
    });
    return modems;
}

struct UnrefPendingCall {
    // A call still waiting for its answer is given up first.
    void operator()(DBusPendingCall *pending) const
    {
        if (!dbus_pending_call_get_completed(pending)) {
            dbus_pending_call_cancel(pending);
        }
        dbus_pending_call_unref(pending);
    }
};
using PendingCall = std::unique_ptr<DBusPendingCall, UnrefPendingCall>;

// How a wait on the bus meets a termination signal.
enum class OnSignal {
    end_the_run, // throws Interrupted: the run ends as an interruption
    second_ends, // goes on; only a second signal ends the wait (the release on the way out)
};

// libdbus connects with a blocking connect(), which waits without end for a bus whose listener
// takes no more connections (a dbus-daemon that hangs, its backlog full), and it cannot be handed
// a socket connected here with a time limit. So its connect() is bounded by a timer whose signal
// interrupts it: libdbus then gives up the connection (EINTR), which counts as no bus. The signal
// is SIGURG, no termination signal (its default is to be ignored, and nothing else here uses it);
// it comes again every CONNECT_TIMER_REPEAT_MS in case the first one came just before connect()
// began. While the object lives, SIGURG has a handler that does nothing and is not blocked.
class ConnectTimer {
  public:
    explicit ConnectTimer(int limit)
    {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: connect() returns with EINTR
        ::sigaction(SIGURG, &action, &saved_action_);
        sigset_t urgent;
        sigemptyset(&urgent);
        sigaddset(&urgent, SIGURG);
        ::pthread_sigmask(SIG_UNBLOCK, &urgent, &saved_mask_);
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGURG;
        armed_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        if (armed_) {
            itimerspec when{};
            when.it_value = as_timespec(limit);
            when.it_interval = as_timespec(CONNECT_TIMER_REPEAT_MS);
            ::timer_settime(timer_, 0, &when, nullptr);
        }
    }
    ConnectTimer(const ConnectTimer &) = delete;
    ConnectTimer &operator=(const ConnectTimer &) = delete;
    // A SIGURG still pending is taken by the empty handler before the old one comes back.
    ~ConnectTimer()
    {
        if (armed_) {
            ::timer_delete(timer_);
        }
        ::sigaction(SIGURG, &saved_action_, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    }

  private:
    static constexpr int CONNECT_TIMER_REPEAT_MS = 10;

    static timespec as_timespec(int ms) { return {ms / 1000, static_cast<long>(ms % 1000) * 1'000'000}; }

    struct sigaction saved_action_ {};
    sigset_t saved_mask_{};
    timer_t timer_{};
    bool armed_ = false;
};

} // namespace

// A private connection to the bus, closed with the object. Its waits watch the connection's
// descriptors themselves (libdbus's watches), beside the termination signals and the messages
// waiting for standard output and error, so that a signal ends them at once.
struct ModemManagerInhibition::Bus {
    DBusConnection *connection;
    std::vector<DBusWatch *> watches; // as libdbus adds and removes them

    explicit Bus(DBusConnection *opened) : connection(opened)
    {
        dbus_connection_set_exit_on_disconnect(connection, FALSE);
        dbus_connection_set_watch_functions(connection, &Bus::add_watch, &Bus::remove_watch,
                                            &Bus::toggle_watch, this, nullptr);
    }
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;
    // Leaving the bus ends whatever inhibition ModemManager still ties to this connection.
    ~Bus()
    {
        dbus_connection_set_watch_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }

    // Connects to the system bus within `timeout` ms and says Hello within as long again; null
    // when there is no bus to be had. (dbus_bus_get would wait the library's default of 25 s for a
    // bus that does not answer.) Each step has the whole limit: a slow board (or an emulated one)
    // can take a good part of it for the connection alone. A termination signal throws Interrupted.
    static std::unique_ptr<Bus> connect_system(int timeout)
    {
        const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (address == nullptr || *address == '\0') {
            address = SYSTEM_BUS_DEFAULT_ADDRESS;
        }
        check_interrupt();
        Error error;
        DBusConnection *connection = nullptr;
        {
            const ConnectTimer timer(std::max(1, timeout));
            connection = dbus_connection_open_private(address, &error);
        }
        check_interrupt(); // a termination signal that interrupted the connect
        if (connection == nullptr) {
            return nullptr;
        }
        auto bus = std::make_unique<Bus>(connection);
        const Message hello(
            dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
        const Message reply = bus->call(hello.get(), timeout, error);
        const char *name = nullptr;
        if (!reply ||
            !dbus_message_get_args(reply.get(), &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) ||
            !dbus_bus_set_unique_name(connection, name)) {
            return nullptr;
        }
        return bus;
    }

    // A call to ModemManager that never starts it through bus activation: a daemon that is not
    // running is not started for an update.
    static Message modem_manager_call(const char *interface, const char *method)
    {
        Message call(dbus_message_new_method_call(MODEM_MANAGER, MODEM_MANAGER_PATH, interface, method));
        if (call) {
            dbus_message_set_auto_start(call.get(), FALSE);
        }
        return call;
    }

    // Sends `call` and waits up to `timeout` ms for the answer; null with `error` set when none
    // came. dbus_connection_send_with_reply_and_block would wait without end for a bus that takes
    // the connection but never completes its authentication: here every wait of the connection is
    // bounded by what is left of the timeout, and meets a termination signal as `on_signal` says.
    Message call(DBusMessage *call, int timeout, Error &error, OnSignal on_signal = OnSignal::end_the_run)
    {
        DBusPendingCall *sent = nullptr;
        if (call == nullptr || !dbus_connection_send_with_reply(connection, call, &sent, timeout) ||
            sent == nullptr) {
            dbus_set_error_const(&error, DBUS_ERROR_DISCONNECTED, "not connected to the bus");
            return nullptr;
        }
        const PendingCall pending(sent);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        for (;;) {
            while (dbus_connection_dispatch(connection) == DBUS_DISPATCH_DATA_REMAINS) {
            }
            if (dbus_pending_call_get_completed(pending.get()) ||
                !dbus_connection_get_is_connected(connection)) {
                break;
            }
            if (on_signal == OnSignal::end_the_run) {
                check_interrupt();
            } else if (interrupt_repeated()) {
                break;
            }
            const int left = remaining_ms(deadline);
            if (left == 0) {
                break;
            }
            wait_for_traffic(left);
        }
        Message reply(dbus_pending_call_get_completed(pending.get())
                          ? dbus_pending_call_steal_reply(pending.get())
                          : nullptr);
        if (!reply) {
            dbus_set_error_const(&error, DBUS_ERROR_NO_REPLY, "no reply");
            return nullptr;
        }
        if (dbus_set_error_from_message(&error, reply.get())) {
            return nullptr;
        }
        return reply;
    }

    // Asks ModemManager to inhibit (`inhibit` true) or release the modem `device`.
    bool inhibit_device(const std::string &device, bool inhibit, int timeout, Error &error,
                        OnSignal on_signal = OnSignal::end_the_run)
    {
        Message request = modem_manager_call(MODEM_MANAGER, "InhibitDevice");
        const char *uid = device.c_str();
        const dbus_bool_t flag = inhibit ? TRUE : FALSE;
        if (request && !dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &uid, DBUS_TYPE_BOOLEAN,
                                                 &flag, DBUS_TYPE_INVALID)) {
            request.reset();
        }
        return call(request.get(), timeout, error, on_signal) != nullptr;
    }

  private:
    // Waits at most `limit` ms for the connection's descriptors to be ready as libdbus wants them,
    // for a termination signal, or for standard output or error to take waiting messages; lets
    // libdbus read and write what is ready.
    void wait_for_traffic(int limit)
    {
        std::vector<pollfd> entries{{interrupt_descriptor(), POLLIN, 0}};
        const auto output = pending_output_descriptors();
        entries.insert(entries.end(), output.begin(), output.end());
        const std::size_t first_watch = entries.size();
        std::vector<DBusWatch *> watched;
        for (DBusWatch *watch : watches) {
            if (!dbus_watch_get_enabled(watch)) {
                continue;
            }
            const unsigned int flags = dbus_watch_get_flags(watch);
            const short events = static_cast<short>(((flags & DBUS_WATCH_READABLE) != 0 ? POLLIN : 0) |
                                                    ((flags & DBUS_WATCH_WRITABLE) != 0 ? POLLOUT : 0));
            entries.push_back({dbus_watch_get_unix_fd(watch), events, 0});
            watched.push_back(watch);
        }
        if (::poll(entries.data(), entries.size(), limit) <= 0) {
            return; // the time is up, or another signal: the caller looks again
        }
        if (entries[0].revents != 0) {
            drain_interrupt_descriptor();
        }
        if (output_ready(&entries[1])) {
            write_pending_output();
        }
        for (std::size_t i = 0; i < watched.size(); ++i) {
            const short ready = entries[first_watch + i].revents;
            // Handling one watch can make libdbus drop another (a connection that has gone).
            if (ready == 0 || std::find(watches.begin(), watches.end(), watched[i]) == watches.end()) {
                continue;
            }
            const unsigned int condition = ((ready & POLLIN) != 0 ? DBUS_WATCH_READABLE : 0) |
                                           ((ready & POLLOUT) != 0 ? DBUS_WATCH_WRITABLE : 0) |
                                           ((ready & POLLERR) != 0 ? DBUS_WATCH_ERROR : 0) |
                                           ((ready & POLLHUP) != 0 ? DBUS_WATCH_HANGUP : 0);
            dbus_watch_handle(watched[i], condition);
        }
    }

    static dbus_bool_t add_watch(DBusWatch *watch, void *bus)
    {
        static_cast<Bus *>(bus)->watches.push_back(watch);
        return TRUE;
    }
    static void remove_watch(DBusWatch *watch, void *bus)
    {
        std::erase(static_cast<Bus *>(bus)->watches, watch);
    }
    static void toggle_watch(DBusWatch *, void *) {} // whether a watch is enabled is looked at in each wait
};

ModemManagerInhibition::ModemManagerInhibition(std::string_view port, int lookup_timeout, int inhibit_timeout)
    : inhibit_timeout_(inhibit_timeout)
{
    bus_ = Bus::connect_system(lookup_timeout);
    if (!bus_) {
        status().modem_manager(ModemManagerAnswer::not_there);
        return;
    }

    Error error;
    Message listing = Bus::modem_manager_call(DBUS_INTERFACE_DBUS ".ObjectManager", "GetManagedObjects");
    const Message reply = bus_->call(listing.get(), lookup_timeout, error);
    if (!reply) {
        // Not on the bus: nothing to keep off.
        if (!error.is(DBUS_ERROR_SERVICE_UNKNOWN) && !error.is(DBUS_ERROR_NAME_HAS_NO_OWNER)) {
            warn("Warning: ModemManager did not list its modems (%s); if it manages this one, "
                 "what it sends can disturb the update.\n",
                 reason(error, lookup_timeout).c_str());
            status().modem_manager(ModemManagerAnswer::refused);
        } else {
            status().modem_manager(ModemManagerAnswer::not_there);
        }
        bus_.reset();
        return;
    }
    std::string device;
    for (const ListedModem &modem : listed_modems(reply.get())) {
        for (const std::string &name : modem.ports) {
            if (name == port && !modem.device.empty()) {
                device = modem.device;
            }
        }
    }
    if (device.empty()) {
        // Not managed by ModemManager: nothing to keep off.
        status().modem_manager(ModemManagerAnswer::not_there);
        bus_.reset();
        return;
    }
    if (!bus_->inhibit_device(device, true, inhibit_timeout, error)) {
        // The connection stays: should ModemManager still carry out a request that timed out, the
        // inhibition lasts until the end of the update as well.
        warn("Warning: ModemManager manages modem %s but did not agree to keep off it (%s); "
             "what it sends can disturb the update.\n",
             printable(device).c_str(), reason(error, inhibit_timeout).c_str());
        status().modem_manager(ModemManagerAnswer::refused);
        return;
    }
    device_ = std::move(device);
    warn("ModemManager keeps off modem %s during the update.\n", printable(device_).c_str());
    status().modem_manager(ModemManagerAnswer::kept_off);
}

ModemManagerInhibition::~ModemManagerInhibition()
{
    // After a second termination signal the run ends at once: closing the connection releases the
    // inhibition all the same.
    if (bus_ && !device_.empty() && !interrupt_repeated()) {
        Error ignored;
        bus_->inhibit_device(device_, false, inhibit_timeout_, ignored, OnSignal::second_ends);
    }
}

} // namespace mf

#endif
