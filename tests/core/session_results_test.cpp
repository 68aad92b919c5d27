#include "core/session_results.hpp"
#include "core/session_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace kestan::core {
namespace {

class SessionStoreTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(prepare_database(root()).has_value());
        auto opened = open_db(root());
        ASSERT_TRUE(opened.has_value()) << opened.error();
        db_ = std::move(*opened);
    }

    // A session row with the given columns set (column -> value, none for NULL).
    std::int64_t session(std::initializer_list<std::pair<const char*, std::optional<std::string>>> cols) {
        auto id = insert_session(db_, "S", 1.0, 2.0).value();
        for (const auto& [col, value] : cols) {
            EXPECT_TRUE(update_session_text_column(db_, id, col, value).has_value());
        }
        return id;
    }

    SessionRow load(std::int64_t id) { return load_session_row(db_, id).value().value(); }

    // A loader that counts its calls.
    TemplatesLoader loader(std::vector<AnalysisTemplate> list) {
        return [this, list]() -> std::expected<std::vector<AnalysisTemplate>, std::string> {
            ++loads_;
            return list;
        };
    }

    DbConnection db_;
    int loads_ = 0;
};

TEST_F(SessionStoreTest, LegacyMarkdownMovesIntoTheOutputsMap) {
    struct Case {
        const char* label;
        std::optional<std::string> outputs, summary, report, methodology, review;
        bool migrated;
        OutputsMap want;  // when migrated
    };
    const Case cases[] = {
        {"only report",
         std::nullopt,
         std::nullopt,
         "  # Report \n",
         std::nullopt,
         std::nullopt,
         true,
         {{"report", {"# Report", std::nullopt}}}},
        {"all four, outputs blank",
         "  {}  ",
         "s",
         "r",
         "m",
         "v",
         true,
         {{"summary", {"s", std::nullopt}},
          {"report", {"r", std::nullopt}},
          {"methodology", {"m", std::nullopt}},
          {"review", {"v", std::nullopt}}}},
        {"tab-only column passes the SQL test but adds nothing",
         "",
         "\t\n",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         true,
         {}},
        {"outputs already present",
         R"({"x":{"markdown":"kept"}})",
         "s",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false,
         {}},
        {"space-only columns", std::nullopt, "   ", "", std::nullopt, std::nullopt, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto id = session({{"analysis_outputs_json", c.outputs},
                           {"summary_markdown", c.summary},
                           {"report_markdown", c.report},
                           {"methodology_markdown", c.methodology},
                           {"review_markdown", c.review}});
        const SessionRow before = load(id);
        ASSERT_TRUE(migrate_legacy_markdown(db_, id).has_value());
        const SessionRow after = load(id);
        if (!c.migrated) {
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_EQ(parse_analysis_outputs(after.analysis_outputs_json).value(), c.want);
        EXPECT_EQ(after.summary_markdown, std::nullopt);
        EXPECT_EQ(after.report_markdown, std::nullopt);
        EXPECT_EQ(after.methodology_markdown, std::nullopt);
        EXPECT_EQ(after.review_markdown, std::nullopt);
        // A second pass finds nothing to do.
        ASSERT_TRUE(migrate_legacy_markdown(db_, id).has_value());
        EXPECT_EQ(load(id), after);
    }
    EXPECT_TRUE(migrate_legacy_markdown(db_, 999).has_value());
}

TEST_F(SessionStoreTest, TemplateListFollowsSnapshotOrderThenSortedKeys) {
    auto id =
        session({{"analysis_outputs_json", R"({"b":{"markdown":"B"},"a":{"markdown":"A","prompt_fingerprint":"f"}})"},
                 {"template_tab_snapshot_json",
                  R"([{"id":"a","title":"Snap A"},{"id":"c","title":"C"},{"id":"a","title":"again"}])"}});
    ASSERT_TRUE(migrate_session_templates(db_, id, loader({})).has_value());
    auto list = load_session_templates(db_, id).value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (SessionAnalysisTemplate{"stpl_0_a", "a", "Snap A", "", 0, 0, "done", "A", "f", std::nullopt}));
    EXPECT_EQ(list[1],
              (SessionAnalysisTemplate{"stpl_1_b", "b", "b", "", 0, 1, "done", "B", std::nullopt, std::nullopt}));
    EXPECT_EQ(loads_, 1);

    // Stored once: a second pass neither rewrites nor asks for the templates.
    ASSERT_TRUE(migrate_session_templates(db_, id, loader({})).has_value());
    EXPECT_EQ(loads_, 1);
}

TEST_F(SessionStoreTest, TemplateListTakesGlobalTemplatesByIdOrTitle) {
    auto id = session({{"analysis_outputs_json",
                        R"({"general_analysis":{"markdown":"G"},"old_key":{"markdown":" "},"zzz":{"markdown":"Z"}})"},
                       {"template_tab_snapshot_json", R"([{"id":"old_key","title":" User Interview Insights "}])"}});
    std::vector<AnalysisTemplate> globals{{"general_analysis", "General Analysis", "prompt g"},
                                          {"user_interview_insights", "User Interview Insights", "prompt u"}};
    ASSERT_TRUE(migrate_session_templates(db_, id, loader(globals)).has_value());
    auto list = load_session_templates(db_, id).value();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].session_template_id, "stpl_0_old_key");
    EXPECT_EQ(list[0].source_template_id, "user_interview_insights");
    EXPECT_EQ(list[0].title, "User Interview Insights");
    EXPECT_EQ(list[0].task_prompt, "prompt u");
    EXPECT_EQ(list[0].status, "idle");
    EXPECT_EQ(list[1].session_template_id, "stpl_1_general_analysis");
    EXPECT_EQ(list[1].title, "General Analysis");
    EXPECT_EQ(list[1].task_prompt, "prompt g");
    EXPECT_EQ(list[2].source_template_id, "zzz");
    EXPECT_EQ(list[2].title, "zzz");
}

