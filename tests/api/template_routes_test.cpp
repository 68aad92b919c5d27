#include <gtest/gtest.h>

#include "api_test_client.hpp"
#include "ai/ai_artifacts.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/json_util.hpp"
#include "core/session_results.hpp"
#include "support/temp_env.hpp"

namespace kestan::api {
namespace {

using testing::Reply;
using testing::RunningApi;
namespace fs = std::filesystem;
namespace beast = boost::beast;

class TemplateRoutesTest : public kestan::testing::TempEnvTest {
protected:
    static std::vector<std::string> ids(const Reply& r) {
        std::vector<std::string> out;
        const core::json doc = core::json::parse(r.body);
        for (const auto& t : doc.at("templates")) out.push_back(t.at("id"));
        return out;
    }
};

TEST_F(TemplateRoutesTest, ListSeedsTheSetOfTheLanguageHint) {
    env_.set("LC_ALL", "");
    RunningApi api;
    Reply ar = api.get("/api/analysis-templates", {{"X-Kestan-Language", " ar-SA "}});
    ASSERT_EQ(ar.status, 200u) << ar.body;
    EXPECT_EQ(ids(ar), (std::vector<std::string>{"general_analysis", "user_interview_insights"}));
    const std::string file = kestan::testing::read_text(data() / "analysis_templates.json");
    // The Arabic set stays for later requests, with another hint or none; the file is untouched.
    EXPECT_EQ(api.get("/api/analysis-templates", {{"X-Kestan-Language", "en"}}).body, ar.body);
    EXPECT_EQ(api.get("/api/analysis-templates").body, ar.body);
    EXPECT_EQ(kestan::testing::read_text(data() / "analysis_templates.json"), file);
}

TEST_F(TemplateRoutesTest, AHintWithANonAsciiCharacterCountsAsNoHint) {
    env_.set("LC_ALL", "en_US.UTF-8");
    RunningApi api;
    Reply r = api.get("/api/analysis-templates", {{"X-Kestan-Language", "ar-\xc3\xa9"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    // The English set (same ids as the Arabic one, no Arabic letter in it).
    EXPECT_EQ(r.body.find("\u0627"), std::string::npos);
    EXPECT_EQ(kestan::testing::read_text(data() / "analysis_templates.json").find("\u0627"), std::string::npos);
    EXPECT_NE(api.get("/api/analysis-templates", {{"X-Kestan-Language", "ar"}}).body.find("\u0627"), std::string::npos);
}

TEST_F(TemplateRoutesTest, SaveValidatesThenReplacesTheList) {
    RunningApi api;
    struct Case {
        const char* name;
        std::string body;
        unsigned status;
    };
    const Case refused[] = {
        {"bad id", R"({"templates":[{"id":"General","title":"t","task_prompt":"p"}]})", 400},
        {"blank in id", R"({"templates":[{"id":"my id","title":"t","task_prompt":"p"}]})", 400},
        {"not JSON", R"({"templates":[)", 400},
        {"missing key", R"({"other":[]})", 422},
        {"missing prompt", R"({"templates":[{"id":"a","title":"t"}]})", 422},
    };
    for (const auto& c : refused) {
        Reply r = api.post_json("/api/analysis-templates", c.body, beast::http::verb::put);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_FALSE(fs::exists(data() / "analysis_templates.json")) << c.name;
    }
    Reply bad = api.post_json("/api/analysis-templates", refused[0].body, beast::http::verb::put);
    EXPECT_NE(bad.body.find("非法 id: "), std::string::npos) << bad.body;

    Reply ok = api.post_json("/api/analysis-templates",
                             R"({"templates":[{"id":"mine_1","title":"我的","task_prompt":"Summarise."}]})",
                             beast::http::verb::put);
    ASSERT_EQ(ok.status, 200u) << ok.body;
    EXPECT_EQ(ok.body, R"({"status":"ok"})");
    EXPECT_EQ(ids(api.get("/api/analysis-templates")), (std::vector<std::string>{"mine_1"}));

    // A refused save leaves the saved file as it was.
    const std::string saved = kestan::testing::read_text(data() / "analysis_templates.json");
    for (const auto& c : refused)
        EXPECT_EQ(api.post_json("/api/analysis-templates", c.body, beast::http::verb::put).status, c.status) << c.name;
    EXPECT_EQ(kestan::testing::read_text(data() / "analysis_templates.json"), saved);

    // An empty list is a list.
    ASSERT_EQ(api.post_json("/api/analysis-templates", R"({"templates":[]})", beast::http::verb::put).status, 200u);
    EXPECT_EQ(api.get("/api/analysis-templates").body, R"({"templates":[]})");
}

// A templates file that cannot be read is named in the list's answer and left as it is; a saved
// list replaces it, and the damaged file stays beside it as .damaged.
TEST_F(TemplateRoutesTest, ADamagedFileIsNamedAndASavedListReplacesItKeepingItAside) {
    RunningApi api;
    const fs::path file = data() / "analysis_templates.json";
    fs::create_directories(data());
    const std::string damaged[] = {R"({"templates":[{"id":"mine_1","title":"我的")", "\xef\xbb\xbf{}", "[]"};
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        for (const auto& e : fs::directory_iterator(data()))
            if (e.path().filename().string().starts_with("analysis_templates")) fs::remove_all(e.path());
        kestan::testing::write_text(file, text);

        Reply list = api.get("/api/analysis-templates");
        EXPECT_EQ(list.status, 500u);
        const std::string detail = core::json::parse(list.body).at("detail");
        EXPECT_NE(detail.find("The analysis templates file " + file.string() + " cannot be read ("), std::string::npos)
            << detail;
        EXPECT_NE(detail.find("Saving a list in the templates dialog replaces it"), std::string::npos) << detail;
        EXPECT_EQ(core::json::parse(list.body).at("stored_file"), file.string());
        EXPECT_EQ(core::json::parse(list.body).at("stored_file_damaged"), true);
        EXPECT_EQ(kestan::testing::read_text(file), text);

        Reply saved = api.post_json("/api/analysis-templates",
                                    R"({"templates":[{"id":"mine_1","title":"我的","task_prompt":"Summarise."}]})",
                                    beast::http::verb::put);
        ASSERT_EQ(saved.status, 200u) << saved.body;
        EXPECT_EQ(kestan::testing::read_text(fs::path(file.string() + ".damaged")), text);
        EXPECT_EQ(ids(api.get("/api/analysis-templates")), (std::vector<std::string>{"mine_1"}));
    }
    // A folder where the file should be is named too, and never moved.
    fs::remove(file);
    fs::create_directories(file);
    Reply list = api.get("/api/analysis-templates");
    EXPECT_EQ(list.status, 500u);
    EXPECT_NE(list.body.find(file.string()), std::string::npos) << list.body;
    EXPECT_EQ(core::json::parse(list.body).at("stored_file_damaged"), false);
    EXPECT_TRUE(fs::is_directory(file));
}

// A session with three template copies: one from a global template, one whose source was
// removed from the global list, one without a source; and outputs under two ids.
class SessionTemplateRoutesTest : public TemplateRoutesTest {
protected:
    void SetUp() override {
        TemplateRoutesTest::SetUp();
        ASSERT_TRUE(core::prepare_database(root()));
        auto db = core::open_db(root());
        ASSERT_TRUE(db);
        sid_ = *core::insert_session(*db, "周会", 1.7e9, 1.7e9 + 60);
        older_sid_ = *core::insert_session(*db, "旧会", 1.7e9 + 100, 1.7e9 + 160);
        entries_ = {
            entry("st_a", "mine_1", "Old title", "Old prompt.", 0, "done", "old result"),
            entry("st_b", "gone", "Gone", "Gone prompt.", 1, "idle", ""),
            entry("st_c", std::nullopt, "Own", "Own prompt.", 2, "error", ""),
        };
        entries_[2].last_error = "boom";
        ASSERT_TRUE(core::save_session_templates(*db, sid_, entries_));
        core::OutputsMap outputs;
        outputs["mine_1"] = core::OutputRecord{"old result", ai::compute_prompt_fingerprint("Old prompt.")};
        outputs["other"] = core::OutputRecord{"kept", std::nullopt};
        ASSERT_TRUE(core::save_analysis_outputs(*db, sid_, outputs));
        // The older session has outputs but no stored template list: loading it would derive copies.
        ASSERT_TRUE(core::save_analysis_outputs(*db, older_sid_, outputs));
    }

    static core::SessionAnalysisTemplate entry(std::string id, std::optional<std::string> source, std::string title,
                                               std::string prompt, std::int64_t order, std::string status,
                                               std::string result) {
        core::SessionAnalysisTemplate t;
        t.session_template_id = std::move(id);
        t.source_template_id = std::move(source);
        t.title = std::move(title);
        t.task_prompt = std::move(prompt);
        t.created_at = 1'700'000'000 + order;
        t.sort_order = order;
        t.status = std::move(status);
        t.result_markdown = std::move(result);
        if (!t.result_markdown.empty()) t.prompt_fingerprint = ai::compute_prompt_fingerprint(t.task_prompt);
        return t;
    }

    std::vector<core::SessionAnalysisTemplate> stored(std::int64_t sid) const {
        auto db = core::open_db(root());
        return *core::load_session_templates(*db, sid);
    }
    core::OutputsMap outputs() const {
        auto db = core::open_db(root());
        return *core::load_analysis_outputs(*db, sid_);
    }
    std::string target(std::int64_t sid, const std::string& stid, bool sync) const {
        return "/api/sessions/" + std::to_string(sid) + "/analysis-templates/" + stid + (sync ? "/sync" : "");
    }
    static std::string detail(const Reply& r) { return core::json::parse(r.body).value("detail", ""); }

    void put_globals(RunningApi& api) {
        Reply r = api.post_json("/api/analysis-templates",
                                R"({"templates":[{"id":"mine_1","title":"New title","task_prompt":"New prompt."}]})",
                                beast::http::verb::put);
        ASSERT_EQ(r.status, 200u) << r.body;
    }

    std::int64_t sid_ = 0;
    std::int64_t older_sid_ = 0;
    std::vector<core::SessionAnalysisTemplate> entries_;
};

TEST_F(SessionTemplateRoutesTest, SyncRefusalsLeaveTheListAsItWas) {
    RunningApi api;
    put_globals(api);
    struct Case {
        std::int64_t sid;
        std::string stid;
        unsigned status;
        std::string detail;
    };
    const Case cases[] = {
        {sid_, "st_b", 404, "Source template not found"},
        {sid_, "st_c", 400, "当前会话模板没有可同步的模板来源"},
        {sid_, "st_x", 404, "Session template not found"},
        {sid_, "ST_A", 404, "Session template not found"},
        {987654, "st_a", 404, "Session template not found"},
        // Stored list only: an older session's copies are derived when it is loaded, not here.
        {older_sid_, "st_a", 404, "Session template not found"},
    };
    for (const auto& c : cases) {
        Reply r = api.request(beast::http::verb::post, target(c.sid, c.stid, true));
        EXPECT_EQ(r.status, c.status) << c.stid << ": " << r.body;
        EXPECT_EQ(detail(r), c.detail) << c.stid;
    }
    EXPECT_EQ(stored(sid_), entries_);
    EXPECT_TRUE(stored(older_sid_).empty());
}

TEST_F(SessionTemplateRoutesTest, SyncCopiesTitleAndPromptAndKeepsTheResultWhichTurnsStale) {
    RunningApi api;
    put_globals(api);
    Reply r = api.request(beast::http::verb::post, target(sid_, "st_a", true));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"status":"ok"})");

    auto expected = entries_;
    expected[0].title = "New title";
    expected[0].task_prompt = "New prompt.";
    EXPECT_EQ(stored(sid_), expected);  // status, result, fingerprint, order and time unchanged

    const core::json doc = core::json::parse(api.get("/api/sessions/" + std::to_string(sid_)).body);
    const auto& list = doc.at("session_analysis_templates");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].at("title"), "New title");
    EXPECT_EQ(list[0].at("status"), "done");
    EXPECT_EQ(list[0].at("result_markdown"), "old result");
    EXPECT_TRUE(list[0].at("stale").get<bool>());
    EXPECT_FALSE(list[1].at("stale").get<bool>());
}

