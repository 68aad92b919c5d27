// Global analysis templates: the built-in sets, seeding by language, upgrades, errors.
#include "ai/templates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace kestan::ai {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* const kEnglishGeneral[] = {
    "You are a professional analysis assistant. Given a meeting or conversation transcript, produce a structured "
    "Markdown analysis based only on the transcript, with no invented details.",
    "",
    "Your output must include the following sections:",
    "1. Core Summary (3-5 key points)",
    "2. Key Themes and Perspectives (grouped by theme)",
    "3. Decisions and Conclusions (if none, write \"No clear decisions yet\")",
    "4. Action Items (table: Item | Owner | Due Date | Notes; mark missing fields as \"To be confirmed\")",
    "5. Risks and Open Questions",
    "",
    "Requirements:",
    "- Explicitly mark uncertainty as \"To be confirmed\".",
    "- Keep wording concise, actionable, and traceable.",
    "- Output plain Markdown content directly; do not wrap the whole response in a code block.",
};

const char* const kEnglishInterview[] = {
    "You are a product research assistant. Given a user interview, customer conversation, or product discussion "
    "transcript, turn it into Markdown material that can directly support product decisions, not a generic meeting "
    "summary. Base the output only on the transcript; do not invent people, dates, data, or conclusions.",
    "",
    "Your output must include the following sections:",
    "1. Interview Snapshot: Use a table for interviewee, usage context, current goal, and key information gaps; write "
    "\"To be confirmed\" when the transcript does not provide the detail.",
    "2. Core Pain Points and Trigger Situations: List 3-7 items. Each item must include pain point, trigger situation, "
    "impact, and evidence quote.",
    "3. User Needs and Product Opportunities: Group by explicit needs, implicit needs, and product opportunities; mark "
    "priority as High/Medium/Low and explain the evidence.",
    "4. Evidence Quotes: Extract 5-8 product-relevant verbatim quotes. Preserve speaker and timestamp when available; "
    "otherwise write \"Time to be confirmed\".",
    "5. Objections, Adoption Friction, and Buying Signals: Separate concerns, adoption blockers, and signals that the "
    "user may pay for or continue trying the product.",
    "6. Product Actions: Provide three lists: PRD candidates, validation experiments, and follow-up interview "
    "questions.",
    "",
    "Requirements:",
    "- Every judgment must be traceable to a quote or explicit fact in the transcript.",
    "- Do not over-interpret a single sentence as a confirmed requirement; write \"Hypothesis, needs validation\" when "
    "uncertain.",
    "- Keep evidence quotes as close to the original wording as possible; do not rewrite them into summary sentences.",
    "- Output plain Markdown content directly; do not wrap the whole response in a code block.",
};

template <std::size_t N>
std::string join_lines(const char* const (&lines)[N]) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += "\n";
        out += lines[i];
    }
    return out;
}

std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == '\n') {
            out.emplace_back();
        } else {
            out.back().push_back(c);
        }
    }
    return out;
}

std::size_t chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string text_of(TemplateLanguage lang, bool legacy = false) {
    return std::string(builtin_templates_text(lang, legacy));
}

TEST(BuiltinTemplates, EnglishPromptsAreExact) {
    auto list = parse_templates_text(builtin_templates_text(TemplateLanguage::en));
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], (AnalysisTemplate{"general_analysis", "General Analysis", join_lines(kEnglishGeneral)}));
    EXPECT_EQ((*list)[1],
              (AnalysisTemplate{"user_interview_insights", "User Interview Insights", join_lines(kEnglishInterview)}));
    EXPECT_EQ(chars((*list)[0].task_prompt), 720u);
    EXPECT_EQ(chars((*list)[1].task_prompt), 1710u);

    const std::string current = text_of(TemplateLanguage::en);
    EXPECT_EQ(current.size(), 2728u);
    EXPECT_THAT(current, StartsWith("{\r\n  \"templates\": [\r\n    {\r\n      \"id\": \"general_analysis\",\r\n"
                                    "      \"title\": \"General Analysis\",\r\n      \"task_prompt\": \"You are a "));
    EXPECT_THAT(current, HasSubstr("(if none, write \\\"No clear decisions yet\\\")\\n4. Action Items"));
    EXPECT_THAT(current, HasSubstr("code block.\"\r\n    },\r\n    {\r\n      \"id\": \"user_interview_insights\""));
    EXPECT_EQ(text_of(TemplateLanguage::en, true).size(), 865u);
}

