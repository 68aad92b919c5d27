// The AI-server client against the loopback fake, over real HTTP on 127.0.0.1.
#include "ai/ai_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/ai_artifacts.hpp"
#include "core/text.hpp"
#include "fake_ai_server.hpp"
#include "support/temp_env.hpp"

namespace kestan::ai {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAiServer;
using fakes::ScriptedReply;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const auto kStart = std::chrono::system_clock::time_point{} + 1'700'000'000'123ms;

class AiClientTest : public ::testing::Test {
protected:
    void SetUp() override { env_.set("KESTAN_AI_SERVER_URL", fake_.base_url()); }

    AiClient client(AiTimeouts timeouts = {}) {
        AiClientOptions o;
        o.clock = &clock_;
        o.timeouts = timeouts;
        return AiClient(o);
    }

    UploadPolicy policy() const {
        UploadPolicy p;
        p.reservation_id = "res-1";
        p.host = fake_.upload_url();
        p.upload_dir = "uploads/u1";
        p.oss_access_key_id = "AKID";
        p.signature = "SIG";
        p.policy = "POLICY";
        p.x_oss_object_acl = "private";
        p.x_oss_forbid_overwrite = "true";
        return p;
    }

    FakeAiServer fake_;
    testing::ScopedEnv env_;
    platform::ManualClock clock_{kStart};
    testing::TempDir tmp_;
};

TEST(AiServerBaseUrl, EnvironmentThenFallbackWithoutTrailingSlashesAndWhetherOneIsConfigured) {
    testing::ScopedEnv env;
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {"  http://127.0.0.1:9000///  ", "http://127.0.0.1:9000"},
        {"https://ai.example.test/", "https://ai.example.test"},
        {"   \t ", kLoopbackAiServer},
        {"", kLoopbackAiServer},
        {std::nullopt, kLoopbackAiServer},
        {std::string("\xff\xfe"), kLoopbackAiServer},
    };
    for (const auto& c : cases) {
        if (c.value) {
            env.set("KESTAN_AI_SERVER_URL", *c.value);
        } else {
            env.unset("KESTAN_AI_SERVER_URL");
        }
        EXPECT_EQ(ai_server_base_url(), c.expected) << c.value.value_or("<unset>");
        // A default build names no server: only the environment configures one.
        EXPECT_EQ(ai_server_configured(), c.expected != kLoopbackAiServer) << c.value.value_or("<unset>");
    }
}

