#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace kestan::platform {
namespace {

using kestan::testing::read_text;
using kestan::testing::TempDir;
using kestan::testing::write_text;

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporaryFile) {
    TempDir tmp;
    auto file = tmp.path() / "settings.json";
    write_text(file, "old content that is longer than the new one");
    ASSERT_TRUE(atomic_write_file(file, "new").has_value());
    EXPECT_EQ(read_text(file), "new");
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, MissingFolderIsAnErrorAndTouchesNothing) {
    TempDir tmp;
    auto r = atomic_write_file(tmp.path() / "absent" / "x.json", "{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
}

TEST(ReadFile, MissingFileIsAnError) {
    TempDir tmp;
    EXPECT_FALSE(read_file(tmp.path() / "none").has_value());
}

TEST(FileMutex, SamePathGivesSameMutex) {
    EXPECT_EQ(&file_mutex("/a/b/../c.json"), &file_mutex("/a/c.json"));
    EXPECT_NE(&file_mutex("/a/c.json"), &file_mutex("/a/d.json"));
}

TEST(FreeSpace, ReportsForExistingFolderAndFailsForMissing) {
    TempDir tmp;
    auto r = free_space(tmp.path());
    ASSERT_TRUE(r.has_value());
    EXPECT_GT(*r, 0u);
    EXPECT_FALSE(free_space(tmp.path() / "missing").has_value());
}

}  // namespace
}  // namespace kestan::platform
