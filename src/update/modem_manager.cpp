// ModemManager's inhibition of the modem, over the system bus with libdbus.
#include "modem_manager.h"

#if MF_MODEMMANAGER

#include "clock.h"
#include "messages.h"
#include "signals.h"
#include "status.h"
#include "text.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dbus/dbus.h>
#include <memory>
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

// Sends `call` on `connection` and waits up to `timeout` ms for the answer; null with `error` set
// when none came. dbus_connection_send_with_reply_and_block would wait without end for a bus that
// takes the connection but never completes its authentication: here every wait of the connection
// is bounded by what is left of the timeout.
Message call_bounded(DBusConnection *connection, DBusMessage *call, int timeout, Error &error)
{
    DBusPendingCall *pending = nullptr;
    if (call == nullptr || !dbus_connection_send_with_reply(connection, call, &pending, timeout) ||
        pending == nullptr) {
        dbus_set_error_const(&error, DBUS_ERROR_DISCONNECTED, "not connected to the bus");
        return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    while (!dbus_pending_call_get_completed(pending)) {
        const int left = remaining_ms(deadline);
        if (left == 0 || !dbus_connection_read_write_dispatch(connection, left)) {
            break;
        }
    }
    const bool answered = dbus_pending_call_get_completed(pending);
    Message reply(answered ? dbus_pending_call_steal_reply(pending) : nullptr);
    if (!reply) {
        dbus_pending_call_cancel(pending);
    }
    dbus_pending_call_unref(pending);
    if (!reply) {
        dbus_set_error_const(&error, DBUS_ERROR_NO_REPLY, "no reply");
        return nullptr;
    }
    if (dbus_set_error_from_message(&error, reply.get())) {
        return nullptr;
    }
    return reply;
}

} // namespace

struct ModemManagerInhibition::Bus {
    DBusConnection *connection;

    explicit Bus(DBusConnection *opened) : connection(opened) {}
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;
    // Leaving the bus ends whatever inhibition ModemManager still ties to this connection.
    ~Bus()
    {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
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

    // Sends `call` and waits up to `timeout` ms for the answer; null with `error` set on failure.
    Message call(DBusMessage *call, int timeout, Error &error) const
    {
        return call_bounded(connection, call, timeout, error);
    }

    // Asks ModemManager to inhibit (`inhibit` true) or release the modem `device`.
    bool inhibit_device(const std::string &device, bool inhibit, int timeout, Error &error) const
    {
        Message request = modem_manager_call(MODEM_MANAGER, "InhibitDevice");
        const char *uid = device.c_str();
        const dbus_bool_t flag = inhibit ? TRUE : FALSE;
        if (request && !dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &uid, DBUS_TYPE_BOOLEAN,
                                                 &flag, DBUS_TYPE_INVALID)) {
            request.reset();
        }
        return call(request.get(), timeout, error) != nullptr;
    }
};

namespace {

// Connects to the system bus and says Hello within `timeout` ms; null when there is no bus to be
// had. (dbus_bus_get would wait the library's default of 25 s for a bus that does not answer.)
DBusConnection *connect_system_bus(int timeout)
{
    const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        address = SYSTEM_BUS_DEFAULT_ADDRESS;
    }
    Error error;
    DBusConnection *connection = dbus_connection_open_private(address, &error);
    if (connection == nullptr) {
        return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    const Message hello(
        dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
    const Message reply = call_bounded(connection, hello.get(), timeout, error);
    const char *name = nullptr;
    if (!reply || !dbus_message_get_args(reply.get(), &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) ||
        !dbus_bus_set_unique_name(connection, name)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return nullptr;
    }
    return connection;
}

} // namespace

ModemManagerInhibition::ModemManagerInhibition(std::string_view port, int lookup_timeout, int inhibit_timeout)
    : inhibit_timeout_(inhibit_timeout)
{
    DBusConnection *connection = connect_system_bus(lookup_timeout);
    if (connection == nullptr) {
        status().modem_manager(ModemManagerAnswer::not_there);
        return;
    }
    bus_ = std::make_unique<Bus>(connection);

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
        bus_->inhibit_device(device_, false, inhibit_timeout_, ignored);
    }
}

} // namespace mf

#endif
