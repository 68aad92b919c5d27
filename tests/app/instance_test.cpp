#include "app/instance.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "support/temp_env.hpp"

namespace kestan::app {
namespace {

namespace fs = std::filesystem;

TEST(AppEnv, TrimmedLowerCasedAndLimitedToThreeValues) {
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {std::nullopt, "release"}, {"", "release"},         {"   ", "release"},   {" DeV\t", "dev"},
        {"LOCAL", "local"},        {"development", "release"}, {"devx", "release"}, {"release", "release"},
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

TEST_F(InstanceLockTest, LockLivesInTheRuntimeFolderElseTheDataFolder) {
    fs::create_directories(run());
    kestan::testing::write_text(tmp_.path() / "a-file", "");
    fs::create_directories(tmp_.path() / "theirs");
    bool foreign_owner = ::chown((tmp_.path() / "theirs").c_str(), 65534, 65534) == 0;
    struct Case {
        std::optional<std::string> runtime;  // none: unset
        fs::path folder;
    };
    const Case cases[] = {
        {run().string(), run()},
        {std::nullopt, app_dir()},
        {"", app_dir()},
        {"run", app_dir()},  // relative: not a runtime folder, wherever the program starts
        {(tmp_.path() / "missing").string(), app_dir()},
        {(tmp_.path() / "a-file").string(), app_dir()},
    };
    for (const auto& c : cases) {
        fs::remove_all(app_dir());
        if (c.runtime) env_.set("XDG_RUNTIME_DIR", *c.runtime);
        else env_.unset("XDG_RUNTIME_DIR");
        auto p = instance_lock_path("dev");
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(*p, c.folder / "kestan-shell-dev.lock") << c.runtime.value_or("<unset>");
        // The data folder is made when the lock goes there.
        EXPECT_EQ(fs::is_directory(app_dir()), c.folder == app_dir()) << c.runtime.value_or("<unset>");
    }
    if (foreign_owner) {
        // Another user's folder is as bad as the temporary folder.
        env_.set("XDG_RUNTIME_DIR", (tmp_.path() / "theirs").string());
        auto p = instance_lock_path("dev");
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(*p, app_dir() / "kestan-shell-dev.lock");
    }
}

TEST_F(InstanceLockTest, OneHolderPerEnvironmentAndTheFileStaysEmpty) {
    // What another user could leave in the shared temporary folder no longer matters.
    fs::create_directories(tmp_.path() / "kestan-shell-dev.lock");
    for (const std::optional<fs::path>& runtime : {std::optional<fs::path>(run()), std::optional<fs::path>()}) {
        if (runtime) {
            fs::create_directories(*runtime);
            env_.set("XDG_RUNTIME_DIR", runtime->string());
        } else {
            env_.unset("XDG_RUNTIME_DIR");
        }
        auto path = instance_lock_path("dev");
        ASSERT_TRUE(path) << path.error();
        ::testing::internal::CaptureStderr();
        auto first = acquire_instance_lock("dev");
        EXPECT_EQ(first.guard, InstanceGuard::Held);
        EXPECT_EQ(acquire_instance_lock("dev").guard, InstanceGuard::AlreadyRunning);
        auto other = acquire_instance_lock("release");
        EXPECT_EQ(other.guard, InstanceGuard::Held);
        EXPECT_EQ(fs::file_size(*path), 0u);
        // A file left by an earlier run does not block: only a live holder does.
        first = {};
        EXPECT_EQ(acquire_instance_lock("dev").guard, InstanceGuard::Held);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(InstanceLockTest, UnopenableLockLocationRunsUnguarded) {
    // A folder where the lock file should be; a data folder that cannot be made; no data
    // folder at all. The open fails, the line is printed, and every copy runs.
    fs::create_directories(run() / "kestan-shell-release.lock");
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
