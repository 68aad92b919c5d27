#include "core/paths.hpp"

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "support/temp_env.hpp"

namespace kestan::core {
namespace {

using kestan::testing::write_text;

class PathsTest : public kestan::testing::TempEnvTest {};

TEST_F(PathsTest, PathFunctionsNameTheirFilesAndCreateFolders) {
    const DataRoot root(data());
    EXPECT_EQ(root.dir(), data());
    EXPECT_EQ(root.database(), data() / "data.db");
    EXPECT_EQ(root.recorder_settings(), data() / "recorder_settings.json");
    EXPECT_EQ(root.voice_profile(), data() / "voice_profile.json");
    EXPECT_EQ(root.voice_sample(), data() / "voice_profile_sample.wav");
    EXPECT_TRUE(fs::is_directory(data()));

    FixedAppDirs app(app_dir());
    EXPECT_EQ(*app_data_root(app), app_dir() / "datas");
    EXPECT_TRUE(fs::is_directory(app_dir() / "datas"));
    EXPECT_EQ(*lifecycle_state_path(app), app_dir() / "app-lifecycle.json");
    EXPECT_EQ(*ui_prefs_path(app), app_dir() / "ui-prefs.json");
    EXPECT_EQ(*client_error_log_path(app), app_dir() / "datas" / "client-errors.ndjson");
    EXPECT_EQ(legacy_data_root(), home() / ".kestan" / "datas");
}

TEST_F(PathsTest, AppFolderThatCannotBeCreatedIsAnError) {
    write_text(tmp_.path() / "file", "x");
    FixedAppDirs app(tmp_.path() / "file" / "sub");
    EXPECT_FALSE(app_data_root(app).has_value());
    EXPECT_FALSE(ui_prefs_path(app).has_value());
    EXPECT_FALSE(client_error_log_path(app).has_value());
}

TEST_F(PathsTest, DataRootFallsBackFromEnvironmentToLegacy) {
    env_.set("KESTAN_DATA_DIR", "  " + (tmp_.path() / "elsewhere").string() + "\n");
    EXPECT_EQ(data_root_from_environment().dir(), tmp_.path() / "elsewhere");
    env_.set("KESTAN_DATA_DIR", "   ");
    EXPECT_EQ(data_root_from_environment().dir(), home() / ".kestan" / "datas");
    env_.unset("KESTAN_DATA_DIR");
    env_.unset("HOME");
    EXPECT_EQ(data_root_from_environment().dir(), fs::path("/tmp/.kestan/datas"));
    EXPECT_EQ(legacy_data_root(), fs::path("/tmp/.kestan/datas"));
    EXPECT_FALSE(home_dir().has_value());
}

TEST_F(PathsTest, FixDataRootOverridesOutsideValueAndIsSetOnce) {
    env_.set("KESTAN_DATA_DIR", (tmp_.path() / "from-outside").string());
    FixedAppDirs app(app_dir());
    ::testing::internal::CaptureStdout();
    auto fixed = fix_data_root(app);
    ASSERT_TRUE(fixed.has_value());
    std::string printed = ::testing::internal::GetCapturedStdout();
    fs::path root = app_dir() / "datas";
    EXPECT_EQ(printed, "[kestan] data root: " + root.string() + "\n");
    EXPECT_EQ(fixed->dir(), root);
    EXPECT_EQ(*platform::get_env("KESTAN_DATA_DIR"), root.string());

    // A second fix leaves the root start-up holds as it was and still exports the new path.
    FixedAppDirs other(tmp_.path() / "other");
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(fix_data_root(other).has_value());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(fixed->dir(), root);
}

class ResolveAudioPathTest : public kestan::testing::TempEnvTest {
protected:
    fs::path legacy() const { return home() / ".kestan" / "datas"; }
};

TEST_F(ResolveAudioPathTest, SearchOrderAndExtensionSwap) {
    write_text(data() / "recordings" / "a.wav", "w");
    write_text(data() / "Sessions" / "s.m4a", "m");
    write_text(legacy() / "recordings" / "s.m4a", "legacy");
    write_text(legacy() / "recordings" / "old.m4a", "legacy");
    write_text(data() / "recordings" / "both.m4a", "rec");
    write_text(data() / "Sessions" / "both.m4a", "ses");
    write_text(data() / "Sessions" / "b.m4a", "m");
    // Twins that only a case-blind swap or search would find.
    write_text(data() / "recordings" / "c.wav", "x");
    write_text(data() / "recordings" / "d.WAV", "x");
    write_text(data() / "recordings" / "d.M4A", "x");
    const fs::path moved = "/gone/away";

    struct Case {
        std::string stored;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"   \t", std::nullopt},
        {(moved / "a.wav").string(), data() / "recordings" / "a.wav"},
        {(moved / "a.m4a").string(), data() / "recordings" / "a.wav"},  // m4a -> wav twin
        {(moved / "b.wav").string(), data() / "Sessions" / "b.m4a"},    // wav -> m4a twin
        {(moved / "s.m4a").string(), data() / "Sessions" / "s.m4a"},    // data root before legacy
        {(moved / "old.m4a").string(), legacy() / "recordings" / "old.m4a"},
        {(moved / "both.m4a").string(), data() / "recordings" / "both.m4a"},  // recordings first
        {(moved / "c.M4A").string(), std::nullopt},                           // swap is case-sensitive
        {(moved / "d.wav").string(), std::nullopt},
        {(moved / "none.flac").string(), std::nullopt},
        {"  " + (data() / "Sessions" / "s.m4a").string() + " ", data() / "Sessions" / "s.m4a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_audio_path(root(), c.stored), c.expected) << c.stored;
    }
}

TEST_F(ResolveAudioPathTest, ExistingFileOutsideRootsIsTakenCanonically) {
    write_text(tmp_.path() / "outside" / "x.m4a", "x");
    fs::create_directory_symlink(tmp_.path() / "outside", tmp_.path() / "link");
    auto r = resolve_audio_path(root(), (tmp_.path() / "link" / "x.m4a").string());
    EXPECT_EQ(r, fs::canonical(tmp_.path() / "outside" / "x.m4a"));
}

TEST_F(ResolveAudioPathTest, NameLeadingOutsideTheRootThroughALinkIsRefused) {
    write_text(tmp_.path() / "secret" / "evil.m4a", "x");
    fs::create_directories(data());
    fs::create_directory_symlink(tmp_.path() / "secret", data() / "recordings");
    EXPECT_EQ(resolve_audio_path(root(), "/gone/evil.m4a"), std::nullopt);
}

TEST_F(ResolveAudioPathTest, FolderGoesOnToTheNameSearch) {
    fs::create_directories(tmp_.path() / "dir" / "f.wav");
    write_text(data() / "recordings" / "f.wav", "x");
    EXPECT_EQ(resolve_audio_path(root(), (tmp_.path() / "dir" / "f.wav").string()), data() / "recordings" / "f.wav");
}

TEST_F(ResolveAudioPathTest, HomeUnsetSearchesTmpLegacyRoot) {
    env_.unset("HOME");
    EXPECT_EQ(resolve_audio_path(root(), "/gone/kestan-surely-absent-1234.m4a"), std::nullopt);
}

TEST(PathIsWithin, ComponentWisePrefix) {
    EXPECT_TRUE(path_is_within("/a/b/c", "/a/b"));
    EXPECT_TRUE(path_is_within("/a/b", "/a/b"));
    EXPECT_FALSE(path_is_within("/a/bc", "/a/b"));
    EXPECT_FALSE(path_is_within("/a", "/a/b"));
}

}  // namespace
}  // namespace kestan::core