TEST_F(AiClientTest, WholeRoadSendsTheExactRequests) {
    fake_.set_polls_before_done(2);
    auto audio = tmp_.path() / "session_12_1700000000.m4a";
    const std::string bytes = std::string("m4a\0\x01", 5) + "data";
    testing::write_text(audio, bytes);
    AiClient c = client();

    auto pol = c.request_upload_policy("tok-1", 3.0);
    ASSERT_TRUE(pol) << pol.error();
    EXPECT_EQ(*pol, policy());

    auto oss = c.upload_to_object_storage(*pol, audio);
    ASSERT_TRUE(oss) << oss.error();
    EXPECT_EQ(*oss, "oss://uploads/u1/session_12_1700000000.m4a");

    auto task = c.submit_transcription(*oss, pol->reservation_id, "发布, 路线图", "tok-1");
    ASSERT_TRUE(task) << task.error();
    EXPECT_EQ(*task, "task-1");

    auto result = c.wait_for_transcription(*task, "tok-1");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, "大家好，今天讨论发布计划。");
    ASSERT_TRUE(result->transcripts.has_value());
    EXPECT_EQ((*result->transcripts)[0]["sentences"][0]["end_time"], 1800);

    auto reqs = fake_.requests();
    ASSERT_EQ(reqs.size(), 7u);  // policy, upload, submit, 3 polls, result

    const auto& p = reqs[0];
    EXPECT_EQ(p.method, "POST");
    EXPECT_EQ(p.target, "/api/v1/upload-policy");
    EXPECT_EQ(p.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(p.header("Content-Type"), "application/json");
    EXPECT_EQ(p.body, R"({"audio_minutes":3.0})");
    EXPECT_THAT(p.raw_head, StartsWith("POST /api/v1/upload-policy HTTP/1.1\r\n"));
    EXPECT_THAT(p.raw_head, HasSubstr("\r\nAuthorization: Bearer tok-1\r\n"));

    const auto& u = reqs[1];
    EXPECT_EQ(u.method, "POST");
    EXPECT_EQ(u.target, FakeAiServer::kUploadPath);
    EXPECT_FALSE(u.header("Authorization").has_value());
    EXPECT_EQ(u.header("Content-Type"), "multipart/form-data; boundary=----kestan1700000000123");
    EXPECT_THAT(u.body, HasSubstr("name=\"key\"\r\n\r\nuploads/u1/session_12_1700000000.m4a\r\n"));
    EXPECT_TRUE(u.body.ends_with("\r\n\r\n" + bytes + "\r\n------kestan1700000000123--\r\n"));

    const auto& s = reqs[2];
    EXPECT_EQ(s.target, "/api/v1/transcribe-async");
    EXPECT_EQ(s.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(
        s.body,
        R"({"hotwords":"发布, 路线图","oss_url":"oss://uploads/u1/session_12_1700000000.m4a","reservation_id":"res-1"})");

    for (int i = 3; i < 6; ++i) {
        EXPECT_EQ(reqs[i].method, "GET");
        EXPECT_EQ(reqs[i].target, "/api/v1/tasks/task-1?compact=1");
        EXPECT_EQ(reqs[i].header("Authorization"), "Bearer tok-1");
        EXPECT_TRUE(reqs[i].body.empty());
    }
    EXPECT_EQ(reqs[6].target, "/api/v1/tasks/task-1/result");

    // The outcome lands beside the audio, and the analysis keeps its prompt's fingerprint.
    write_asr_result(audio, *result->transcripts);
    write_transcript_markdown({12, "周会"}, result->text, audio);
    const std::string prompt = "总结要点";
    auto md = c.analyze_transcript(result->text, prompt, std::string_view("tok-1"));
    ASSERT_TRUE(md) << md.error();
    write_output_markdown({12, "周会"}, audio, "general_analysis", "通用分析", *md);
    core::OutputRecord record{*md, compute_prompt_fingerprint(prompt)};
    EXPECT_FALSE(is_output_stale(prompt, record));
    EXPECT_TRUE(is_output_stale("另一个提示词", record));

    const auto dir = tmp_.path();
    EXPECT_EQ(testing::read_text(dir / "session_12_1700000000_asr.json"),
              "{\n  \"transcripts\": [\n    {\n      \"channel_id\": 0,\n      \"sentences\": [\n        {\n"
              "          \"begin_time\": 0,\n          \"end_time\": 1800,\n          \"speaker_id\": 0,\n"
              "          \"text\": \"大家好，今天讨论发布计划。\"\n        }\n      ]\n    }\n  ]\n}");
    EXPECT_EQ(testing::read_text(dir / "session_12_1700000000_transcript.md"),
              "# 语音转写\n\n- **会话名称**: 周会\n- **会话 ID**: 12\n"
              "- **音频文件**: `session_12_1700000000.m4a`\n\n---\n\n大家好，今天讨论发布计划。\n");
    EXPECT_EQ(testing::read_text(dir / "session_12_1700000000_general_analysis.md"),
              "# 通用分析\n\n- **会话名称**: 周会\n- **会话 ID**: 12\n"
              "- **音频文件**: `session_12_1700000000.m4a`\n\n---\n\n## 分析\n\n要点\n");
    EXPECT_EQ(fake_.requests_to("/api/v1/analyze").at(0).body,
              R"({"task_prompt":"总结要点","transcript":"大家好，今天讨论发布计划。"})");
}

TEST_F(AiClientTest, HealthEnvironment) {
    fake_.set_environment(" Dev ");
    EXPECT_EQ(fetch_ai_server_environment(), "dev");
    auto health = fake_.requests_to("/health");
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0].method, "GET");
    EXPECT_FALSE(health[0].header("Authorization"));

    struct Case {
        const char* name;
        ScriptedReply reply;
    } failures[] = {
        {"HTTP error", ScriptedReply::json(503, {{"environment", "dev"}})},
        {"not JSON", ScriptedReply::text(200, "ok")},
        {"no member", ScriptedReply::json(200, {{"status", "ok"}})},
        {"not text", ScriptedReply::json(200, {{"environment", 1}})},
        {"stalled", ScriptedReply::stalled(5s)},
        {"dropped", ScriptedReply::dropped()},
    };
    for (auto& f : failures) {
        fake_.enqueue("GET", "/health", f.reply);
        EXPECT_EQ(fetch_ai_server_environment(200ms), std::nullopt) << f.name;
    }
}

