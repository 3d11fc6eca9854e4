// A status-notifier watcher on the session bus that says a host is registered, as a desktop
// panel's does; the tray then takes the indicator path. Prints "ready" once it owns the name and
// serves until it is ended.
#include <gio/gio.h>

#include <cstdio>

#include "support/notifier_watcher_xml.h"

namespace {

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant*, GDBusMethodInvocation* invocation, gpointer) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError**, gpointer) {
    if (g_str_equal(name, "IsStatusNotifierHostRegistered"))
        return g_variant_new_boolean(TRUE);
    if (g_str_equal(name, "ProtocolVersion"))
        return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

}  // namespace

int main() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node =
        g_dbus_node_info_new_for_xml(orvantix::testing::kNotifierWatcherXml, nullptr);
    if (bus == nullptr || node == nullptr)
        return 1;
    const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
    if (g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0],
                                          &vtable, nullptr, nullptr, nullptr) == 0)
        return 1;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    if (result != 1)  // not the primary owner
        return 1;
    std::puts("ready");
    std::fflush(stdout);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
