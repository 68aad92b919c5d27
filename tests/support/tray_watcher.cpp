#include "support/tray_watcher.hpp"

#include "support/desktop_session.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kestan::testing {

namespace {

// A call to a busy program on a loaded machine may take a while to be answered.
constexpr int kCallTimeoutMs = static_cast<int>(std::chrono::milliseconds(kDesktopWait).count());

constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

}  // namespace

struct TrayWatcher::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* conn = nullptr;
    GDBusNodeInfo* info = nullptr;
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool ok = false;
    std::vector<TrayItemAddress> items;

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            TrayItemAddress a;
            // Items pass either their bus name or their object path.
            if (service && service[0] == '/') {
                a = {sender ? sender : "", service};
            } else {
                a = {service ? service : "", "/StatusNotifierItem"};
            }
            {
                std::lock_guard g(self->mu);
                self->items.push_back(a);
            }
            self->cv.notify_all();
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                            gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        std::lock_guard g(self->mu);
        for (const auto& i : self->items) g_variant_builder_add(&b, "s", (i.bus_name + i.object_path).c_str());
        return g_variant_builder_end(&b);
    }

    void run() {
        g_main_context_push_thread_default(context);
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        GError* err = nullptr;
        if (address) {
            conn = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &err);
        }
        if (conn) {
            info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
            static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
            g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            GVariant* r = g_dbus_connection_call_sync(
                conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
            if (r) {
                guint32 code = 0;
                g_variant_get(r, "(u)", &code);
                ok = code == 1;
                g_variant_unref(r);
            }
        }
        if (err) g_error_free(err);
        {
            std::lock_guard g(mu);
            started = true;
        }
        cv.notify_all();
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    }

    GVariant* call(const TrayItemAddress& item, const char* path, const char* iface, const char* method,
                   GVariant* params, const GVariantType* reply) {
        return g_dbus_connection_call_sync(conn, item.bus_name.c_str(), path, iface, method, params, reply,
                                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    }

    std::optional<std::string> property_string(const TrayItemAddress& item, const std::string& path, const char* iface,
                                               const std::string& name) {
        GVariant* r = call(item, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", iface, name.c_str()), G_VARIANT_TYPE("(v)"));
        if (!r) return std::nullopt;
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        std::optional<std::string> out;
        if (v &&
            (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)))
            out = g_variant_get_string(v, nullptr);
        if (v) g_variant_unref(v);
        g_variant_unref(r);
        return out;
    }
};

TrayWatcher::TrayWatcher() : impl_(std::make_unique<Impl>()) {
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    impl_->thread = std::thread([this] { impl_->run(); });
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->started; });
}

TrayWatcher::~TrayWatcher() {
    g_main_loop_quit(impl_->loop);
    g_main_context_wakeup(impl_->context);
    impl_->thread.join();
    if (impl_->conn) {
        g_dbus_connection_close_sync(impl_->conn, nullptr, nullptr);
        g_object_unref(impl_->conn);
    }
    if (impl_->info) g_dbus_node_info_unref(impl_->info);
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

bool TrayWatcher::ready() const { return impl_->ok; }

std::optional<TrayItemAddress> TrayWatcher::wait_for_item(std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->mu);
    if (!impl_->cv.wait_for(lk, limit, [&] { return !impl_->items.empty(); })) return std::nullopt;
    return impl_->items.front();
}

std::optional<std::string> TrayWatcher::item_string(const TrayItemAddress& item, const std::string& property) {
    return impl_->property_string(item, item.object_path, "org.kde.StatusNotifierItem", property);
}

namespace {

void flatten(GVariant* node, std::vector<TrayMenuEntry>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    TrayMenuEntry e;
    e.id = id;
    const gchar* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) e.toggle_type = s;
    gint32 state = -1;
    if (g_variant_lookup(props, "toggle-state", "i", &state)) e.toggle_state = state;
    if (id != 0) out.push_back(e);
    GVariantIter it;
    g_variant_iter_init(&it, children);
    GVariant* child = nullptr;
    while ((child = g_variant_iter_next_value(&it))) {
        GVariant* inner = g_variant_get_variant(child);
        flatten(inner, out);
        g_variant_unref(inner);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}

}  // namespace

std::vector<TrayMenuEntry> TrayWatcher::menu(const TrayItemAddress& item) {
    std::vector<TrayMenuEntry> out;
    auto path = impl_->property_string(item, item.object_path, "org.kde.StatusNotifierItem", "Menu");
    if (!path) return out;
    const gchar* none[] = {nullptr};
    GVariant* r = impl_->call(item, path->c_str(), "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"));
    if (!r) return out;
    guint32 revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
    flatten(layout, out);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
}

bool TrayWatcher::click(const TrayItemAddress& item, int entry_id) {
    auto path = impl_->property_string(item, item.object_path, "org.kde.StatusNotifierItem", "Menu");
    if (!path) return false;
    GVariant* r = impl_->call(item, path->c_str(), "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

}  // namespace kestan::testing
