// The markup corpus the page tests use in Chromium, through the same path in real WebKitGTK: a
// session whose template results hold the entries, stored in the real database, served by the
// real API and opened in the real main page.
#include "app_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/ai_records.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/session_results.hpp"

namespace kestan::app {
namespace {

using namespace std::chrono_literals;
using testing::AppWindows;
namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(KESTAN_TEST_SOURCE_DIR) / "ui/tests/fixtures/xss-markdown.json";

// What a rendered result area may not hold, and what the links and images in it may be; the
// page's own listeners record policy violations and every resource it fetched.
constexpr const char* kFindings = R"JS(
const banned = "script,style,link,meta,base,iframe,frame,frameset,object,embed,applet,form,input,button,select,option,textarea,label,fieldset,svg,math,audio,video,source,picture,template,slot,noscript";
const out = [];
for (let i = 0; i < COUNT; i += 1) {
  const area = document.getElementById(`session-analysis-md-tpl-x${i}`);
  if (!area) { out.push({ missing: true, text: "", images: 0, problems: ["no result area"] }); continue; }
  const problems = [];
  for (const el of area.querySelectorAll("*")) {
    if (el.matches(banned)) problems.push(`<${el.localName}>`);
    for (const attr of el.attributes) {
      if (/^(on|style$|class$|id$|name$|target$|srcset$|formaction$|action$|data-|xlink:)/i.test(attr.name)) problems.push(`${el.localName}[${attr.name}]`);
    }
    if (el.hasAttribute("href")) {
      let ok = false;
      try { ok = ["http:", "https:"].includes(new URL(el.getAttribute("href")).protocol); } catch { ok = false; }
      if (!ok || el.localName !== "a") problems.push(`${el.localName} href ${el.getAttribute("href")}`);
    }
    if (el.hasAttribute("src") && !(el.localName === "img" && el.getAttribute("src").startsWith("data:image/"))) problems.push(`${el.localName} src ${el.getAttribute("src")}`);
  }
  out.push({ text: area.textContent, images: area.querySelectorAll("img").length, problems });
}
return out;
)JS";

std::string with_count(std::string body, std::size_t count) {
    const std::string key = "COUNT";
    body.replace(body.find(key), key.size(), std::to_string(count));
    return body;
}

TEST(MainPageXssTest, TheMarkupCorpusRendersInertInWebKitGtk) {
    std::ifstream in(kCorpus);
    ASSERT_TRUE(in) << kCorpus;
    const auto corpus = core::json::parse(in);
    ASSERT_TRUE(corpus.is_array());
    ASSERT_GE(corpus.size(), 40u);

    AppWindows app;
    app.run([&](AppWindows::Session& s) {
        // Links leave through the shell's URL handler; here it only records what it was given.
        auto opened = std::make_shared<std::vector<std::string>>();
        auto opened_mu = std::make_shared<std::mutex>();
        s.runtime().shell_ctx->open_url = [opened,
                                           opened_mu](const std::string& url) -> std::expected<void, std::string> {
            std::lock_guard g(*opened_mu);
            opened->push_back(url);
            return {};
        };
        auto opened_urls = [&] {
            std::lock_guard g(*opened_mu);
            return *opened;
        };

        // One session with audio and a template result per entry, plus one plain web link.
        std::int64_t id = 0;
        {
            auto db = core::open_db(core::DataRoot(s.data_root()));
            ASSERT_TRUE(db) << db.error();
            auto row = core::insert_session(*db, "XSS corpus", 1.7e9, 1.7e9 + 2);
            ASSERT_TRUE(row) << row.error();
            id = *row;
            const fs::path audio = s.data_root() / "Sessions" / fmt::format("session_{}.wav", id);
            fs::create_directories(audio.parent_path());
            ASSERT_TRUE(recording::write_wav_file(audio, std::vector<std::int16_t>(32000, 0), 16000));
            ASSERT_TRUE(core::update_session_file_path(*db, id, audio.string()));
            std::vector<core::SessionAnalysisTemplate> list;
            for (std::size_t i = 0; i <= corpus.size(); ++i) {
                const bool link = i == corpus.size();
                list.push_back({.session_template_id = link ? "link" : fmt::format("x{}", i),
                                .source_template_id = std::nullopt,
                                .title = link ? "Link" : corpus[i].value("name", ""),
                                .task_prompt = "",
                                .created_at = 1700000000 + static_cast<std::int64_t>(i),
                                .sort_order = static_cast<std::int64_t>(i),
                                .status = "done",
                                .result_markdown =
                                    link ? "[guide](https://example.com/guide?a=1)" : corpus[i].value("markdown", ""),
                                .prompt_fingerprint = std::nullopt,
                                .last_error = std::nullopt});
            }
            ASSERT_TRUE(core::save_session_templates(*db, id, list));
        }

        // The page's full refresh (every 10 s) lists the new session. A reload would cancel the
        // first load's requests, and the page logs each cancelled one as a failure.
        const std::string item = fmt::format(".session-item[data-id=\"{}\"]", id);
        ASSERT_TRUE(s.wait_for("main", fmt::format("return !!document.querySelector('{}')", item), 40s))
            << s.last_error();
        s.script("main",
                 "window.__seen = { violations: [] };"
                 "document.addEventListener('securitypolicyviolation', (e) => "
                 "window.__seen.violations.push(`${e.violatedDirective} ${e.blockedURI}`));"
                 "performance.clearResourceTimings(); performance.setResourceTimingBufferSize(10000);"
                 "return true;");
        const std::string address = s.script("main", "return location.href").get<std::string>();

        s.script("main", fmt::format("document.querySelector('{}').click(); return true;", item));
        ASSERT_TRUE(
            s.wait_for("main",
                       "const area = document.querySelector('#session-ai-panel-transcript .session-transcript');"
                       "return !!area && !area.classList.contains('session-transcript--silent-pending') && "
                       "!!document.getElementById('session-ai-tab-tpl-link');"))
            << s.last_error();
        // Each result is rendered as its tab is shown.
        const auto shown = s.script("main", with_count(R"JS(
            const missing = [];
            for (let i = 0; i < COUNT; i += 1) {
              const tab = document.getElementById(`session-ai-tab-tpl-x${i}`);
              if (!tab) { missing.push(i); continue; }
              tab.click();
              await new Promise((r) => setTimeout(r, 10));
            }
            document.getElementById("session-ai-tab-tpl-link").click();
            await new Promise((r) => setTimeout(r, 500));
            return missing;)JS",
                                                       corpus.size()));
        EXPECT_EQ(shown, core::json::array()) << s.last_error();

        const auto findings = s.script("main", with_count(kFindings, corpus.size()));
        ASSERT_TRUE(findings.is_array()) << s.last_error();
        ASSERT_EQ(findings.size(), corpus.size());
        for (std::size_t i = 0; i < corpus.size(); ++i) {
            const auto& entry = corpus[i];
            const auto& found = findings[i];
            const std::string name = entry.value("name", "");
            EXPECT_EQ(found["problems"], core::json::array()) << name;
            for (const auto& kept : entry.value("keeps", core::json::array()))
                EXPECT_NE(found["text"].get<std::string>().find(kept.get<std::string>()), std::string::npos)
                    << name << ": keeps " << kept;
            EXPECT_EQ(found["images"], entry.value("dataImages", 0)) << name;
        }

        // Every link in every result is clicked: only the web link leaves, through the shell,
        // and the page never navigates.
        const auto clicked = s.script("main", R"JS(
            const links = [...document.querySelectorAll("#session-ai-tab-panels .markdown-body a, [id^='session-analysis-md-'] a")];
            const web = [];
            for (const a of new Set(links)) {
              if (a.hasAttribute("href")) web.push(a.getAttribute("href"));
              a.click();
              await new Promise((r) => setTimeout(r, 5));
            }
            return { all: new Set(links).size, web };)JS");
        ASSERT_TRUE(clicked.is_object()) << s.last_error();
        const auto web = clicked["web"].get<std::vector<std::string>>();
        // Links whose address was refused are there too, without one.
        EXPECT_GT(clicked["all"].get<std::size_t>(), web.size());
        EXPECT_NE(std::find(web.begin(), web.end(), "https://example.com/guide?a=1"), web.end());
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (opened_urls().size() < web.size() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(opened_urls(), web);
        EXPECT_EQ(s.script("main", "return location.href"), address);

        EXPECT_EQ(s.script("main", "return typeof window.__xss"), "undefined");
        // Nothing was fetched but the page's own assets and the local API; nothing was refused.
        const auto outside = s.script("main", fmt::format(R"JS(
            return performance.getEntriesByType("resource").map((e) => e.name)
              .filter((u) => !u.startsWith("kestan://localhost/") && !u.startsWith("http://127.0.0.1:{}/") && !u.startsWith("data:"));)JS",
                                                          s.port()));
        EXPECT_EQ(outside, core::json::array()) << s.last_error();
        EXPECT_EQ(s.script("main", "return window.__seen.violations"), core::json::array());
        auto ring = s.script("main", "return localStorage.getItem('kestan_client_error_log_v1')");
        EXPECT_TRUE(ring.is_null() || ring == "[]") << ring.dump();
        // The page's own controls are still the ones found by id.
        EXPECT_EQ(s.script("main", "return document.querySelectorAll('#session-ai-run-btn').length"), 1);
    });
}

}  // namespace
}  // namespace kestan::app
