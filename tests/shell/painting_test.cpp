#include "shell/painting.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_env.hpp"

namespace kestan::shell {
namespace {

namespace fs = std::filesystem;

TEST(GpuPainting, OnlyARenderNodeThisProcessCanOpenWithoutSoftwareGl) {
    kestan::testing::TempDir tmp;
    const fs::path dri = tmp.path() / "dri";
    EXPECT_FALSE(gpu_painting_available(dri, std::nullopt)) << "no folder: a machine without a GPU";
    fs::create_directories(dri);
    EXPECT_FALSE(gpu_painting_available(dri, std::nullopt)) << "an empty folder";
    std::ofstream(dri / "card0").put('\0');
    EXPECT_FALSE(gpu_painting_available(dri, std::nullopt)) << "a display node is not a render node";
    fs::create_directories(dri / "renderD129");
    EXPECT_FALSE(gpu_painting_available(dri, std::nullopt)) << "a node that does not open";
    std::ofstream(dri / "renderD128").put('\0');

    struct Case {
        std::optional<std::string> software_gl;
        bool expected;
    };
    const Case cases[] = {{std::nullopt, true}, {"", true},      {"0", true},   {"false", true},
                          {"1", false},         {"true", false}, {"yes", false}};
    for (const auto& c : cases)
        EXPECT_EQ(gpu_painting_available(dri, c.software_gl), c.expected) << c.software_gl.value_or("(unset)");
}

}  // namespace
}  // namespace kestan::shell
