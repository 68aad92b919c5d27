#include "platform/process.hpp"

#include <gtest/gtest.h>

namespace kestan::platform {
namespace {

TEST(SpawnProcessRunner, CapturesOutputStreamsAndExitCode) {
    SpawnProcessRunner runner;
    auto r = runner.run("sh", {"-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->success());
}

TEST(SpawnProcessRunner, ArgumentsAreNotInterpretedByAShell) {
    SpawnProcessRunner runner;
    auto r = runner.run("printf", {"%s|", "a b", "$HOME;rm -rf x", "`id`"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "a b|$HOME;rm -rf x|`id`|");
    EXPECT_TRUE(r->success());
}

TEST(SpawnProcessRunner, StandardInputIsEmpty) {
    SpawnProcessRunner runner;
    auto r = runner.run("cat", {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->exit_code, 0);
}

TEST(SpawnProcessRunner, DrainsLargeOutputOnBothStreams) {
    SpawnProcessRunner runner;
    // More than a pipe buffer on each stream: a runner that read one after the other would hang.
    auto r = runner.run("sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out.size(), 300000u);
    EXPECT_EQ(r->err.size(), 300000u);
}

TEST(SpawnProcessRunner, MissingProgramIsAnError) {
    SpawnProcessRunner runner;
    auto r = runner.run("kestan-no-such-program-xyz", {});
    EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace kestan::platform