TEST(UploadForm, BytesForASmallFile) {
    UploadPolicy p;
    p.oss_access_key_id = "AK";
    p.signature = "S=";
    p.policy = "eyJ9";
    p.x_oss_object_acl = "private";
    p.x_oss_forbid_overwrite = "true";
    auto form = AiClient::build_upload_form(p, "dir/a.m4a", "a.m4a", "----kestan42", std::string("\x00\xff", 2));
    ASSERT_TRUE(form);
    const std::string expected = std::string(
                                     "------kestan42\r\n"
                                     "Content-Disposition: form-data; name=\"OSSAccessKeyId\"\r\n\r\nAK\r\n"
                                     "------kestan42\r\n"
                                     "Content-Disposition: form-data; name=\"Signature\"\r\n\r\nS=\r\n"
                                     "------kestan42\r\n"
                                     "Content-Disposition: form-data; name=\"policy\"\r\n\r\neyJ9\r\n"
                                     "------kestan42\r\n"
                                     "Content-Disposition: form-data; name=\"x-oss-object-acl\"\r\n\r\nprivate\r\n"
                                     "------kestan42\r\n"
                                     "Content-Disposition: form-data; name=\"x-oss-forbid-overwrite\"\r\n\r\ntrue\r\n"
                                     "------kestan42\r\n"
                                     "Content-Disposition: form-data; name=\"key\"\r\n\r\ndir/a.m4a\r\n"
                                     "------kestan42\r\n"
                                     "Content-Disposition: form-data; name=\"success_action_status\"\r\n\r\n200\r\n"
                                     "------kestan42\r\n"
                                     "Content-Disposition: form-data; name=\"file\"; filename=\"a.m4a\"\r\n"
                                     "Content-Type: application/octet-stream\r\n\r\n") +
                                 std::string("\x00\xff", 2) + "\r\n------kestan42--\r\n";
    EXPECT_EQ(*form, expected);
}

TEST(UploadForm, FileNameCannotBreakItsHeaderLine) {
    UploadPolicy p;
    auto quoted = AiClient::build_upload_form(p, "d/x", "a\"b.m4a", "B", "x");
    ASSERT_TRUE(quoted);
    EXPECT_THAT(*quoted, HasSubstr("filename=\"a%22b.m4a\"\r\n"));
    for (const char* bad : {"a\r\nX-Evil: 1.m4a", "a\nb.m4a", "a\rb.m4a"}) {
        EXPECT_FALSE(AiClient::build_upload_form(p, "d/x", bad, "B", "x")) << bad;
    }
}

// A part that holds the delimiter would read back as other parts than were sent.
TEST(UploadForm, ContentHoldingTheDelimiterIsRefused) {
    const std::string delimiter = "x------kestan42x";
    UploadPolicy p;
    EXPECT_TRUE(AiClient::build_upload_form(p, "d/x", "a.m4a", "----kestan42", "----kestan4 and ----kestan43"));
    struct Case {
        const char* where;
        std::string key, name, file;
        std::string UploadPolicy::* field = nullptr;
    } cases[] = {
        {"a policy value", "d/x", "a.m4a", "x", &UploadPolicy::policy},
        {"the object key", "d/" + delimiter, "a.m4a", "x"},
        {"the file name", "d/x", "a" + delimiter + ".m4a", "x"},
        {"the file", "d/x", "a.m4a", "audio" + delimiter + "audio"},
    };
    for (const auto& c : cases) {
        UploadPolicy q;
        if (c.field) q.*c.field = delimiter;
        auto form = AiClient::build_upload_form(q, c.key, c.name, "----kestan42", c.file);
        ASSERT_FALSE(form) << c.where;
        EXPECT_EQ(form.error(), "OSS 上传失败: 表单分隔符出现在上传内容中") << c.where;
    }
}

// A boundary with a line break lets a part's content meet the delimiter halfway and end it early.
TEST(UploadForm, ABoundaryOutsideTheMultipartCharactersIsRefused) {
    UploadPolicy p;
    p.x_oss_object_acl = "\r\n------kestan";
    for (std::string b : {std::string("----kestan\r\n------kestan"), std::string(), std::string(71, 'k'),
                          std::string("----kestan "), std::string("----kestan\"x")}) {
        auto form = AiClient::build_upload_form(p, "d/x", "a.m4a", b, "x");
        ASSERT_FALSE(form) << b;
        EXPECT_EQ(form.error(), "OSS 上传失败: 表单分隔符无效") << b;
    }
    EXPECT_TRUE(AiClient::build_upload_form(p, "d/x", "a.m4a", std::string(70, 'k'), "x"));
}

// The upload takes another boundary on a conflict only; a file name that cannot be sent would
// fail the same way with any boundary.
TEST(UploadForm, RefusalsSayWhetherAnotherBoundaryCanHelp) {
    UploadPolicy clashing;
    clashing.policy = "x------kestan42x";
    struct Case {
        const char* what;
        UploadPolicy policy;
        std::string name, boundary, file;
        core::ErrorKind kind;
    } cases[] = {
        {"boundary in a policy value", clashing, "a.m4a", "----kestan42", "x", core::ErrorKind::conflict},
        {"boundary in the file", {}, "a.m4a", "----kestan42", "\r\n------kestan42--", core::ErrorKind::conflict},
        {"boundary with a line break", {}, "a.m4a", "----kestan\r\n", "x", core::ErrorKind::conflict},
        {"file name with a line break", {}, "a\nb.m4a", "----kestan42", "x", core::ErrorKind::invalid},
        {"both at once", clashing, "a\rb.m4a", "----kestan42", "x", core::ErrorKind::invalid},
    };
    for (const auto& c : cases) {
        auto form = AiClient::build_upload_form(c.policy, "d/x", c.name, c.boundary, c.file);
        ASSERT_FALSE(form) << c.what;
        EXPECT_EQ(form.error().kind, c.kind) << c.what << ": " << form.error().text;
    }
}

