#include "core/text.hpp"

#include <gtest/gtest.h>

namespace kestan::core {
namespace {

TEST(CutUtf8, NeverSplitsACharacter) {
    // "中" is three bytes (E4 B8 AD).
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    };
    const Case cases[] = {
        {"abc", 5, "abc"}, {"abc", 3, "abc"},  {"abc", 2, "ab"}, {"a中b", 1, "a"}, {"a中b", 2, "a"},
        {"a中b", 3, "a"},  {"a中b", 4, "a中"}, {"中中", 0, ""},  {"😀x", 3, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_utf8(c.in, c.limit), c.out) << c.in << " " << c.limit;
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"  a b \t\n", "a b"},
        {"\xE3\x80\x80"
         "词"
         "\xC2\xA0",
         "词"},  // ideographic and no-break spaces
        {"   ", ""},
        {"x", "x"},
        {"\xff ", "\xff"},  // invalid bytes are kept, not eaten
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out);
}

TEST(Utf8Sanitize, ReplacesInvalidSequences) {
    EXPECT_EQ(sanitize_utf8("ok"), "ok");
    EXPECT_EQ(sanitize_utf8("a\xC3"), "a\xEF\xBF\xBD");
    EXPECT_EQ(sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_TRUE(is_valid_utf8("中文"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));  // overlong
}

}  // namespace
}  // namespace kestan::core
