#include "api/api_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <optional>

#include "support/temp_env.hpp"

namespace kestan::api {
namespace {

namespace fs = std::filesystem;
using kestan::testing::read_text;

class SharedApiTokenTest : public kestan::testing::TempDir, public ::testing::Test {
protected:
    fs::path file() const { return path() / kApiTokenFile; }
    SharedApiToken take() {
        auto t = SharedApiToken::take(dirs);
        EXPECT_TRUE(t.has_value()) << t.error();
        EXPECT_TRUE(t->write_error().empty()) << t->write_error();
        return t ? std::move(*t) : SharedApiToken();
    }
    static unsigned mode(const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    }

    core::FixedAppDirs dirs{path()};
};

// A dev copy started while a release copy runs answers to the token already in "api-token",
// so a caller that reads the file reaches both; once neither runs, the next start makes a new one.
TEST_F(SharedApiTokenTest, CopiesRunningTogetherShareTheFilesTokenAndALoneStartMakesANewOne) {
    std::optional<SharedApiToken> release(take());
    const std::string first = release->token();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(read_text(file()), first);
    EXPECT_EQ(mode(file()), 0600u);

    std::optional<SharedApiToken> dev(take());
    EXPECT_EQ(dev->token(), first);
    EXPECT_EQ(read_text(file()), first);

    // The first copy ends; the one still running keeps the token the file names.
    release.reset();
    std::optional<SharedApiToken> local(take());
    EXPECT_EQ(local->token(), first);

    dev.reset();
    local.reset();
    SharedApiToken alone = take();
    EXPECT_NE(alone.token(), first);
    EXPECT_EQ(read_text(file()), alone.token());
}

// Copies starting at the same moment all end with one token, the one in the file.
TEST_F(SharedApiTokenTest, CopiesStartingTogetherAgreeOnOneToken) {
    for (int round = 0; round < 10; ++round) {
        std::vector<std::future<SharedApiToken>> starts;
        for (int i = 0; i < 4; ++i) starts.push_back(std::async(std::launch::async, [this] { return take(); }));
        std::vector<SharedApiToken> running;
        for (auto& s : starts) running.push_back(s.get());
        const std::string in_file = read_text(file());
        for (const auto& r : running) EXPECT_EQ(r.token(), in_file) << "round " << round;
    }
}

// A file the running copies' token cannot be read from (damaged, not a token) is not taken
// for one: the start makes a new token and writes it.
TEST_F(SharedApiTokenTest, AFileThatHoldsNoTokenIsNotTaken) {
    SharedApiToken release = take();
    for (const std::string& damaged : {std::string(""), std::string("not a token\n"), std::string(64, 'G')}) {
        kestan::testing::write_text(file(), damaged);
        SharedApiToken dev = take();
        EXPECT_NE(dev.token(), damaged);
        EXPECT_EQ(dev.token().size(), 64u);
        EXPECT_EQ(read_text(file()), dev.token());
    }
}

}  // namespace
}  // namespace kestan::api
