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

// Of a damaged object, the members that stand whole before the damage; the one being read when
// the damage comes is left out.
TEST(JsonDamagedObject, KeepsTheWholeMembersBeforeTheDamage) {
    struct Case {
        const char* text;
        std::optional<json> kept;
    };
    const Case cases[] = {
        {R"({"a": 1, "b": {"c": 2}, garbage)", json{{"a", 1}, {"b", {{"c", 2}}}}},
        {R"({"a": 1, "b": {"c": 2, "d": )", json{{"a", 1}}},
        {R"({"a": 1, "s": "cut sho)", json{{"a", 1}}},
        {R"({"a": 1, "a": 2, )", json{{"a", 2}}},
        {R"({"a": [1, 2)", json::object()},
        {R"({"a": 1} trailing)", json{{"a", 1}}},
        {R"({"a": 1, "n": 3)", json{{"a", 1}}},  // "3" may be what is left of "30"
        {R"({"a": 1, "n": 3garbage, "b": 2})", json{{"a", 1}}},
        {R"({"a": 1, "b": [1, 2 xx], "c": 3})", json{{"a", 1}}},
        {R"({"q": "a \" , b", "r": "}", "n": 30,)", json{{"q", "a \" , b"}, {"r", "}"}, {"n", 30}}},
        {R"({"a": 1, "b": 2})", json{{"a", 1}, {"b", 2}}},
        {"{}", json::object()},
        {R"({"a": 1])", json::object()},
        {"[1, 2", std::nullopt},
        {"", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(members_before_damage(c.text), c.kept) << c.text;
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

// Values nested deeper than the bound count as not JSON for every reader, so that no copy,
// comparison or write of one recurses a hundred thousand times; the bound itself still reads.
TEST(JsonDepth, TextNestedBeyondTheBoundIsNotJsonForEveryReader) {
    auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const std::string at_bound = "{\"a\": " + nested(kMaxJsonDepth - 1) + "}";
    const std::string beyond = "{\"a\": " + nested(kMaxJsonDepth) + "}";
    const std::string far_beyond = "{\"a\": " + nested(100'000) + ", \"b\": 1}";
    EXPECT_TRUE(parse_lenient(at_bound).has_value());
    EXPECT_TRUE(parse_strict(at_bound).has_value());
    for (const std::string* text : {&beyond, &far_beyond}) {
        EXPECT_FALSE(parse_lenient(*text).has_value());
        auto strict = parse_strict(*text);
        ASSERT_FALSE(strict.has_value());
        EXPECT_NE(strict.error().find("nested deeper than 128 levels"), std::string::npos) << strict.error();
        EXPECT_FALSE(parse_strict_ordered(*text).has_value());
    }
    // Brackets inside strings are text, not depth.
    EXPECT_TRUE(parse_lenient("{\"a\": \"" + std::string(100'000, '[') + "\"}").has_value());
    // Of a damaged object, a member nested too deep is where the damage begins.
    EXPECT_EQ(members_before_damage("{\"a\": 1, \"b\": " + nested(100'000) + ", \"c\": 2"), (json{{"a", 1}}));
}

TEST(JsonStrictParse, OrderedFormKeepsDocumentOrder) {
    auto r = parse_strict_ordered(R"({"z":1,"a":[true,null,"s",1.5]})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(dump_compact(*r), R"({"z":1,"a":[true,null,"s",1.5]})");
}

}  // namespace
}  // namespace kestan::core
