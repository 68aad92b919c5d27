#include <gtest/gtest.h>

#include "api_test_client.hpp"
#include "core/json_util.hpp"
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
    EXPECT_TRUE(fs::exists(data() / "analysis_templates.json"));
    // The Arabic set stays for a later request without a hint.
    EXPECT_EQ(api.get("/api/analysis-templates").body, ar.body);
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
}

}  // namespace
}  // namespace kestan::api
