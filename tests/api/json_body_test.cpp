// The strict body reader: which bodies pass, and whether a fault is 400 (not JSON) or 422.
#include <gtest/gtest.h>

#include "api/bodies.hpp"

namespace kestan::api {
namespace {

template <class R>
unsigned status_of(const R& r) {
    return r ? 200u : r.error().status;
}

TEST(JsonBody, SyntaxAndShapeFaults) {
    struct Case {
        const char* body;
        unsigned status;
    };
    const Case cases[] = {
        {R"({"name":"n","start_time":1,"end_time":2.5})", 200},
        {R"( {"end_time":2,"start_time":-1e3,"name":"","x":{"deep":[1,{"a":null}]}} )", 200},
        {"", 400},
        {"   ", 400},
        {"{", 400},
        {R"({"name":"n",})", 400},
        {R"({"name":"n","start_time":1,"end_time":2} x)", 400},
        {R"({"name":"\x"})", 400},
        {"{\"name\":\"\xff\"}", 400},                               // invalid UTF-8 in a string
        {"{\"name\":\"a\nb\"}", 400},                               // raw control character
        {R"({"name":"\ud800","start_time":1,"end_time":2})", 400},  // lone surrogate
        {R"({"name":"n","start_time":1e999,"end_time":2})", 400},
        // A skipped member is read for its form only: its size does not matter.
        {R"({"name":"n","start_time":1,"end_time":2,"junk":[1e999,-1e999]})", 200},
        {R"({"name":"n","start_time":1,"end_time":2,"junk":1e})", 400},
        {R"({"name":"n","start_time":01,"end_time":2})", 400},
        {R"("text")", 422},
        {"5", 422},
        {"true", 422},
        {"null", 422},
        {"[]", 422},
        {R"({"start_time":1,"end_time":2})", 422},
        {R"({"name":null,"start_time":1,"end_time":2})", 422},
        {R"({"name":"a","name":"b","start_time":1,"end_time":2})", 422},
        {R"({"name":"n","start_time":"1","end_time":2})", 422},
        // The first fault decides: a wrong type before broken syntax is 422.
        {R"({"name":5,,,)", 422},
    };
    for (const Case& c : cases) EXPECT_EQ(status_of(parse_session_create(c.body)), c.status) << c.body;
}

// Only a number beyond the largest double is out of range; one too small for a double reads as
// zero, whatever the exponent's letter case and whether it has an exponent at all.
TEST(JsonBody, NumbersBelowTheSmallestDoubleReadAsZero) {
    const std::string zeros(400, '0');
    struct Case {
        std::string start;
        unsigned status;
        double value;
    } cases[] = {
        {"1e-400", 200, 0.0},        {"1E-400", 200, 0.0}, {"-2.5E-999", 200, -0.0}, {"0." + zeros + "1", 200, 0.0},
        {"4.9e-324", 200, 4.9e-324}, {"1E400", 400, 0},    {"-1e400", 400, 0},       {"1" + zeros, 400, 0},
        {"0.01E310", 200, 1e308},
    };
    for (const auto& c : cases) {
        const std::string body = R"({"start_time":)" + c.start + R"(,"end_time":1})";
        auto r = parse_time_range_body(body);
        ASSERT_EQ(status_of(r), c.status) << c.start << " " << (r ? "" : r.error().text);
        if (r) {
            EXPECT_EQ(r->start_time, c.value) << c.start;
        }
    }
}

TEST(JsonBody, NestingDepthLimit) {
    auto nested = [](int levels) {
        // The body's own object is the first level.
        std::string inner;
        for (int i = 1; i < levels; ++i) inner += "[";
        for (int i = 1; i < levels; ++i) inner += "]";
        return R"({"name":"n","start_time":1,"end_time":2,"x":)" + (levels > 1 ? inner : std::string("0")) + "}";
    };
    EXPECT_EQ(status_of(parse_session_create(nested(127))), 200u);
    EXPECT_EQ(status_of(parse_session_create(nested(128))), 400u);
    EXPECT_EQ(status_of(parse_session_create(std::string(100000, '['))), 422u);  // a sequence is not the struct
    std::string deep_value = R"({"event_id":"i","event_name":"n","event_time":"t","platform":"web","props":)" +
                             std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_EQ(status_of(parse_analytics_track_body(deep_value)), 400u);
}

TEST(JsonBody, MessagesNameTheStructAndMember) {
    auto text = [](auto r) { return r ? std::string("ok") : r.error().text; };
    EXPECT_EQ(text(parse_session_create(R"("x")")),
              "Failed to deserialize the JSON body into the target type: invalid type: string \"x\", expected struct "
              "SessionCreate at line 1 column 3");
    EXPECT_EQ(text(parse_config_update(R"({"sensitivity_ratios":{"low":1,"medium":2}})")),
              "Failed to deserialize the JSON body into the target type: sensitivity_ratios: missing field `high` in "
              "struct SensitivityRatiosPayload at line 1 column 42");
    EXPECT_EQ(text(parse_templates_update_body(R"({"templates":[{"id":"a","title":"t"}]})")),
              "Failed to deserialize the JSON body into the target type: templates[0]: missing field `task_prompt` in "
              "struct AnalysisTemplateDto at line 1 column 36");
    EXPECT_EQ(text(parse_session_create("")),
              "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");
}

TEST(JsonBody, OptionalMembersAndStrictTypes) {
    auto cfg = parse_config_update("{}");
    ASSERT_TRUE(cfg);
    EXPECT_FALSE(cfg->silence_stop_min_sec || cfg->sensitivity || cfg->sensitivity_ratios ||
                 cfg->recording_retention_days);
    struct Case {
        const char* body;
        unsigned status;
    };
    for (const Case& c :
         {Case{R"({"recording_retention_days":0})", 200}, Case{R"({"recording_retention_days":4294967295})", 200},
          Case{R"({"recording_retention_days":-1})", 422}, Case{R"({"recording_retention_days":4294967296})", 422},
          Case{R"({"recording_retention_days":30.5})", 422}, Case{R"({"recording_retention_days":3e1})", 422},
          Case{R"({"silence_stop_min_sec":null,"sensitivity":null})", 200},
          Case{R"({"sensitivity_ratios":{"low":1,"medium":2,"high":3,"extra":"x"}})", 200}})
        EXPECT_EQ(status_of(parse_config_update(c.body)), c.status) << c.body;

    auto add = parse_add_session_templates_body(R"({"template_ids":["a","b"]})");
    ASSERT_TRUE(add);
    EXPECT_FALSE(add->run_now);
    EXPECT_EQ(add->template_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(status_of(parse_add_session_templates_body(R"({"template_ids":[],"run_now":null})")), 422u);
    EXPECT_EQ(status_of(parse_hotwords_payload(R"({"hotwords":["a",1]})")), 422u);
    EXPECT_EQ(status_of(parse_hotwords_payload(R"({"hotwords":[]})")), 200u);
    EXPECT_EQ(status_of(parse_time_range_body(R"({"start_time":"12","end_time":13})")), 422u);

    auto track = parse_analytics_track_body(
        R"({"event_id":"i","event_name":"n","event_time":"t","platform":"web","props":null,"user_id":"u"})");
    ASSERT_TRUE(track);
    EXPECT_FALSE(track->props.has_value());
    EXPECT_EQ(track->user_id, "u");
    EXPECT_EQ(status_of(parse_analytics_track_body(
                  R"({"event_id":"i","event_name":"n","event_time":"t","platform":"web","session_id":5})")),
              422u);
    auto with_props = parse_analytics_track_body(
        R"({"event_id":"i","event_name":"n","event_time":"t","platform":"web","props":{"b":[1,2.5,"x"],"a":true}})");
    ASSERT_TRUE(with_props);
    EXPECT_EQ(with_props->props->dump(), R"({"a":true,"b":[1,2.5,"x"]})");

    auto escaped = parse_session_rename(R"({"name":"\u4f1a\ud83d\ude00\"\n"})");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->name, "会😀\"\n");
}

}  // namespace
}  // namespace kestan::api