TEST_F(AiClientTest, AFileNameThatCannotBeSentIsRefusedBeforeAnyUpload) {
    auto audio = tmp_.path() / "rec\n1.m4a";
    testing::write_text(audio, "abc");
    auto oss = client().upload_to_object_storage(policy(), audio);
    ASSERT_FALSE(oss);
    EXPECT_EQ(oss.error(), "OSS 上传失败: 文件名含有换行符");
    EXPECT_TRUE(fake_.requests_to(FakeAiServer::kUploadPath).empty());
}

TEST_F(AiClientTest, AnUploadWhoseFileHoldsTheBoundaryTakesAnother) {
    // The fake clock makes the first boundary "----kestan1700000000123".
    const std::string bytes = "\r\n------kestan1700000000123--\r\nrest of the audio";
    auto audio = tmp_.path() / "rec.m4a";
    testing::write_text(audio, bytes);
    auto oss = client().upload_to_object_storage(policy(), audio);
    ASSERT_TRUE(oss) << oss.error();
    const auto uploads = fake_.requests_to(FakeAiServer::kUploadPath);
    ASSERT_EQ(uploads.size(), 1u);
    const auto& u = uploads[0];
    const std::string type = u.header("Content-Type").value_or("");
    ASSERT_THAT(type, StartsWith("multipart/form-data; boundary=----kestan1700000000123"));
    const std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_NE(boundary, "----kestan1700000000123");
    EXPECT_TRUE(u.body.ends_with("\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n"));
}

TEST_F(AiClientTest, UploadFailures) {
    auto audio = tmp_.path() / "rec.m4a";
    testing::write_text(audio, "abc");
    AiClient c = client();
    const std::string path = FakeAiServer::kUploadPath;

    fake_.enqueue("POST", path, ScriptedReply::text(204, ""));
    EXPECT_EQ(c.upload_to_object_storage(policy(), audio).error(), "OSS 上传失败: HTTP 204");
    fake_.enqueue("POST", path, ScriptedReply::text(201, "{}"));
    EXPECT_EQ(c.upload_to_object_storage(policy(), audio).error(), "OSS 上传失败: HTTP 201");

    const std::string xml = "<Error><Code>AccessDenied</Code></Error>";
    fake_.enqueue("POST", path, ScriptedReply::text(403, xml, "application/xml"));
    EXPECT_EQ(c.upload_to_object_storage(policy(), audio).error(), xml);
    fake_.enqueue("POST", path, ScriptedReply::text(500, ""));
    EXPECT_EQ(c.upload_to_object_storage(policy(), audio).error(), "OSS 上传失败 (HTTP 500)");
    fake_.enqueue("POST", path, ScriptedReply::dropped());
    EXPECT_THAT(c.upload_to_object_storage(policy(), audio).error(), StartsWith("OSS 上传失败: "));
    // Only the status counts: a 200 whose body breaks off is a stored object.
    fake_.enqueue("POST", path, ScriptedReply::cut(200, "<PostResponse>stored</PostResponse>"));
    auto cut = c.upload_to_object_storage(policy(), audio);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(*cut, "oss://uploads/u1/rec.m4a");
    fake_.enqueue("POST", path, ScriptedReply::cut(201, "<PostResponse>stored</PostResponse>"));
    EXPECT_THAT(c.upload_to_object_storage(policy(), audio).error(), StartsWith("OSS 上传失败: "));

    auto missing = c.upload_to_object_storage(policy(), tmp_.path() / "nope.m4a");
    EXPECT_EQ(missing.error(), "读取文件失败: No such file or directory");

    // An empty upload_dir still joins with "/".
    UploadPolicy bare = policy();
    bare.upload_dir = "";
    EXPECT_EQ(c.upload_to_object_storage(bare, audio).value(), "oss:///rec.m4a");
    EXPECT_EQ(fake_.count(path), 8u);
}