TEST(BuiltinTemplates, TranslationSizes) {
    struct Case {
        TemplateLanguage lang;
        std::size_t current_bytes, legacy_bytes, general_chars, interview_chars;
    } cases[] = {
        {TemplateLanguage::zh, 2334, 798, 265, 518},
        {TemplateLanguage::ar, 4045, 1314, 664, 1433},
        {TemplateLanguage::en, 2728, 865, 720, 1710},
    };
    for (const auto& c : cases) {
        auto list = parse_templates_text(builtin_templates_text(c.lang)).value();
        EXPECT_EQ(text_of(c.lang).size(), c.current_bytes);
        EXPECT_EQ(text_of(c.lang, true).size(), c.legacy_bytes);
        EXPECT_EQ(chars(list[0].task_prompt), c.general_chars);
        EXPECT_EQ(chars(list[1].task_prompt), c.interview_chars);
    }
}

TEST(BuiltinTemplates, EverySetHasTheSameShape) {
    struct Case {
        TemplateLanguage lang;
        std::string general_title, interview_title, to_be_confirmed, no_decisions;
    } cases[] = {
        {TemplateLanguage::zh, "通用分析", "用户访谈洞察", "待确认", "暂无明确决策"},
        {TemplateLanguage::ar, "التحليل العام", "رؤى مقابلات المستخدمين", "قيد التأكيد", "لا توجد قرارات واضحة بعد"},
        {TemplateLanguage::en, "General Analysis", "User Interview Insights", "To be confirmed",
         "No clear decisions yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.general_title);
        const std::string current = text_of(c.lang);
        const std::string legacy = text_of(c.lang, true);
        // Current sets: CR LF everywhere, also after the closing brace; legacy: LF, none at the end.
        EXPECT_TRUE(current.ends_with("}\r\n"));
        EXPECT_EQ(current.find("\n"), current.find("\r\n") + 1);
        for (std::size_t i = current.find('\n'); i != std::string::npos; i = current.find('\n', i + 1)) {
            ASSERT_EQ(current[i - 1], '\r');
        }
        EXPECT_TRUE(legacy.ends_with("]\n}"));
        EXPECT_EQ(legacy.find('\r'), std::string::npos);

        auto cur = parse_templates_text(current);
        auto leg = parse_templates_text(legacy);
        ASSERT_TRUE(cur && leg);
        ASSERT_EQ(cur->size(), 2u);
        ASSERT_EQ(leg->size(), 1u);
        EXPECT_EQ((*leg)[0], (*cur)[0]);
        EXPECT_TRUE(validate_templates(*cur));
        EXPECT_EQ((*cur)[0].title, c.general_title);
        EXPECT_EQ((*cur)[1].title, c.interview_title);

        auto general = split_lines((*cur)[0].task_prompt);
        auto interview = split_lines((*cur)[1].task_prompt);
        ASSERT_EQ(general.size(), 13u);
        ASSERT_EQ(interview.size(), 15u);
        for (std::size_t i = 0; i < general.size(); ++i) EXPECT_EQ(general[i].empty(), i == 1 || i == 8) << i;
        for (std::size_t i = 0; i < interview.size(); ++i) EXPECT_EQ(interview[i].empty(), i == 1 || i == 9) << i;
        for (int n = 1; n <= 5; ++n) EXPECT_THAT(general[2 + n], StartsWith(std::to_string(n) + ". "));
        for (int n = 1; n <= 6; ++n) EXPECT_THAT(interview[2 + n], StartsWith(std::to_string(n) + ". "));
        EXPECT_THAT(general[5], HasSubstr(c.no_decisions));
        EXPECT_THAT(general[6], HasSubstr(c.to_be_confirmed));
        EXPECT_THAT(general[10], HasSubstr(c.to_be_confirmed));
        EXPECT_THAT(interview[3], HasSubstr(c.to_be_confirmed));
    }
}

class TemplatesFile : public testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        for (const char* v : {"LC_ALL", "LANG", "LANGUAGE", "LC_CTYPE"}) env_.unset(v);
    }
    fs::path file() const { return data() / "analysis_templates.json"; }
};

