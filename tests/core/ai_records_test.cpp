#include "core/ai_records.hpp"

#include <gtest/gtest.h>

namespace kestan::core {
namespace {

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(AnalysisOutputs, ParseAcceptsAndRefusesByShape) {
    struct Case {
        std::optional<std::string> text;
        bool ok;
        std::size_t size;
        const char* error_part;
    };
    const Case cases[] = {
        {std::nullopt, true, 0, ""},
        {"", true, 0, ""},
        {"{}", true, 0, ""},
        {" ", false, 0, ""},
        {R"({"a":{"markdown":"m"}})", true, 1, ""},
        {R"({"a":{"markdown":"m","prompt_fingerprint":null,"extra":[1,{"x":1,"x":2}]}})", true, 1, ""},
        {R"({"a":{"prompt_fingerprint":"f"}})", false, 0, "missing field `markdown`"},
        {R"({"a":"text"})", false, 0, "struct OutputRecord"},
        {R"({"a":{"markdown":"m","markdown":"n"}})", false, 0, "duplicate field `markdown`"},
        {R"({"a":{"markdown":5}})", false, 0, "invalid type"},
        {R"([])", false, 0, "invalid type"},
        {R"({"a":{"markdown":"m"}} x)", false, 0, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_analysis_outputs(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text.value_or("<none>");
        if (c.ok) {
            EXPECT_EQ(r->size(), c.size) << *c.text;
        } else {
            EXPECT_TRUE(contains(r.error(), c.error_part)) << r.error();
        }
    }
}

TEST(AnalysisOutputs, RepeatedKeyKeepsLastRecordAndFingerprintIsOptional) {
    auto r = parse_analysis_outputs(R"({"k":{"markdown":"first"},"k":{"markdown":"last","prompt_fingerprint":"ab"}})");
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at("k"), (OutputRecord{"last", "ab"}));
}

TEST(AnalysisOutputs, SerializesCompactlyWithoutNullFingerprint) {
    OutputsMap m{{"report", {"# R\n", std::nullopt}}};
    EXPECT_EQ(serialize_analysis_outputs(m).value(), R"({"report":{"markdown":"# R\n"}})");

    OutputsMap two{{"b", {"x", "f1"}}, {"纪要", {"y", std::nullopt}}};
    auto text = serialize_analysis_outputs(two).value();
    EXPECT_FALSE(contains(text, " "));
    EXPECT_TRUE(contains(text, R"("b":{"markdown":"x","prompt_fingerprint":"f1"})"));
    EXPECT_EQ(parse_analysis_outputs(text).value(), two);
}

TEST(SessionTemplates, RoundTripKeepsAllTenKeysInOrder) {
    SessionAnalysisTemplate t{"stpl_0_a", std::nullopt, "T", "P", 1700000000, 0, "done", "md", "fp", std::nullopt};
    auto text = serialize_session_templates({t}).value();
    EXPECT_EQ(text, R"([{"session_template_id":"stpl_0_a","source_template_id":null,"title":"T","task_prompt":"P",)"
                    R"("created_at":1700000000,"sort_order":0,"status":"done","result_markdown":"md",)"
                    R"("prompt_fingerprint":"fp","last_error":null}])");
    auto back = deserialize_session_template(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front(), t);
}

TEST(SessionTemplates, ColumnReaderAcceptsAndRefusesByShape) {
    const std::string base =
        R"("session_template_id":"s","title":"T","task_prompt":"","created_at":0,"sort_order":1,"result_markdown":"")";
    struct Case {
        std::optional<std::string> text;
        bool ok;
        const char* error_part;
    };
    const Case cases[] = {
        {std::nullopt, true, ""},
        {"", true, ""},
        {" \n\t", true, ""},
        {"[]", true, ""},
        {"{}", false, "invalid type"},
        {"[{" + base + "}]", false, "missing field `status`"},
        {"[{" + base + R"(,"status":"idle"})" + "]", true, ""},
        {"[{" + base + R"(,"status":"idle","status":"done"}])", false, "duplicate field `status`"},
        {"[{" + base + R"(,"status":"idle","other":1,"other":2}])", true, ""},
        {"[{" + base + R"(,"status":"idle","created_at":1.5}])", false, "duplicate field"},
        {R"([{"session_template_id":"s","title":"T","task_prompt":"","created_at":1.5,"sort_order":1,)"
         R"("result_markdown":"","status":"idle"}])",
         false, "expected i64"},
        {"[5]", false, "struct SessionAnalysisTemplate"},
    };
    for (const auto& c : cases) {
        auto r = deserialize_session_template(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text.value_or("<none>");
        if (!c.ok) {
            EXPECT_TRUE(contains(r.error(), c.error_part)) << r.error();
        }
    }
    auto r = deserialize_session_template("[{" + base + R"(,"status":"idle"})" + "]").value();
    EXPECT_EQ(r[0].last_error, std::nullopt);
    EXPECT_EQ(r[0].source_template_id, std::nullopt);
    EXPECT_EQ(r[0].sort_order, 1);
}

TEST(TemplateTabSnapshot, OnlyAnArrayOfItemsIsReadable) {
    auto ok = parse_template_tab_snapshot(R"([{"id":"a","title":"A","x":1},{"id":"c","title":"C"}])");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(*ok, (std::vector<TemplateTabSnapshotItem>{{"a", "A"}, {"c", "C"}}));
    for (const char* bad : {"", " ", "{}", R"([{"id":"a"}])", "[1]"}) {
        EXPECT_FALSE(parse_template_tab_snapshot(bad).has_value()) << bad;
    }
    EXPECT_TRUE(contains(parse_template_tab_snapshot("[1]").error(), "struct TemplateTabSnapshotItem"));
}

TEST(SessionTemplateId, SlugRules) {
    struct Case {
        std::uint64_t n;
        const char* text;
        const char* fallback;
        const char* want;
    };
    const Case cases[] = {
        {0, "user_interview_insights", "x", "stpl_0_user_interview_insights"},
        {3, "__A--b__", "x", "stpl_3_a_b"},
        {1, "  ", "通用分析", "stpl_1_template"},
        {2, "", "General Analysis", "stpl_2_general_analysis"},
        {4, "a___b", "x", "stpl_4_a__b"},
        {5, "Ab纪要9", "x", "stpl_5_ab_9"},
    };
    for (const auto& c : cases) EXPECT_EQ(make_session_template_id(c.n, c.text, c.fallback), c.want) << c.text;
}

TEST(SessionTemplatesFromSnapshot, DerivesCopiesFromOutputsAndGlobalTemplates) {
    OutputsMap outputs{{"summary", {"  s  ", std::nullopt}}, {"alpha", {"a", "fp"}}, {"zeta", {"  \n", std::nullopt}}};
    std::vector<TemplateEntry> entries{{"summary", "Summary"}, {"missing", "M"}, {"alpha", "Alpha"}, {"zeta", "Zeta"}};

    auto plain = session_templates_from_snapshot(entries, outputs, index_templates({}), 0);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[0].session_template_id, "stpl_0_summary");
    EXPECT_EQ(plain[1].session_template_id, "stpl_2_alpha");  // the entry without output used position 1
    EXPECT_EQ(plain[2].session_template_id, "stpl_3_zeta");
    EXPECT_EQ(plain[0].source_template_id, "summary");
    EXPECT_EQ(plain[0].title, "Summary");
    EXPECT_EQ(plain[0].task_prompt, "");
    EXPECT_EQ(plain[0].status, "done");
    EXPECT_EQ(plain[0].result_markdown, "  s  ");
    EXPECT_EQ(plain[1].prompt_fingerprint, "fp");
    EXPECT_EQ(plain[1].sort_order, 2);
    EXPECT_EQ(plain[2].status, "idle");
    EXPECT_EQ(plain[2].last_error, std::nullopt);

    std::vector<AnalysisTemplate> globals{
        {"alpha", "Old", "p0"}, {"alpha", "Alpha Global", "p1"}, {"general_analysis", " Summary ", "p2"}};
    auto with = session_templates_from_snapshot(entries, outputs, index_templates(globals), 7);
    ASSERT_EQ(with.size(), 3u);
    EXPECT_EQ(with[0].source_template_id, "general_analysis");  // matched by trimmed title
    EXPECT_EQ(with[0].task_prompt, "p2");
    EXPECT_EQ(with[1].title, "Alpha Global");  // the later template with the same id wins
    EXPECT_EQ(with[1].task_prompt, "p1");
    EXPECT_EQ(with[1].source_template_id, "alpha");
    EXPECT_EQ(with[1].created_at, 7);

    std::vector<TemplateEntry> blank{{" ", "Blank"}};
    auto b = session_templates_from_snapshot(blank, {{" ", {"x", std::nullopt}}}, index_templates({}), 0);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].source_template_id, std::nullopt);
    EXPECT_EQ(b[0].session_template_id, "stpl_0_blank");
}

TEST(FilterUnseenTemplates, YieldsKeysNotTaken) {
    OutputsMap outputs{{"a", {}}, {"b", {}}, {"c", {}}};
    EXPECT_EQ(filter_unseen_templates(outputs, {"b"}), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace kestan::core
