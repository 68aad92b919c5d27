// The sleep watch on a private message bus standing in for the system bus, with a connection of
// the test's own in logind's place.
#include "platform/sleep_watch.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/desktop_session.hpp"
#include "support/temp_env.hpp"

namespace kestan::platform {
namespace {

using namespace std::chrono_literals;

GDBusConnection* connect(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    return c;
}

void emit_prepare_for_sleep(GDBusConnection* c, bool sleeping) {
    g_dbus_connection_emit_signal(c, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", sleeping ? TRUE : FALSE), nullptr);
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
}

struct Told {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<bool> values;

    void add(bool v) {
        std::lock_guard lock(mu);
        values.push_back(v);
        changed.notify_all();
    }
    std::vector<bool> seen() {
        std::lock_guard lock(mu);
        return values;
    }
    // Sends the signal again every 200 ms until one more `value` has come: the watch subscribes
    // on its own thread, at a moment the test does not know.
    bool next(bool value, const std::function<void()>& send) {
        std::unique_lock lock(mu);
        auto count = [&] { return std::count(values.begin(), values.end(), value); };
        const auto had = count();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (count() == had) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            lock.unlock();
            send();
            lock.lock();
            changed.wait_for(lock, 200ms, [&] { return count() > had; });
        }
        return true;
    }
};

TEST(SleepWatchTest, LogindsSleepAndWakeAreToldAndNoOneElsesAre) {
    pid_t bus = -1;
    std::string why;
    const std::string address = kestan::testing::spawn_reporting(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, &bus, &why);
    ASSERT_FALSE(address.empty()) << "no private message bus: " << why;
    kestan::testing::ScopedEnv env;
    env.set("DBUS_SYSTEM_BUS_ADDRESS", address);

    GDBusConnection* logind = connect(address);
    GDBusConnection* stranger = connect(address);
    ASSERT_TRUE(logind && stranger);
    GVariant* owned =
        g_dbus_connection_call_sync(logind, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_TRUE(owned);
    g_variant_unref(owned);

    Told told;
    auto watch = watch_system_sleep([&](bool sleeping) { told.add(sleeping); });
    ASSERT_TRUE(told.next(true, [&] { emit_prepare_for_sleep(logind, true); }));
    // Subscribed now. A wake from a sender that is not logind is not told: it reaches the bus
    // before logind's next signal, and only that one comes.
    emit_prepare_for_sleep(stranger, false);
    ASSERT_TRUE(told.next(true, [&] { emit_prepare_for_sleep(logind, true); }));
    for (bool v : told.seen()) EXPECT_TRUE(v) << "a stranger's signal was told";
    ASSERT_TRUE(told.next(false, [&] { emit_prepare_for_sleep(logind, false); }));
    EXPECT_FALSE(told.seen().back());

    watch.reset();
    g_object_unref(stranger);
    g_object_unref(logind);
    ::kill(bus, SIGTERM);
    ::waitpid(bus, nullptr, 0);
}

TEST(SleepWatchTest, WithoutASystemBusNothingIsToldAndTheWatchEnds) {
    kestan::testing::TempDir tmp;
    kestan::testing::ScopedEnv env;
    env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string());
    int calls = 0;
    ::testing::internal::CaptureStderr();
    {
        auto watch = watch_system_sleep([&](bool) { ++calls; });
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, 0);
    // Told at most once, and only that it is not watched.
    if (!err.empty()) EXPECT_NE(err.find("sleep and wake not watched"), std::string::npos) << err;
}

}  // namespace
}  // namespace kestan::platform