TEST_F(TemplatesFile, SeedsTheSetTheLanguageChooses) {
    struct Case {
        const char* name;
        std::optional<std::string> hint;
        std::vector<std::pair<const char*, const char*>> env;
        TemplateLanguage expected;
    } cases[] = {
        {"LANG zh", std::nullopt, {{"LANG", "zh_CN.UTF-8"}}, TemplateLanguage::zh},
        {"empty LC_ALL ends the search", std::nullopt, {{"LC_ALL", ""}, {"LANG", "zh_CN.UTF-8"}}, TemplateLanguage::en},
        {"nothing set", std::nullopt, {}, TemplateLanguage::en},
        {"LANGUAGE", std::nullopt, {{"LANGUAGE", "en_US:zh_CN"}}, TemplateLanguage::zh},
        {"LC_CTYPE", std::nullopt, {{"LC_CTYPE", "ZH_TW"}}, TemplateLanguage::zh},
        {"LC_ALL before LANG",
         std::nullopt,
         {{"LC_ALL", "en_US.UTF-8"}, {"LANG", "zh_CN.UTF-8"}},
         TemplateLanguage::en},
        {"environment never picks Arabic", std::nullopt, {{"LANG", "ar_EG.UTF-8"}}, TemplateLanguage::en},
        {"hint AR-sa", "AR-sa", {{"LANG", "zh_CN.UTF-8"}}, TemplateLanguage::ar},
        {"hint fr", "fr", {{"LANG", "zh_CN.UTF-8"}}, TemplateLanguage::en},
        {"hint zh-TW", " zh-TW ", {}, TemplateLanguage::zh},
        {"blank hint: environment decides", "  ", {{"LANG", "zh_CN.UTF-8"}}, TemplateLanguage::zh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScopedEnv env;
        for (auto [k, v] : c.env) env.set(k, v);
        fs::remove(file());
        std::optional<std::string_view> hint;
        if (c.hint) hint = *c.hint;
        auto list = load_templates(root(), hint);
        ASSERT_TRUE(list) << list.error();
        EXPECT_EQ(testing::read_text(file()), text_of(c.expected));
        EXPECT_EQ(*list, *parse_templates_text(builtin_templates_text(c.expected)));
    }
}

TEST_F(TemplatesFile, ArabicHintReplacesOnlyAnUntouchedBuiltinSet) {
    struct Case {
        const char* name;
        std::string stored;
        std::optional<std::string> hint;
        std::string expected_file;
    } cases[] = {
        {"English, hint ar", text_of(TemplateLanguage::en), "ar", text_of(TemplateLanguage::ar)},
        {"Chinese, hint ar-EG", text_of(TemplateLanguage::zh), " ar-EG", text_of(TemplateLanguage::ar)},
        {"English, hint zh", text_of(TemplateLanguage::en), "zh", text_of(TemplateLanguage::en)},
        {"English, no hint", text_of(TemplateLanguage::en), std::nullopt, text_of(TemplateLanguage::en)},
        {"legacy Chinese, no hint", text_of(TemplateLanguage::zh, true), std::nullopt, text_of(TemplateLanguage::zh)},
        {"legacy Chinese, hint en", text_of(TemplateLanguage::zh, true), "en", text_of(TemplateLanguage::zh)},
        {"legacy Chinese, hint ar", text_of(TemplateLanguage::zh, true), "ar", text_of(TemplateLanguage::ar)},
        {"legacy English", text_of(TemplateLanguage::en, true), std::nullopt, text_of(TemplateLanguage::en)},
        {"legacy Arabic", text_of(TemplateLanguage::ar, true), "zh", text_of(TemplateLanguage::ar)},
        // The layout does not matter, only the templates.
        {"English re-laid compactly", "", "ar", text_of(TemplateLanguage::ar)},
    };
    {
        auto en = parse_templates_text(builtin_templates_text(TemplateLanguage::en)).value();
        core::ordered_json arr = core::ordered_json::array();
        for (const auto& t : en) arr.push_back(core::analysis_template_to_json(t));
        cases[9].stored = core::ordered_json{{"templates", arr}}.dump();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_text(file(), c.stored);
        std::optional<std::string_view> hint;
        if (c.hint) hint = *c.hint;
        auto list = load_templates(root(), hint);
        ASSERT_TRUE(list) << list.error();
        EXPECT_EQ(testing::read_text(file()), c.expected_file);
        EXPECT_EQ(*list, *parse_templates_text(c.expected_file));
    }
}

TEST_F(TemplatesFile, UserEditsAreNeverReplaced) {
    std::string edited = text_of(TemplateLanguage::en);
    edited.replace(edited.find("Core Summary"), 4, "Main");
    for (std::optional<std::string_view> hint :
         {std::optional<std::string_view>(), std::optional<std::string_view>("ar")}) {
        testing::write_text(file(), edited);
        auto list = load_templates(root(), hint);
        ASSERT_TRUE(list) << list.error();
        EXPECT_EQ(testing::read_text(file()), edited);
        EXPECT_THAT((*list)[0].task_prompt, HasSubstr("1. Main Summary"));
    }
    testing::write_text(file(), R"({"templates": []})");
    EXPECT_TRUE(load_templates(root(), "ar").value().empty());
    EXPECT_EQ(testing::read_text(file()), R"({"templates": []})");
}

TEST_F(TemplatesFile, UnreadableFileIsAnErrorAndStays) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // start of the message
    } cases[] = {
        {"not JSON", "{not json", ""},
        {"byte-order mark", "\xEF\xBB\xBF{\"templates\": []}", "expected value"},
        {"not UTF-8", "{\"templates\": [], \"x\": \"\xff\"}", "stream did not contain valid UTF-8"},
        {"no templates key", R"({"list": []})", "missing field `templates`"},
        {"array at the top", "[]", "invalid type: sequence, expected struct FileShape"},
        {"templates not an array", R"({"templates": {}})", "invalid type: map, expected a sequence"},
        {"entry not an object", R"({"templates": [5]})", "invalid type: integer `5`, expected struct AnalysisTemplate"},
        {"missing prompt", R"({"templates": [{"id": "a", "title": "T"}]})", "missing field `task_prompt`"},
        {"prompt not text", R"({"templates": [{"id": "a", "title": "T", "task_prompt": 1.5}]})",
         "invalid type: floating point `1.5`, expected a string"},
        {"repeated key", R"({"templates": [{"id": "a", "id": "b", "title": "T", "task_prompt": "p"}]})",
         "duplicate field `id`"},
        {"trailing text", R"({"templates": []} x)", ""},
        {"fails validation", R"({"templates": [{"id": "General", "title": "T", "task_prompt": "p"}]})",
         "非法 id: General（仅小写 a-z、数字、下划线，长度 1～64）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_text(file(), c.text);
        auto list = load_templates(root(), "ar");
        ASSERT_FALSE(list);
        EXPECT_THAT(list.error(), StartsWith(c.error));
        EXPECT_EQ(testing::read_text(file()), c.text);
    }
    // Unknown keys are skipped.
    auto ok =
        parse_templates_file(R"({"v": 2, "templates": [{"id": "a", "title": "T", "task_prompt": "p", "x": []}]})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->at(0), (AnalysisTemplate{"a", "T", "p"}));
}

TEST_F(TemplatesFile, PathAndWrite) {
    EXPECT_EQ(templates_file_path(root()), file());
    auto nested = data() / "a" / "b" / "t.json";
    ASSERT_TRUE(write_templates_file(nested, "x"));
    EXPECT_EQ(testing::read_text(nested), "x");
    ASSERT_TRUE(write_templates_file(nested, "y"));
    EXPECT_EQ(testing::read_text(nested), "y");
    testing::write_text(data() / "file", "");
    EXPECT_FALSE(write_templates_file(data() / "file" / "t.json", "x"));
}

TEST(TemplateValidation, FirstViolationWins) {
    const std::string id_tail = "（仅小写 a-z、数字、下划线，长度 1～64）";
    std::string cjk200;
    for (int i = 0; i < 200; ++i) cjk200 += "题";
    struct Case {
        AnalysisTemplate t;
        std::string error;  // empty: valid
    } cases[] = {
        {{"general_analysis", "T", "p"}, ""},
        {{"General", "T", "p"}, "非法 id: General" + id_tail},
        {{std::string(65, 'a'), "T", "p"}, "非法 id: " + std::string(65, 'a') + id_tail},
        {{std::string(64, 'a'), "T", "p"}, ""},
        {{"", "T", "p"}, "非法 id: " + id_tail},
        {{"a-b", "T", "p"}, "非法 id: a-b" + id_tail},
        {{"a", cjk200, "p"}, ""},
        {{"a", cjk200 + "题", "p"}, "标题须非空且不超过 200 字符"},
        {{"a", " \t ", "p"}, "标题须非空且不超过 200 字符"},
        {{"a", "T", std::string(32768, 'p')}, ""},
        {{"a", "T", std::string(32769, 'p')}, "提示词须非空且不超过 32768 字符"},
        {{"a", "T", "\n "}, "提示词须非空且不超过 32768 字符"},
        {{"Bad", " ", ""}, "非法 id: Bad" + id_tail},
    };
    for (const auto& c : cases) {
        auto r = validate_templates({c.t});
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.t.id;
        } else {
            ASSERT_FALSE(r) << c.t.id;
            EXPECT_EQ(r.error(), c.error);
        }
    }
    EXPECT_TRUE(validate_templates({}));
    EXPECT_EQ(validate_templates({{"ok", "T", "p"}, {"x", "", "p"}, {"Y", "T", "p"}}).error(),
              "标题须非空且不超过 200 字符");
}