TEST_F(SessionStoreTest, TemplateMigrationDecidesFromTheStoredColumns) {
    struct Case {
        const char* label;
        std::optional<std::string> outputs, snapshot, templates;
        std::optional<std::string> want;  // the stored list afterwards
    };
    const Case cases[] = {
        {"empty outputs, no snapshot", "{}", std::nullopt, std::nullopt, std::nullopt},
        {"empty outputs, blank snapshot", " {} ", "  ", std::nullopt, std::nullopt},
        {"snapshot without outputs stores an empty list", std::nullopt, R"([{"id":"a","title":"A"}])", std::nullopt,
         "[]"},
        {"unreadable snapshot counts as none", R"({"k":{"markdown":"M"}})", "not json", std::nullopt,
         R"([{"session_template_id":"stpl_0_k","source_template_id":"k","title":"k","task_prompt":"",)"
         R"("created_at":0,"sort_order":0,"status":"done","result_markdown":"M","prompt_fingerprint":null,)"
         R"("last_error":null}])"},
        {"own list present", R"({"k":{"markdown":"M"}})", std::nullopt, "[]", "[]"},
        {"blank own list counts as absent", R"({"k":{"markdown":""}})", std::nullopt, "  ",
         R"([{"session_template_id":"stpl_0_k","source_template_id":"k","title":"k","task_prompt":"",)"
         R"("created_at":0,"sort_order":0,"status":"idle","result_markdown":"","prompt_fingerprint":null,)"
         R"("last_error":null}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto id = session({{"analysis_outputs_json", c.outputs},
                           {"template_tab_snapshot_json", c.snapshot},
                           {"session_analysis_templates_json", c.templates}});
        ASSERT_TRUE(migrate_session_templates(db_, id, loader({})).has_value());
        EXPECT_EQ(load(id).session_analysis_templates_json, c.want);
    }
}