TEST_F(SessionTemplateRoutesTest, DeleteRenumbersAndDropsOnlyTheSourcesOutput) {
    RunningApi api;
    // The middle entry has a source: its output (none stored under "gone") is looked up, the
    // map is stored again unchanged.
    Reply mid = api.request(beast::http::verb::delete_, target(sid_, "st_b", false));
    ASSERT_EQ(mid.status, 200u) << mid.body;
    EXPECT_EQ(mid.body, R"({"status":"ok"})");
    auto left = stored(sid_);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].session_template_id, "st_a");
    EXPECT_EQ(left[1].session_template_id, "st_c");
    EXPECT_EQ(left[0].sort_order, 0);
    EXPECT_EQ(left[1].sort_order, 1);
    EXPECT_EQ(left[1].last_error, std::optional<std::string>("boom"));
    EXPECT_EQ(outputs().size(), 2u);

    // Without a source the outputs stay.
    ASSERT_EQ(api.request(beast::http::verb::delete_, target(sid_, "st_c", false)).status, 200u);
    EXPECT_EQ(outputs().size(), 2u);

    // With a source its output goes, the others stay.
    ASSERT_EQ(api.request(beast::http::verb::delete_, target(sid_, "st_a", false)).status, 200u);
    EXPECT_TRUE(stored(sid_).empty());
    auto out = outputs();
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out.count("other"), 1u);
}

TEST_F(SessionTemplateRoutesTest, DeleteOfAnUnknownEntryOrSessionIs404AndChangesNothing) {
    RunningApi api;
    const std::pair<std::int64_t, std::string> cases[] = {{sid_, "st_x"}, {987654, "st_a"}, {older_sid_, "st_a"}};
    for (const auto& [sid, stid] : cases) {
        Reply r = api.request(beast::http::verb::delete_, target(sid, stid, false));
        EXPECT_EQ(r.status, 404u) << sid << "/" << stid;
        EXPECT_EQ(detail(r), "Session template not found");
    }
    EXPECT_EQ(stored(sid_), entries_);
    EXPECT_EQ(outputs().size(), 2u);
}

}  // namespace
}  // namespace kestan::api
