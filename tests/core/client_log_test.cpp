#include "core/client_log.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace kestan::core {
namespace {

using kestan::testing::read_text;
using kestan::testing::write_text;

class ClientLogTest : public kestan::testing::TempEnvTest {
protected:
    fs::path log() const { return app_dir() / "datas" / "client-errors.ndjson"; }
    fs::path rotated() const { return app_dir() / "datas" / "client-errors.ndjson.1"; }
};

TEST_F(ClientLogTest, FirstAppendCreatesFolderAndFile) {
    FixedAppDirs app(app_dir());
    auto r = append_client_log_entry(app, R"({"level":"error"})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, log());
    ASSERT_TRUE(append_client_log_entry(app, "").has_value());
    EXPECT_EQ(read_text(log()), "{\"level\":\"error\"}\n\n");
}

TEST_F(ClientLogTest, RotatesOnlyAboveTheLimit) {
    FixedAppDirs app(app_dir());
    struct Case {
        std::size_t size;
        bool rotates;
    };
    const Case cases[] = {{kClientLogRotateBytes, false}, {kClientLogRotateBytes + 1, true}, {5'000'000, true}};
    for (const auto& c : cases) {
        fs::remove(rotated());
        write_text(rotated(), "older generation");
        write_text(log(), std::string(c.size, 'x'));
        ASSERT_TRUE(append_client_log_entry(app, "new").has_value());
        if (c.rotates) {
            EXPECT_EQ(fs::file_size(rotated()), c.size);
            EXPECT_EQ(read_text(log()), "new\n");
        } else {
            EXPECT_EQ(read_text(rotated()), "older generation");
            EXPECT_EQ(fs::file_size(log()), c.size + 4);
        }
    }
}

TEST_F(ClientLogTest, UnnamedFolderIsAnError) {
    write_text(tmp_.path() / "file", "x");
    FixedAppDirs app(tmp_.path() / "file");
    EXPECT_FALSE(append_client_log_entry(app, "x").has_value());
}

}  // namespace
}  // namespace kestan::core