// Every shape of error reply, through the upload-policy request.
TEST_F(AiClientTest, ErrorTextOfEachReplyShape) {
    const std::string three_byte_600(600, 'x');
    std::string cjk;
    for (int i = 0; i < 200; ++i) cjk += "错";  // 600 bytes
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::string expected;
    } cases[] = {
        {"empty 502", ScriptedReply::text(502, ""), "获取上传凭证失败 (HTTP 502)"},
        {"detail string", ScriptedReply::json(400, {{"detail", "余额不足"}}), "余额不足"},
        {"detail message", ScriptedReply::json(401, {{"detail", {{"message", "请登录"}, {"error", "x"}}}}), "请登录"},
        {"detail message not text", ScriptedReply::json(400, {{"detail", {{"message", 5}, {"error", "x"}}}}),
         R"({"error":"x","message":5})"},
        {"detail error", ScriptedReply::json(400, {{"detail", {{"error", "quota"}}}}), "quota"},
        {"detail error not text", ScriptedReply::json(400, {{"detail", {{"error", false}}}}), R"({"error":false})"},
        {"detail other object", ScriptedReply::json(400, {{"detail", {{"code", 7}}}}), R"({"code":7})"},
        {"detail null", ScriptedReply::json(400, {{"detail", nullptr}}), "null"},
        {"detail array", ScriptedReply::json(422, {{"detail", {1, 2}}}), "[1,2]"},
        {"detail empty string", ScriptedReply::json(400, {{"detail", ""}}), "获取上传凭证失败 (HTTP 400)"},
        {"no detail", ScriptedReply::json(400, {{"message", "m"}}), R"({"message":"m"})"},
        {"plain text untrimmed", ScriptedReply::text(503, " busy \n"), " busy \n"},
        {"long ascii", ScriptedReply::text(500, three_byte_600), std::string(500, 'x')},
        {"long three-byte text", ScriptedReply::text(500, cjk), cjk.substr(0, 498)},
        {"not UTF-8", ScriptedReply::text(500, "\xff\xfe oops"), "获取上传凭证失败 (HTTP 500)"},
    };
    AiClient c = client();
    for (auto& cs : cases) {
        fake_.enqueue("POST", "/api/v1/upload-policy", cs.reply);
        auto r = c.request_upload_policy("t", 1.5);
        ASSERT_FALSE(r) << cs.name;
        EXPECT_EQ(r.error(), cs.expected) << cs.name;
    }
}

TEST_F(AiClientTest, SuccessRepliesThatAreNotJson) {
    AiClient c = client();
    fake_.enqueue("POST", "/api/v1/upload-policy", ScriptedReply::text(200, "<html>"));
    EXPECT_THAT(c.request_upload_policy("t", 1).error(), StartsWith("Failed to read JSON: "));
    // A redirect is not followed: its empty body is simply not JSON.
    ScriptedReply moved = ScriptedReply::text(302, "");
    moved.headers.emplace_back("Location", fake_.base_url() + "/elsewhere");
    fake_.enqueue("POST", "/api/v1/transcribe-async", moved);
    EXPECT_THAT(c.submit_transcription("oss://a", "r", std::nullopt, "t").error(), StartsWith("Failed to read JSON: "));
    EXPECT_EQ(fake_.count("/elsewhere"), 0u);
    // Policy keys that are missing or not text read as empty.
    fake_.enqueue("POST", "/api/v1/upload-policy", ScriptedReply::json(200, {{"host", 5}, {"policy", "P"}}));
    auto partial = c.request_upload_policy("t", 1);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->host, "");
    EXPECT_EQ(partial->policy, "P");
}

// The parser's message quotes the bytes where it stopped; the text handed on stays UTF-8.
TEST_F(AiClientTest, ErrorTextsOfRepliesThatAreNotJsonAreUtf8) {
    AiClient c = client();
    for (std::string body : {std::string("\xa1"), std::string("\n\n\xa1"), std::string("{\"a\": \"\xe5\xa4")}) {
        fake_.enqueue("POST", "/api/v1/upload-policy", ScriptedReply::text(200, body));
        auto pol = c.request_upload_policy("t", 1);
        ASSERT_FALSE(pol);
        EXPECT_THAT(pol.error(), StartsWith("Failed to read JSON: "));
        EXPECT_TRUE(core::is_valid_utf8(pol.error())) << pol.error();

        platform::HttpResponse reply;
        reply.status = 200;
        reply.body = body;
        auto relay = parse_ai_json_reply(reply);
        ASSERT_FALSE(relay);
        EXPECT_TRUE(core::is_valid_utf8(relay.error().message)) << relay.error().message;
    }
}

TEST_F(AiClientTest, TransportFailuresCarryTheContext) {
    AiTimeouts t;
    t.upload_policy = 200ms;
    AiClient c = client(t);
    fake_.enqueue("POST", "/api/v1/upload-policy", ScriptedReply::stalled(5s));
    auto r = c.request_upload_policy("t", 1);
    EXPECT_THAT(r.error(), StartsWith("获取上传凭证失败: "));
    EXPECT_THAT(r.error(), HasSubstr("timed out"));

    fake_.enqueue("POST", "/api/v1/upload-policy", ScriptedReply::dropped());
    EXPECT_THAT(c.request_upload_policy("t", 1).error(), StartsWith("获取上传凭证失败: "));

    // Nothing listens on the address at all.
    FakeAiServer gone;
    std::string url = gone.base_url();
    gone.stop();
    env_.set("KESTAN_AI_SERVER_URL", url);
    EXPECT_THAT(c.submit_transcription("oss://a", "r", std::nullopt, "t").error(), StartsWith("提交转写任务失败: "));
}

