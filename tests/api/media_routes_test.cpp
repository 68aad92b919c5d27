// The media route over real HTTP: where files are looked up, the traversal refusals and byte
// ranges.
#include <gtest/gtest.h>

#include "api/media_routes.hpp"
#include "api_test_client.hpp"
#include "support/temp_env.hpp"

namespace kestan::api {
namespace {

using testing::Reply;
using testing::RunningApi;
namespace fs = std::filesystem;

class MediaRoutesTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        bytes.resize(1000);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        put(data() / "recordings" / "frag.wav", bytes);
        put(data() / "Sessions" / "meeting.m4a", "m4a bytes");
        put(legacy() / "Sessions" / "old.mp3", "mp3 bytes");
        put(data() / "recordings" / "LOUD.WAV", "capital");
        put(data() / "recordings" / "a..b.wav", "two dots");
        // Outside both roots: what the attacks aim at.
        put(tmp_.path() / "secret.wav", "secret");
        put(tmp_.path() / "outside" / "secret.wav", "secret");
        fs::create_symlink(tmp_.path() / "secret.wav", data() / "recordings" / "link.wav");
        fs::create_directory_symlink(tmp_.path() / "outside", data() / "Sessions" / "away");
        // A link that stays inside the data root is fine.
        fs::create_symlink(data() / "recordings" / "frag.wav", data() / "Sessions" / "alias.wav");
    }

    fs::path legacy() const { return home() / ".kestan" / "datas"; }

    static void put(const fs::path& p, const std::string& content) {
        fs::create_directories(p.parent_path());
        kestan::testing::write_text(p, content);
    }

    std::string bytes;
};

TEST_F(MediaRoutesTest, FilesAreFoundInTheDataAndLegacyFolders) {
    RunningApi api;
    struct Case {
        const char* target;
        const char* type;
        std::string body;
    };
    const Case cases[] = {
        {"/media/recordings/frag.wav", "audio/wav", bytes},
        {"/media/frag.wav?t=123", "audio/wav", bytes},
        {"/media/Sessions/meeting.m4a", "audio/mp4", "m4a bytes"},
        {"/media/other/folder/meeting.m4a", "audio/mp4", "m4a bytes"},  // found by its name
        {"/media/old.mp3", "audio/mpeg", "mp3 bytes"},
        {"/media/Sessions/alias.wav", "audio/wav", bytes},
        {"/media/recordings/fr%61g.wav", "audio/wav", bytes},
        {"/media/frag.wav/", "audio/wav", bytes},  // the last named component
    };
    for (const Case& c : cases) {
        Reply r = api.get(c.target);
        EXPECT_EQ(r.status, 200u) << c.target;
        EXPECT_EQ(r.header("content-type"), c.type) << c.target;
        EXPECT_EQ(r.header("accept-ranges"), "bytes") << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    // Audio elements cannot set headers: the token may come as a query.
    Reply q =
        api.request(http::verb::get, std::string("/media/frag.wav?token=") + testing::kToken, {}, std::nullopt, false);
    EXPECT_EQ(q.status, 200u);
    EXPECT_EQ(api.request(http::verb::get, "/media/frag.wav", {}, std::nullopt, false).status, 403u);
}

TEST_F(MediaRoutesTest, TraversalAndOddPathsAreRefusedWithAnEmpty404) {
    RunningApi api;
    const char* attacks[] = {
        "/media/..%2Fsecret.wav",    // encoded separator after ".."
        "/media/%2e%2e/secret.wav",  // encoded ".."
        "/media/recordings/%2e%2e/%2e%2e/secret.wav",
        "/media/%252e%252e/%252e%252e/secret.wav",  // double-encoded: decoded once only
        "/media/%252e%252e%252fsecret.wav",
        "/media/recordings/frag.wav%00.txt",  // NUL
        "/media/recordings/frag%0a.wav",      // control character
        "/media/%2Ftmp%2Fsecret.wav",         // absolute
        "/media//etc/passwd.wav",
        "/media/%5Csecret.wav",        // leading backslash
        "/media/C:%5Csecret.wav",      // drive prefix
        "/media/recordings/link.wav",  // symlink out of the root
        "/media/link.wav",
        "/media/Sessions/away/secret.wav",  // symlinked folder out of the root
        "/media/recordings/LOUD.WAV",       // extension case counts
        "/media/recordings/a..b.wav",       // two dots in a row
        "/media/recordings/missing.wav",
        "/media/recordings/",
    };
    for (const char* target : attacks) {
        Reply r = api.get(target);
        EXPECT_EQ(r.status, 404u) << target;
        EXPECT_TRUE(r.body.empty()) << target;
    }
    // A file with another extension is not served even inside the root.
    put(data() / "data.db", "sqlite");
    EXPECT_EQ(api.get("/media/data.db").status, 404u);
}

TEST_F(MediaRoutesTest, ByteRangesAreAnsweredPartially) {
    RunningApi api;
    struct Case {
        const char* range;
        unsigned status;
        const char* content_range;
        std::size_t first, length;
    };
    const Case cases[] = {
        {"bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
        {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=-5", 206, "bytes 995-999/1000", 995, 5},
        {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
        {"bytes=100-119", 206, "bytes 100-119/1000", 100, 20},  // a part shorter than the string's first growth
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=0-1,5-6", 200, "", 0, 1000},  // several ranges: the whole file
        {"items=1-2", 200, "", 0, 1000},
    };
    for (const Case& c : cases) {
        Reply r = api.get("/media/frag.wav", {{"Range", c.range}});
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
        EXPECT_EQ(r.body, bytes.substr(c.first, c.length)) << c.range;
    }
}

TEST(ByteRangeTest, ParsesOneRangeAgainstTheFileSize) {
    EXPECT_FALSE(parse_byte_range("bytes=5-3", 100));  // backwards: ignored
    EXPECT_FALSE(parse_byte_range("bytes=x-3", 100));
    auto empty = parse_byte_range("bytes=0-", 0);
    ASSERT_TRUE(empty);
    EXPECT_GT(empty->first, empty->last);
    auto suffix0 = parse_byte_range("bytes=-0", 100);
    ASSERT_TRUE(suffix0);
    EXPECT_GT(suffix0->first, suffix0->last);
}

}  // namespace
}  // namespace kestan::api
