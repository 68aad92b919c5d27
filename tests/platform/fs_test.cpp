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

TEST(AtomicWrite, TheNewFileIsPrivateWhateverTheOldOneWas) {
    TempDir tmp;
    auto file = tmp.path() / "recorder_settings.json";
    write_text(file, "{}");
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    ASSERT_TRUE(atomic_write_file(file, "{\"a\":1}").has_value());
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0600));
}

TEST(PrivateTree, TightensFoldersAndFilesButNotWhatLinksPointTo) {
    namespace fs = std::filesystem;
    TempDir tmp;
    const fs::path root = tmp.path() / "com.tovix.kestan";
    const fs::path outside = tmp.path() / "elsewhere";
    struct Entry {
        fs::path path;
        fs::perms before;
        bool folder;
    };
    const Entry entries[] = {
        {root, fs::perms(0755), true},
        {root / "datas", fs::perms(0755), true},
        {root / "datas" / "recordings", fs::perms(0775), true},
        {root / "datas" / "recordings" / "rec_1.m4a", fs::perms(0644), false},
        {root / "datas" / "data.db", fs::perms(0666), false},
        {root / "datas" / "Sessions", fs::perms(0700), true},  // already private
        {root / "datas" / "Sessions" / "session_1_2.m4a", fs::perms(0600), false},
        {root / "datas" / "locked", fs::perms(0000), true},  // unreadable until tightened
        {root / "datas" / "locked" / "inner.json", fs::perms(0604), false},
    };
    for (const auto& e : entries) {
        if (e.folder)
            fs::create_directories(e.path);
        else
            write_text(e.path, "x");
    }
    for (auto it = std::rbegin(entries); it != std::rend(entries); ++it) fs::permissions(it->path, it->before);
    fs::create_directories(outside);
    fs::permissions(outside, fs::perms(0755));
    write_text(outside / "shared.txt", "x");
    fs::permissions(outside / "shared.txt", fs::perms(0644));
    fs::create_directory_symlink(outside, root / "datas" / "link");

    EXPECT_EQ(make_tree_private(root), 7u);
    for (const auto& e : entries) {
        EXPECT_EQ(fs::symlink_status(e.path).permissions(), e.folder ? fs::perms(0700) : fs::perms(0600)) << e.path;
    }
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(outside / "shared.txt").permissions(), fs::perms(0644));
    // A second start has nothing left to change.
    EXPECT_EQ(make_tree_private(root), 0u);
    EXPECT_EQ(make_tree_private(tmp.path() / "absent"), 0u);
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
