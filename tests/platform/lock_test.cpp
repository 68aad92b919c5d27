#include "platform/lock.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/temp_env.hpp"

namespace kestan::platform {
namespace {

TEST(FileLock, SecondHolderIsRefusedUntilTheFirstReleases) {
    kestan::testing::TempDir tmp;
    auto path = tmp.path() / "kestan-shell-release.lock";
    auto first = FileLock::try_acquire(path);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());

    auto second = FileLock::try_acquire(path);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value());

    first->reset();
    auto third = FileLock::try_acquire(path);
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(third->has_value());
}

TEST(FileLock, ChildProcessesDoNotInheritTheLockDescriptor) {
    kestan::testing::TempDir tmp;
    auto path = tmp.path() / "x.lock";
    auto lock = FileLock::try_acquire(path);
    ASSERT_TRUE(lock.has_value() && lock->has_value());
    // The child lists its open descriptors; the lock file must not be among them.
    auto r = SpawnProcessRunner().run("sh", {"-c", "ls -l /proc/$$/fd"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out.find(path.string()), std::string::npos) << r->out;
}

TEST(FileLock, UnopenableFileIsAnError) {
    auto r = FileLock::try_acquire("/nonexistent-folder-kestan/x.lock");
    EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace kestan::platform