TEST_F(AiClientTest, BearerHeaderRules) {
    AiClient c = client();
    ASSERT_TRUE(c.request_upload_policy("", 2));  // "always": an empty token still sends the header
    ASSERT_TRUE(c.analyze_transcript("t", "p", std::nullopt));
    ASSERT_TRUE(c.analyze_transcript("t", "p", std::string_view("")));
    c.track_event(std::nullopt, "e", 1, json::object());
    c.track_event(std::string_view(""), "e", 1, json::object());
    c.track_event(std::string_view("tk"), "e", 1, json::object());

    auto reqs = fake_.requests();
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_THAT(reqs[0].raw_head, HasSubstr("\r\nAuthorization: Bearer \r\n"));
    EXPECT_FALSE(reqs[1].header("Authorization"));
    EXPECT_EQ(reqs[2].header("Authorization"), "Bearer");  // the blank after it is trailing white space
    EXPECT_THAT(reqs[2].raw_head, HasSubstr("\r\nAuthorization: Bearer \r\n"));
    EXPECT_FALSE(reqs[3].header("Authorization"));
    EXPECT_FALSE(reqs[4].header("Authorization"));
    EXPECT_EQ(reqs[5].header("Authorization"), "Bearer tk");
}

TEST_F(AiClientTest, SubmitReplies) {
    AiClient c = client();
    fake_.enqueue("POST", "/api/v1/transcribe-async", ScriptedReply::json(200, {{"task_id", 17}}));
    EXPECT_EQ(c.submit_transcription("oss://a", "r", std::nullopt, "t").error(), "响应缺少 task_id");
    fake_.enqueue("POST", "/api/v1/transcribe-async", ScriptedReply::json(200, json::array()));
    EXPECT_EQ(c.submit_transcription("oss://a", "r", std::nullopt, "t").error(), "响应缺少 task_id");
    fake_.enqueue("POST", "/api/v1/transcribe-async", ScriptedReply::json(200, {{"task_id", " id 1 "}}));
    EXPECT_EQ(c.submit_transcription("oss://a", "r", std::string_view(""), "t").value(), " id 1 ");
    fake_.enqueue("POST", "/api/v1/transcribe-async", ScriptedReply::json(429, {{"detail", "排队中"}}));
    EXPECT_EQ(c.submit_transcription("oss://a", "r", std::nullopt, "t").error(), "排队中");
    fake_.enqueue("POST", "/api/v1/transcribe-async", ScriptedReply::text(500, ""));
    EXPECT_EQ(c.submit_transcription("oss://a", "r", std::nullopt, "t").error(), "提交转写任务失败 (HTTP 500)");

    auto reqs = fake_.requests_to("/api/v1/transcribe-async");
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[2].body, R"({"oss_url":"oss://a","reservation_id":"r"})");  // empty hotwords left out
}

TEST_F(AiClientTest, ReleaseSendsNoBodyAndEncodesTheId) {
    AiClient c = client();
    c.release_reservation("", "res/../x y");
    fake_.enqueue("POST", "/api/v1/reservations/r1/release", ScriptedReply::text(500, "boom"));
    c.release_reservation("tk", "r1");  // failures are dropped
    auto reqs = fake_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/api/v1/reservations/res%2F..%2Fx%20y/release");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[0].header("Content-Length"), "0");
    EXPECT_FALSE(reqs[0].header("Content-Type"));
    EXPECT_THAT(reqs[0].raw_head, HasSubstr("\r\nAuthorization: Bearer \r\n"));
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tk");
}

TEST_F(AiClientTest, PollsEveryIntervalUntilSucceeded) {
    fake_.set_polls_before_done(3);
    AiClient c = client();
    auto t0 = clock_.steady_now();
    auto r = c.wait_for_transcription("task-1", "t");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fake_.count("/api/v1/tasks/task-1"), 4u);
    EXPECT_EQ(fake_.count("/api/v1/tasks/task-1/result"), 1u);
    EXPECT_EQ(clock_.steady_now() - t0, 6s);  // a pause after each of the three pending replies
}

TEST_F(AiClientTest, TaskIdIsEncodedInBothPaths) {
    AiClient c = client();
    fake_.set_handler("GET", "/api/v1/tasks/a%2Fb%3Fc", [](const fakes::RecordedRequest&) {
        return ScriptedReply::json(200, {{"status", "succeeded"}});
    });
    fake_.set_handler("GET", "/api/v1/tasks/a%2Fb%3Fc/result", [](const fakes::RecordedRequest&) {
        return ScriptedReply::json(200, {{"status", "succeeded"}, {"result", {{"transcription", "x"}}}});
    });
    auto r = c.wait_for_transcription("a/b?c", "t");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "x");
    EXPECT_FALSE(r->transcripts.has_value());
}

