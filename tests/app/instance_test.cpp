#include "app/instance.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>

#include "support/temp_env.hpp"

namespace kestan::app {
namespace {

namespace fs = std::filesystem;

TEST(AppEnv, TrimmedLowerCasedAndLimitedToThreeValues) {
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {std::nullopt, "release"}, {"", "release"},
        {"   ", "release"},        {" DeV\t", "dev"},
        {"LOCAL", "local"},        {"development", "release"},
        {"devx", "release"},       {"release", "release"},
        {"prod", "release"},       {std::string("d\xffv"), "release"},
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(app_env_from(raw), expected) << raw.value_or("<unset>");
}

// HOME and XDG_DATA_HOME are private; the runtime folder is set per case.
class InstanceLockTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        env_.unset("XDG_RUNTIME_DIR");
        env_.set("TMPDIR", tmp_.path().string());
    }
    fs::path run() const { return tmp_.path() / "run"; }
};

TEST_F(InstanceLockTest, OneLockWhateverTheEnvironmentAndTheFileStaysEmpty) {
    // What another user could leave in the shared temporary or runtime folder does not matter.
    fs::create_directories(tmp_.path() / "kestan-shell-dev.lock");
    fs::create_directories(run() / "kestan-shell-dev.lock");
    fs::create_directories(app_dir());
    kestan::testing::write_text(app_dir() / "kestan-shell-dev.lock", "");  // left by an earlier run
    auto with_runtime = [&](bool set) {
        if (set)
            env_.set("XDG_RUNTIME_DIR", run().string());
        else
            env_.unset("XDG_RUNTIME_DIR");
    };
    for (bool first_has_runtime : {true, false}) {
        SCOPED_TRACE(first_has_runtime ? "first copy with XDG_RUNTIME_DIR" : "first copy without it");
        with_runtime(first_has_runtime);
        auto path = instance_lock_path("dev");
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(*path, app_dir() / "kestan-shell-dev.lock");
        ::testing::internal::CaptureStderr();
        auto first = acquire_instance_lock("dev");
        EXPECT_EQ(first.guard, InstanceGuard::Held);
        // A copy started from cron or su, with or without the variable, finds the same lock.
        for (bool second_has_runtime : {true, false}) {
            with_runtime(second_has_runtime);
            EXPECT_EQ(acquire_instance_lock("dev").guard, InstanceGuard::AlreadyRunning) << second_has_runtime;
        }
        auto other = acquire_instance_lock("release");
        EXPECT_EQ(other.guard, InstanceGuard::Held);
        EXPECT_EQ(fs::file_size(*path), 0u);
        // A file left by an earlier run does not block: only a live holder does.
        first = {};
        other = {};
        EXPECT_EQ(acquire_instance_lock("dev").guard, InstanceGuard::Held);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(InstanceLockTest, ASecondStartReachesTheRunningCopyOfItsEnvironmentOnly) {
    EXPECT_FALSE(ask_running_copy_to_show("dev", 500)) << "nobody listens yet";
    auto sock = instance_socket_path("dev");
    ASSERT_TRUE(sock) << sock.error();
    kestan::testing::write_text(*sock, "left by a killed run");
    std::atomic<int> shown{0};
    {
        auto listener = InstanceListener::open("dev", [&] { ++shown; });
        ASSERT_TRUE(listener) << listener.error();
        EXPECT_EQ(fs::status(*sock).type(), fs::file_type::socket);
        EXPECT_EQ(fs::status(*sock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_TRUE(ask_running_copy_to_show("dev"));
        EXPECT_TRUE(ask_running_copy_to_show("dev"));
        EXPECT_EQ(shown.load(), 2);
        EXPECT_FALSE(ask_running_copy_to_show("release", 500));
        // Anything but the request is ignored, and the listener goes on.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock->c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        (void)::send(fd, "open\n", 5, MSG_NOSIGNAL);
        char c;
        EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "answered a request it does not know";
        ::close(fd);
        EXPECT_EQ(shown.load(), 2);
        EXPECT_TRUE(ask_running_copy_to_show("dev"));
        EXPECT_EQ(shown.load(), 3);
    }
    EXPECT_FALSE(fs::exists(*sock));
    EXPECT_FALSE(ask_running_copy_to_show("dev", 500));
}

TEST_F(InstanceLockTest, UnopenableLockLocationRunsUnguarded) {
    // A folder where the lock file should be; a data folder that cannot be made; no data
    // folder at all. The open fails, the line is printed, and every copy runs.
    fs::create_directories(app_dir() / "kestan-shell-release.lock");
    kestan::testing::write_text(tmp_.path() / "a-file", "");
    const std::function<void()> setups[] = {
        [&] { env_.set("XDG_RUNTIME_DIR", run().string()); },
        [&] {
            env_.unset("XDG_RUNTIME_DIR");
            env_.set("XDG_DATA_HOME", (tmp_.path() / "a-file").string());
        },
        [&] {
            env_.unset("XDG_DATA_HOME");
            env_.unset("HOME");
        },
    };
    int n = 0;
    for (const auto& setup : setups) {
        setup();
        ::testing::internal::CaptureStderr();
        auto a = acquire_instance_lock("release");
        auto b = acquire_instance_lock("release");
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(a.guard, InstanceGuard::Unguarded) << n;
        EXPECT_EQ(b.guard, InstanceGuard::Unguarded) << n;
        EXPECT_EQ(err.rfind("[kestan] could not create lock file: ", 0), 0u) << err;
        EXPECT_EQ(err.find("another instance"), std::string::npos) << err;
        ++n;
    }
}

}  // namespace
}  // namespace kestan::app
