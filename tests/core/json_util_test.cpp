#include "core/json_util.hpp"

#include <gtest/gtest.h>

namespace kestan::core {
namespace {

TEST(JsonWrite, GenericObjectsSortKeysAndIndentTwoSpaces) {
    json j = {{"b", 1}, {"a", {{"z", true}, {"y", json::array()}}}, {"B", "x"}};
    EXPECT_EQ(dump_pretty(j), "{\n  \"B\": \"x\",\n  \"a\": {\n    \"y\": [],\n    \"z\": true\n  },\n  \"b\": 1\n}");
}

TEST(JsonWrite, DeclaredRecordsKeepFieldOrder) {
    ordered_json j;
    j["zeta"] = 1;
    j["alpha"] = 2.5;
    EXPECT_EQ(dump_pretty(j), "{\n  \"zeta\": 1,\n  \"alpha\": 2.5\n}");
    EXPECT_EQ(dump_compact(j), "{\"zeta\":1,\"alpha\":2.5}");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
    json j = {{"k", std::string("a\xff"
                                "b")}};
    EXPECT_EQ(dump_compact(j),
              "{\"k\":\"a\xEF\xBF\xBD"
              "b\"}");
}

TEST(JsonStrictParse, RefusesRepeatedKeysAtAnyDepth) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"a":1,"b":{"c":[1,{"d":2}]}})", true},
        {R"({"a":1,"a":2})", false},
        {R"({"x":{"c":1,"c":1}})", false},
        {R"([{"a":1},{"a":1}])", true},  // same key in sibling objects is fine
        {R"({"a":)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = parse_strict(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
    }
    auto r = parse_strict(R"({"a":1,"a":2})");
    EXPECT_NE(r.error().find("duplicate field `a`"), std::string::npos);
}

TEST(JsonStrictParse, OrderedFormKeepsDocumentOrder) {
    auto r = parse_strict_ordered(R"({"z":1,"a":[true,null,"s",1.5]})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(dump_compact(*r), R"({"z":1,"a":[true,null,"s",1.5]})");
}

}  // namespace
}  // namespace kestan::core