TEST_F(AiClientTest, WaitOutcomes) {
    const std::string poll = "/api/v1/tasks/task-1";
    const std::string result = "/api/v1/tasks/task-1/result";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, ScriptedReply>> script;
        std::string expected;
    } cases[] = {
        {"failed with error",
         {{poll, ScriptedReply::json(200, {{"status", "failed"}, {"error", "音频损坏"}})}},
         "转写失败: 音频损坏"},
        {"failed without text",
         {{poll, ScriptedReply::json(200, {{"status", "failed"}, {"error", 3}})}},
         "转写失败: 未知错误"},
        {"poll HTTP error", {{poll, ScriptedReply::json(404, {{"detail", "任务不存在"}})}}, "任务不存在"},
        {"poll not JSON", {{poll, ScriptedReply::text(200, "nope")}}, "Failed to read JSON: "},
        {"result not finished",
         {{poll, ScriptedReply::json(200, {{"status", "succeeded"}})},
          {result, ScriptedReply::json(200, {{"status", "running"}})}},
         "转写任务尚未完成"},
    };
    AiClient c = client();
    for (auto& cs : cases) {
        for (auto& [path, reply] : cs.script) fake_.enqueue("GET", path, reply);
        auto r = c.wait_for_transcription("task-1", "t");
        ASSERT_FALSE(r) << cs.name;
        EXPECT_THAT(r.error(), StartsWith(cs.expected)) << cs.name;
    }
}

TEST_F(AiClientTest, StalledPollEndsTheWaitAtOnce) {
    AiTimeouts t;
    t.poll = 200ms;
    AiClient c = client(t);
    const std::string poll = "/api/v1/tasks/task-1";
    for (int i = 0; i < 4; ++i) fake_.enqueue("GET", poll, ScriptedReply::json(200, {{"status", "running"}}));
    fake_.enqueue("GET", poll, ScriptedReply::stalled(5s));
    auto r = c.wait_for_transcription("task-1", "t");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("查询任务状态失败: "));
    EXPECT_THAT(r.error(), HasSubstr("timed out"));
    EXPECT_EQ(fake_.count(poll), 5u);
}

TEST_F(AiClientTest, BodyStallAfterHeadersGivesTheTimeoutAlone) {
    AiTimeouts t;
    t.poll = 300ms;
    AiClient c = client(t);
    ScriptedReply r = ScriptedReply::json(200, {{"status", "running"}});
    r.stall_body = true;
    r.delay = 5s;
    fake_.enqueue("GET", "/api/v1/tasks/task-1", r);
    auto out = c.wait_for_transcription("task-1", "t");
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error(), Not(StartsWith("查询任务状态失败")));
    EXPECT_THAT(out.error(), HasSubstr("timed out"));
}

TEST_F(AiClientTest, ResultFetchTriesThreeTimes) {
    AiClient c = client();
    const std::string result = "/api/v1/tasks/task-1/result";
    fake_.set_polls_before_done(0);
    fake_.enqueue("GET", result, ScriptedReply::json(500, {{"detail", "first"}}));
    fake_.enqueue("GET", result, ScriptedReply::json(500, {{"detail", "second"}}));
    fake_.enqueue("GET", result, ScriptedReply::json(500, {{"detail", "third"}}));
    auto t0 = clock_.steady_now();
    auto r = c.wait_for_transcription("task-1", "t");
    EXPECT_EQ(r.error(), "third");
    EXPECT_EQ(clock_.steady_now() - t0, 2400ms);
    EXPECT_EQ(fake_.count(result), 3u);

    // A failure then a success: the second try's result is used.
    fake_.enqueue("GET", result, ScriptedReply::dropped());
    ASSERT_TRUE(c.wait_for_transcription("task-1", "t"));
    EXPECT_EQ(fake_.count(result), 5u);
}

TEST_F(AiClientTest, PollDeadline) {
    AiClient c = client();
    // Each poll takes 1000 s of the clock: polls at 0, 1002 and 2004 s; the next cycle is past 2700 s.
    fake_.set_handler("GET", "/api/v1/tasks/task-1", [this](const fakes::RecordedRequest&) {
        clock_.advance(1000s);
        return ScriptedReply::json(200, {{"status", "running"}});
    });
    auto r = c.wait_for_transcription("task-1", "t");
    EXPECT_EQ(r.error(), "轮询超时 (2700s)");
    EXPECT_EQ(fake_.count("/api/v1/tasks/task-1"), 3u);
}