TEST(TemplateLookups, LanguageLegacyAndFind) {
    for (auto [hint, ar] : {std::pair<std::optional<std::string_view>, bool>{"ar", true},
                            {" AR-sa", true},
                            {"arabic", true},
                            {"en", false},
                            {"zh-ar", false},
                            {std::nullopt, false}}) {
        EXPECT_EQ(is_arabic_language(hint), ar) << hint.value_or("<none>");
    }

    auto legacy_en = parse_templates_text(builtin_templates_text(TemplateLanguage::en, true)).value();
    EXPECT_EQ(upgrade_legacy_templates(legacy_en).value(), text_of(TemplateLanguage::en));
    auto current_en = parse_templates_text(builtin_templates_text(TemplateLanguage::en)).value();
    EXPECT_EQ(upgrade_legacy_templates(current_en).value(), std::nullopt);

    std::vector<AnalysisTemplate> list = {{"a", "first", "p1"}, {"b", "B", "p"}, {"a", "second", "p2"}};
    EXPECT_EQ(find_template(list, "a")->title, "first");
    EXPECT_FALSE(find_template(list, "A"));

    core::SessionAnalysisTemplate no_source;
    no_source.session_template_id = "A";
    core::SessionAnalysisTemplate with_source = no_source;
    with_source.source_template_id = "x";
    EXPECT_EQ(find_session_template({no_source, with_source}, "A"), "x");
    EXPECT_EQ(find_session_template({no_source}, "A"), std::nullopt);
    EXPECT_EQ(find_session_template({with_source}, "B"), std::nullopt);
}

}  // namespace
}  // namespace kestan::ai
