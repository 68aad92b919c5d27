// Result files beside the session audio, and prompt fingerprints.
#include "ai/ai_artifacts.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace kestan::ai {
namespace {

using nlohmann::json;

TEST(ResultFiles, NamesFollowTheAudioStem) {
    const fs::path audio = "/data/Sessions/session_12_1700000000.m4a";
    EXPECT_EQ(asr_result_path(audio), "/data/Sessions/session_12_1700000000_asr.json");
    EXPECT_EQ(speaker_identity_path(audio), "/data/Sessions/session_12_1700000000_speaker_identity.json");
    auto md = session_markdown_paths(audio);
    EXPECT_EQ(md[0], "/data/Sessions/session_12_1700000000_transcript.md");
    EXPECT_EQ(md[1], "/data/Sessions/session_12_1700000000_meeting-summary.md");
    EXPECT_EQ(md[2], "/data/Sessions/session_12_1700000000_report.md");
    EXPECT_EQ(md[3], "/data/Sessions/session_12_1700000000_methodology.md");
    EXPECT_EQ(md[4], "/data/Sessions/session_12_1700000000_review.md");

    EXPECT_EQ(asr_result_path("/d/rec"), "/d/rec_asr.json");             // no extension
    EXPECT_EQ(asr_result_path("a.tar.gz"), "a.tar_asr.json");            // only the last one goes; no folder
    EXPECT_EQ(asr_result_path("/d/"), "/d/audio_asr.json");              // no name at all
    EXPECT_EQ(asr_result_path("/d/\xff\xfe.m4a"), "/d/audio_asr.json");  // not UTF-8
}

TEST(ResultFiles, OutputSuffixes) {
    struct Case {
        std::string key;
        std::string suffix;
    } cases[] = {
        {"summary", "meeting-summary"},
        {"meeting-summary", "meeting-summary"},
        {"report", "report"},
        {"methodology", "methodology"},
        {"review", "review"},
        {"Team Notes/2024", "Team_Notes_2024"},
        {"general_analysis", "general_analysis"},
        {std::string(60, 'q'), std::string(48, 'q')},
        {"纪要", "__"},
        {"", "analysis"},
        {std::string(47, 'a').append("纪要"), std::string(47, 'a').append("_")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(output_file_suffix(c.key), c.suffix) << c.key;
    }
    EXPECT_EQ(output_markdown_path("/s/x.m4a", "Team Notes/2024"), "/s/x_Team_Notes_2024.md");
}

class ResultFileWrites : public testing::TempEnvTest {
protected:
    fs::path audio() const { return tmp_.path() / "Sessions" / "new" / "session_12_1700000000.m4a"; }
};

TEST_F(ResultFileWrites, TranscriptMarkdown) {
    write_transcript_markdown({12, "周会"}, "\n  大家好。\n第二行  \n", audio());
    EXPECT_EQ(testing::read_text(session_markdown_paths(audio())[0]),
              "# 语音转写\n\n"
              "- **会话名称**: 周会\n"
              "- **会话 ID**: 12\n"
              "- **音频文件**: `session_12_1700000000.m4a`\n\n"
              "---\n\n"
              "大家好。\n第二行\n");

    write_transcript_markdown({13, ""}, "x", tmp_.path() / "b.m4a");
    EXPECT_NE(testing::read_text(tmp_.path() / "b_transcript.md").find("- **会话名称**: （未命名）\n"),
              std::string::npos);
    write_transcript_markdown({14, "  "}, "x", tmp_.path() / "c.m4a");
    EXPECT_NE(testing::read_text(tmp_.path() / "c_transcript.md").find("- **会话名称**:   \n"), std::string::npos);

    write_transcript_markdown({15, "n"}, " \n\t", tmp_.path() / "d.m4a");
    write_transcript_markdown({15, "n"}, std::nullopt, tmp_.path() / "d.m4a");
    EXPECT_FALSE(fs::exists(tmp_.path() / "d_transcript.md"));
}

TEST_F(ResultFileWrites, OutputMarkdownReplacesAndBlankKeepsTheOldFile) {
    write_output_markdown({12, "周会"}, audio(), "summary", "会议纪要", "  ## 要点\n- a\n\n");
    const fs::path summary = session_markdown_paths(audio())[1];
    const std::string expected =
        "# 会议纪要\n\n"
        "- **会话名称**: 周会\n"
        "- **会话 ID**: 12\n"
        "- **音频文件**: `session_12_1700000000.m4a`\n\n"
        "---\n\n"
        "## 要点\n- a\n";
    EXPECT_EQ(testing::read_text(summary), expected);

    write_output_markdown({12, "周会"}, audio(), "summary", "会议纪要", " \n\n ");
    EXPECT_EQ(testing::read_text(summary), expected);

    // Another key with the same file name replaces it.
    write_output_markdown({12, "周会"}, audio(), "meeting-summary", "T", "new");
    EXPECT_NE(testing::read_text(summary).find("# T\n"), std::string::npos);
}

TEST_F(ResultFileWrites, AsrResultOnlyForAnArray) {
    json transcripts = json::array(
        {{{"sentences", json::array({{{"begin_time", 0}, {"end_time", 1200}, {"speaker_id", 1}, {"text", "你好"}}})}}});
    write_asr_result(audio(), transcripts);
    EXPECT_EQ(testing::read_text(asr_result_path(audio())),
              "{\n"
              "  \"transcripts\": [\n"
              "    {\n"
              "      \"sentences\": [\n"
              "        {\n"
              "          \"begin_time\": 0,\n"
              "          \"end_time\": 1200,\n"
              "          \"speaker_id\": 1,\n"
              "          \"text\": \"你好\"\n"
              "        }\n"
              "      ]\n"
              "    }\n"
              "  ]\n"
              "}");
    for (const json& not_array : {json::object(), json(nullptr), json("x")}) {
        write_asr_result(tmp_.path() / "o.m4a", not_array);
    }
    EXPECT_FALSE(fs::exists(tmp_.path() / "o_asr.json"));
}

TEST_F(ResultFileWrites, SessionAudioPath) {
    EXPECT_FALSE(session_audio_path(root(), ""));
    testing::write_text(audio(), "a");
    EXPECT_EQ(session_audio_path(root(), audio().string()), audio());
}

TEST(PromptFingerprint, KnownDigests) {
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(compute_prompt_fingerprint("abc"), abc);
    EXPECT_EQ(compute_prompt_fingerprint("abc\r\n"), abc);
    EXPECT_EQ(compute_prompt_fingerprint("  abc \n\t"), abc);
    EXPECT_EQ(compute_prompt_fingerprint("a\r\nb"), "7e18f737311b2dc3b2f269dd78396b0351f14fb66efa879f768cb23181883c78");
    EXPECT_EQ(compute_prompt_fingerprint("a\nb"), "7e18f737311b2dc3b2f269dd78396b0351f14fb66efa879f768cb23181883c78");
    EXPECT_EQ(compute_prompt_fingerprint("a\rb"), "af9081672dd5ef3247a30c2db5b0dafcc9bcf981a26aefb3c55d210d43fcc14e");
    EXPECT_EQ(compute_prompt_fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(compute_prompt_fingerprint("通用分析"),
              "35fb868e82d65c3d0fa74d78e51de9f2ee1334d11b7ced15a1abb9e8487778e0");
}

TEST(PromptFingerprint, Staleness) {
    const std::string fp = compute_prompt_fingerprint("prompt A");
    std::string upper = fp;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        core::OutputRecord record;
        bool stale;
    } cases[] = {
        {{"# result", fp}, false},
        {{"# result", compute_prompt_fingerprint("prompt B")}, true},
        {{"  \n", compute_prompt_fingerprint("prompt B")}, false},
        {{"# result", std::nullopt}, false},
        {{"# result", upper}, true},
        {{"# result", " " + fp}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_output_stale("prompt A\r\n", c.record), c.stale) << c.record.prompt_fingerprint.value_or("-");
    }
}

}  // namespace
}  // namespace kestan::ai
