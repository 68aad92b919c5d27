#include "platform/sleep_watch.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <thread>

namespace kestan::platform {

namespace {

// Its own thread and main context: the signal is delivered there, whether or not the program
// runs a GLib main loop of its own (the headless program does not).
class LogindSleepWatch final : public SleepWatch {
public:
    explicit LogindSleepWatch(std::function<void(bool)> on_change)
        : on_change_(std::move(on_change)),
          context_(g_main_context_new()),
          loop_(g_main_loop_new(context_, FALSE)),
          cancel_(g_cancellable_new()) {
        thread_ = std::thread([this] { run(); });
    }

    ~LogindSleepWatch() override {
        g_cancellable_cancel(cancel_);
        // Queued on the context, so a loop that has not begun yet still ends once it does.
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_object_unref(cancel_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

private:
    void run() {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancel_, &error);
        GDBusConnection* bus = nullptr;
        if (address) {
            bus = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancel_, &error);
            g_free(address);
        }
        guint subscription = 0;
        if (bus) {
            subscription = g_dbus_connection_signal_subscribe(
                bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LogindSleepWatch::on_signal, this,
                nullptr);
        } else if (!g_cancellable_is_cancelled(cancel_)) {
            std::fprintf(stderr, "[kestan] no system bus, sleep and wake not watched: %s\n",
                         error ? error->message : "unknown error");
        }
        if (error) g_error_free(error);
        g_main_loop_run(loop_);
        if (bus) {
            g_dbus_connection_signal_unsubscribe(bus, subscription);
            g_object_unref(bus);
        }
        // Whatever the connection still had queued for this context.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean sleeping = FALSE;
        g_variant_get(parameters, "(b)", &sleeping);
        static_cast<LogindSleepWatch*>(self)->on_change_(sleeping != FALSE);
    }

    std::function<void(bool)> on_change_;
    GMainContext* context_;
    GMainLoop* loop_;
    GCancellable* cancel_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<SleepWatch> watch_system_sleep(std::function<void(bool sleeping)> on_change) {
    return std::make_unique<LogindSleepWatch>(std::move(on_change));
}

}  // namespace kestan::platform
