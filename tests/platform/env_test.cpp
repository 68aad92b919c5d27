#include "platform/env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_env.hpp"

namespace kestan::platform {
namespace {

TEST(UserDataDir, FollowsXdgThenHome) {
    kestan::testing::ScopedEnv env;
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/x/data", "/h", "/x/data"},
        {std::nullopt, "/h", "/h/.local/share"},
        {"", "/h", "/h/.local/share"},
        {"relative/dir", "/h", "/h/.local/share"},  // a relative XDG value is invalid
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        c.xdg ? env.set("XDG_DATA_HOME", *c.xdg) : env.unset("XDG_DATA_HOME");
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        auto r = user_data_dir();
        if (c.expected) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->string(), *c.expected);
        } else {
            EXPECT_FALSE(r.has_value());
        }
    }
    env.set("XDG_DATA_HOME", "/x");
    EXPECT_EQ(app_data_dir("com.tovix.kestan")->string(), "/x/com.tovix.kestan");
}

TEST(PrivateTempDir, IsFreshAndOwnerOnly) {
    auto a = make_private_temp_dir("kestan-t-");
    auto b = make_private_temp_dir("kestan-t-");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    struct stat st{};
    ASSERT_EQ(::stat(a->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::remove_all(*a);
    std::filesystem::remove_all(*b);
}

}  // namespace
}  // namespace kestan::platform
