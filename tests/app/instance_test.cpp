#include "app/instance.hpp"

#include <gtest/gtest.h>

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

class InstanceLockTest : public kestan::testing::TempEnvTest {};

TEST_F(InstanceLockTest, OneHolderPerEnvironmentAndTheFileStaysEmpty) {
    env_.set("TMPDIR", tmp_.path().string());
    EXPECT_EQ(instance_lock_path("dev"), tmp_.path() / "kestan-shell-dev.lock");
    auto first = acquire_instance_lock("dev");
    EXPECT_EQ(first.guard, InstanceGuard::Held);
    EXPECT_EQ(acquire_instance_lock("dev").guard, InstanceGuard::AlreadyRunning);
    auto other = acquire_instance_lock("release");
    EXPECT_EQ(other.guard, InstanceGuard::Held);
    EXPECT_EQ(fs::file_size(instance_lock_path("dev")), 0u);
    // A file left by an earlier run does not block: only a live holder does.
    first = {};
    EXPECT_EQ(acquire_instance_lock("dev").guard, InstanceGuard::Held);
}

TEST_F(InstanceLockTest, UnopenableLockFileRunsUnguarded) {
    // A folder where the lock file should be, and a temporary folder that does not exist: the
    // open fails, the line is printed, and every copy runs.
    fs::create_directories(tmp_.path() / "kestan-shell-release.lock");
    for (const fs::path& tmpdir : {tmp_.path(), tmp_.path() / "missing"}) {
        env_.set("TMPDIR", tmpdir.string());
        ::testing::internal::CaptureStderr();
        auto a = acquire_instance_lock("release");
        auto b = acquire_instance_lock("release");
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(a.guard, InstanceGuard::Unguarded) << tmpdir;
        EXPECT_EQ(b.guard, InstanceGuard::Unguarded) << tmpdir;
        EXPECT_EQ(err.rfind("[kestan] could not create lock file: ", 0), 0u) << err;
    }
}

}  // namespace
}  // namespace kestan::app