TEST_F(AiClientTest, AnalyzeReplies) {
    AiTimeouts t;
    t.analyze = 200ms;
    AiClient c = client(t);
    const std::string path = "/api/v1/analyze";
    struct Case {
        const char* name;
        ScriptedReply reply;
        bool ok;
        std::string expected;  // markdown, or the start of the error
    } cases[] = {
        {"markdown trimmed", ScriptedReply::json(200, {{"analysis_markdown", "\n  # 结论\n\n- a  \n"}}), true,
         "# 结论\n\n- a"},
        {"null markdown", ScriptedReply::json(200, {{"analysis_markdown", nullptr}}), true, ""},
        {"no markdown key", ScriptedReply::json(200, json::object()), true, ""},
        {"not JSON", ScriptedReply::text(200, "oops"), false, "Invalid JSON: "},
        {"not UTF-8", ScriptedReply::text(200, "\xc3("), false, "reply body is not valid UTF-8"},
        {"HTTP error with detail", ScriptedReply::json(500, {{"detail", "模型不可用"}}), false, "模型不可用"},
        {"HTTP error without body", ScriptedReply::text(504, ""), false, "分析请求失败 (HTTP 504)"},
        {"stall", ScriptedReply::stalled(5s), false, "分析请求失败: "},
    };
    for (auto& cs : cases) {
        fake_.enqueue("POST", path, cs.reply);
        auto r = c.analyze_transcript("转写", "prompt", std::string_view("tk"));
        ASSERT_EQ(r.has_value(), cs.ok) << cs.name;
        if (cs.ok) {
            EXPECT_EQ(*r, cs.expected) << cs.name;
        } else {
            EXPECT_THAT(r.error(), StartsWith(cs.expected)) << cs.name;
        }
    }
    auto reqs = fake_.requests_to(path);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].body, R"({"task_prompt":"prompt","transcript":"转写"})");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tk");
}

TEST_F(AiClientTest, AnalyticsEventBody) {
    AiClient c = client();
    c.track_event(std::string_view("tk"), "ai_job_done", -3, {{"template", "general_analysis"}});
    auto reqs = fake_.requests_to("/api/v1/analytics/track");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, R"({"event_id":"ai_job_done--3-1700000000123","event_name":"ai_job_done",)"
                            R"("event_time":"2023-11-14T22:13:20.123+00:00","platform":"desktop",)"
                            R"("props":{"template":"general_analysis"},"session_id":"-3"})");

    // Before the epoch the milliseconds read 0.
    auto e = AiClient::analytics_event("x", 5, std::chrono::system_clock::time_point{} - 5s, nullptr);
    EXPECT_EQ(e["event_id"], "x-5-0");

    // A failing server changes nothing for the caller.
    fake_.enqueue("POST", "/api/v1/analytics/track", ScriptedReply::dropped());
    c.track_event(std::nullopt, "e", 1, json::object());
}

TEST(BearerHeaderValue, OnlyAnExactBearerPrefix) {
    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> token;
    } cases[] = {
        {"Bearer abc", "abc"},
        {"Bearer   abc \t", "abc"},
        {"bearer abc", std::nullopt},
        {"BEARER abc", std::nullopt},
        {"Bearer", std::nullopt},
        {"Bearer    ", std::nullopt},
        {"Bearer\tabc", std::nullopt},
        {"Basic abc", std::nullopt},
        {"Bearer a\x01"
         "b",
         std::nullopt},
        {"Bearer \xc3\xa9", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> h;
        if (c.header) h = *c.header;
        EXPECT_EQ(bearer_header_value(h), c.token) << c.header.value_or("<none>");
    }
}

TEST(RelayReplies, ErrorTextAndJson) {
    EXPECT_EQ(ai_reply_error_text(R"({"detail":"d","message":"m"})", "fb"), "d");
    EXPECT_EQ(ai_reply_error_text(R"({"detail":{"x":1},"message":"m"})", "fb"), "m");
    EXPECT_EQ(ai_reply_error_text(R"({"detail":1})", "fb"), R"({"detail":1})");
    EXPECT_EQ(ai_reply_error_text("  upstream down \n", "fb"), "upstream down");
    EXPECT_EQ(ai_reply_error_text(" \n", "fb"), "fb");

    platform::HttpResponse ok;
    ok.status = 200;
    ok.body = R"({"ok":true})";
    EXPECT_EQ(parse_ai_json_reply(ok).value(), json({{"ok", true}}));
    ok.body = "<html>";
    auto bad = parse_ai_json_reply(ok);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 502);
    EXPECT_THAT(bad.error().message, StartsWith(std::string(kRelayJsonErrorPrefix) + "Failed to read JSON: "));
}

// A relay that names its own service takes the reason alone, without the generic service name.
TEST(RelayReplies, TheReasonIsTheMessageWithoutItsPrefix) {
    platform::HttpResponse cut;
    cut.status = 200;
    cut.body = R"({"ok":)";
    cut.body_truncated = true;
    cut.body_error = "connection reset";
    platform::HttpResponse html = cut;
    html.body = "<html>";
    html.body_truncated = false;
    for (const auto& reply : {cut, html}) {
        auto bad = parse_ai_json_reply(reply);
        ASSERT_FALSE(bad);
        EXPECT_THAT(bad.error().reason, StartsWith("Failed to read JSON: "));
        EXPECT_EQ(bad.error().message, kRelayJsonErrorPrefix + bad.error().reason);
    }
}

}  // namespace
}  // namespace kestan::ai