TEST_F(SessionStoreTest, GetSessionRunsBothMigrationsOnAnOldRow) {
    auto id = session(
        {{"summary_markdown", "\n总结\n"},
         {"review_markdown", "复盘"},
         {"template_tab_snapshot_json", R"([{"id":"review","title":"复盘"},{"id":"summary","title":"总结"}])"}});
    auto row = get_session(db_, id, loader({{"summary", "会议总结", "p"}}));
    ASSERT_TRUE(row.has_value()) << row.error();
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((*row)->summary_markdown, std::nullopt);
    EXPECT_EQ((*row)->review_markdown, std::nullopt);
    EXPECT_EQ(parse_analysis_outputs((*row)->analysis_outputs_json).value(),
              (OutputsMap{{"summary", {"总结", std::nullopt}}, {"review", {"复盘", std::nullopt}}}));
    auto list = deserialize_session_template((*row)->session_analysis_templates_json).value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].session_template_id, "stpl_0_review");
    EXPECT_EQ(list[0].title, "复盘");
    EXPECT_EQ(list[1].session_template_id, "stpl_1_summary");
    EXPECT_EQ(list[1].title, "会议总结");
    EXPECT_EQ(list[1].task_prompt, "p");

    // The current shape is left alone, and the templates are not loaded for it.
    const SessionRow current = **row;
    loads_ = 0;
    EXPECT_EQ(get_session(db_, id, loader({})).value(), current);
    EXPECT_EQ(loads_, 0);
    EXPECT_EQ(get_session(db_, 999, loader({})).value(), std::nullopt);
}

TEST_F(SessionStoreTest, MalformedOutputsFailTheLoadWithTheReadersText) {
    auto id = session({{"analysis_outputs_json", R"({"k":{"prompt_fingerprint":"f"}})"}});
    auto row = get_session(db_, id, loader({}));
    ASSERT_FALSE(row.has_value());
    EXPECT_NE(row.error().find("missing field `markdown`"), std::string::npos) << row.error();
    auto outputs = load_analysis_outputs(db_, id);
    ASSERT_FALSE(outputs.has_value());
    EXPECT_EQ(outputs.error(), row.error());

    auto bad_list = session({{"session_analysis_templates_json", "{}"}});
    EXPECT_FALSE(load_session_templates(db_, bad_list).has_value());
}

TEST_F(SessionStoreTest, FailingLoaderCountsAsNoTemplates) {
    auto id = session({{"analysis_outputs_json", R"({"general_analysis":{"markdown":"G"}})"}});
    TemplatesLoader failing = []() -> std::expected<std::vector<AnalysisTemplate>, std::string> {
        return std::unexpected(std::string("unreadable file"));
    };
    auto row = get_session(db_, id, failing);
    ASSERT_TRUE(row.has_value()) << row.error();
    auto list = deserialize_session_template((*row)->session_analysis_templates_json).value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "general_analysis");
    EXPECT_EQ(list[0].task_prompt, "");

    auto other = session({{"analysis_outputs_json", R"({"x":{"markdown":"X"}})"}});
    ASSERT_TRUE(get_session(db_, other, nullptr).has_value());
    EXPECT_EQ(load_session_templates(db_, other).value().size(), 1u);
}

TEST_F(SessionStoreTest, ResultColumnsRoundTripAndMissingRowsAreEmpty) {
    auto id = session({});
    OutputsMap outputs{{"general_analysis", {"# G", "abc"}}, {"summary", {"S", std::nullopt}}};
    ASSERT_TRUE(save_analysis_outputs(db_, id, outputs).has_value());
    EXPECT_EQ(load_analysis_outputs(db_, id).value(), outputs);
    EXPECT_EQ(load(id).analysis_outputs_json, serialize_analysis_outputs(outputs).value());

    std::vector<SessionAnalysisTemplate> list{{"stpl_0_general_analysis", "general_analysis", "G", "p", 1700000000, 0,
                                               "idle", "", std::nullopt, std::nullopt}};
    ASSERT_TRUE(save_session_templates(db_, id, list).has_value());
    EXPECT_EQ(load_session_templates(db_, id).value(), list);

    EXPECT_TRUE(load_analysis_outputs(db_, 999).value().empty());
    EXPECT_TRUE(load_session_templates(db_, 999).value().empty());
    EXPECT_TRUE(save_analysis_outputs(db_, 999, outputs).has_value());
    EXPECT_TRUE(save_session_templates(db_, 999, list).has_value());
    EXPECT_TRUE(load_session_templates(db_, session({})).value().empty());
}

}  // namespace
}  // namespace kestan::core
