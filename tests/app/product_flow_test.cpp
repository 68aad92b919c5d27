// The product as a person uses it: the real program in its real windows, its pages driven by
// the DOM events a person's pointer and keys make, a file capture source carrying speech, the
// fake AI server and the fake sign-in service. One day of use, from the first start to the
// next one.
#include "app_window.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ai/ai_client.hpp"
#include "child_process.hpp"
#include "core/lifecycle.hpp"
#include "shell/access.hpp"
#include "ai/voice_synth.hpp"

namespace kestan::app::testing {
const shell::AssetTable& sign_in_pages();
}

namespace kestan::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::json;
using testing::AppWindows;
using testing::Child;

constexpr const char* kEmail = "ada@example.com";
constexpr const char* kPassword = "correct horse";
constexpr const char* kPageOrigin = "kestan://localhost";

// Quiet room, then one speaker over it, then the room again, at 16 kHz.
std::vector<std::int16_t> capture_with_speech() {
    std::vector<std::int16_t> out;
    std::uint32_t state = 5;
    auto room = [&](double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 16000); ++i) {
            state = state * 1664525u + 1013904223u;
            out.push_back(static_cast<std::int16_t>(static_cast<int>(state >> 27) - 16));
        }
    };
    // The detector learns the room's floor before the voice comes.
    room(6.0);
    for (float v : kestan::testing::synth_voice(kestan::testing::kVoiceLow, 12.0, 3)) {
        state = state * 1664525u + 1013904223u;
        const int noise = static_cast<int>(state >> 27) - 16;
        out.push_back(static_cast<std::int16_t>(std::clamp(static_cast<int>(v * 32767.0f) + noise, -32768, 32767)));
    }
    room(40.0);
    return out;
}

// The fake sign-in service as a child program on its fixed port.
std::unique_ptr<Child> start_sign_in_service() {
    std::map<std::string, std::string> env = {
        {"FAKE_SIGN_IN_PORT", std::to_string(KESTAN_TEST_SIGN_IN_PORT)},
        {"FAKE_SIGN_IN_KEY", KESTAN_TEST_SIGN_IN_KEY},
        {"FAKE_SIGN_IN_ORIGIN", kPageOrigin},
        {"FAKE_SIGN_IN_EMAIL", kEmail},
        {"FAKE_SIGN_IN_PASSWORD", kPassword},
    };
    // Child runs the program without arguments: a tiny wrapper script names the module.
    auto script = fs::temp_directory_path() / ("kestan-fake-sign-in-" + std::to_string(::getpid()) + ".sh");
    kestan::testing::write_text(script, std::string("#!/bin/sh\nexec '") + KESTAN_TEST_NODE + "' '" +
                                            KESTAN_TEST_UI_DIR + "/tests/support/fake-sign-in-main.js'\n");
    fs::permissions(script, fs::perms::owner_all);
    auto child = std::make_unique<Child>(script, env);
    EXPECT_TRUE(child->wait_stdout("ready\n", 15s)) << child->out << child->err;
    fs::remove(script);
    return child;
}

// The body of an HTTP answer.
json api_json(const char* method, std::uint16_t port, const std::string& path, const std::string& token) {
    auto answer = testing::http_call(method, port, path, token);
    auto at = answer.find("\r\n\r\n");
    if (at == std::string::npos) return nullptr;
    return json::parse(answer.substr(at + 4), nullptr, false);
}

// The page-side helpers a person's hands stand for: clicks, typing, pointer drags and keys.
constexpr const char* kHands = R"JS(
const $ = (id) => document.getElementById(id);
const visible = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
const click = (el) => { el.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, button: 0})); };
const type = (el, text) => {
  el.focus();
  el.value = text;
  el.dispatchEvent(new InputEvent('input', {bubbles: true, data: text, inputType: 'insertText'}));
};
const pointer = (el, kind, x, y) => el.dispatchEvent(new PointerEvent(kind, {
  bubbles: true, cancelable: true, composed: true, pointerId: 1, pointerType: 'mouse', isPrimary: true,
  button: 0, buttons: kind === 'pointerup' ? 0 : 1, clientX: x, clientY: y}));
)JS";

std::string hands(const std::string& body) { return std::string(kHands) + body; }

// A person at the GTK save chooser: once it shows its folder, they note the offered name, go to
// `folder`, and when the chooser is there, type `name` and press Save. Runs as a timer of the
// GTK loop, which the chooser's own loop keeps turning.
class SaveChooserHand {
public:
    SaveChooserHand(fs::path folder, std::string name) : state_(std::make_shared<State>()) {
        state_->folder = std::move(folder);
        state_->name = std::move(name);
        auto* held = new std::shared_ptr<State>(state_);
        g_timeout_add_full(G_PRIORITY_DEFAULT, 50, tick, held,
                           [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    }
    ~SaveChooserHand() { state_->gone = true; }
    bool answered() const { return state_->answered; }
    // The name the chooser offered when it opened (read on the loop thread before the answer).
    std::string proposed() const {
        std::lock_guard g(state_->mu);
        return state_->proposed;
    }

private:
    struct State {
        fs::path folder;
        std::string name;
        std::mutex mu;
        std::string proposed;
        bool went = false;
        std::atomic<bool> answered{false};
        std::atomic<bool> gone{false};
    };

    static std::string current_folder(GtkFileChooser* chooser) {
        char* f = gtk_file_chooser_get_current_folder(chooser);
        std::string out = f ? f : "";
        g_free(f);
        return out;
    }

    static gboolean tick(gpointer data) {
        State& st = **static_cast<std::shared_ptr<State>*>(data);
        if (st.gone) return G_SOURCE_REMOVE;
        GtkWidget* dialog = nullptr;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
            if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
                dialog = GTK_WIDGET(l->data);
        g_list_free(all);
        if (!dialog) return G_SOURCE_CONTINUE;
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        const std::string shown = current_folder(chooser);
        if (shown.empty()) return G_SOURCE_CONTINUE;
        if (!st.went) {
            char* name = gtk_file_chooser_get_current_name(chooser);
            {
                std::lock_guard g(st.mu);
                st.proposed = name ? name : "";
            }
            g_free(name);
            gtk_file_chooser_set_current_folder(chooser, st.folder.c_str());
            st.went = true;
            return G_SOURCE_CONTINUE;
        }
        // The chooser changes folder in the background: a name typed before it got there
        // would be saved in the folder it came from.
        if (shown != st.folder.string()) return G_SOURCE_CONTINUE;
        gtk_file_chooser_set_current_name(chooser, st.name.c_str());
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT)));
        st.answered = true;
        return G_SOURCE_REMOVE;
    }

    std::shared_ptr<State> state_;
};

// The regular files below a folder, by name, with their bytes.
std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = kestan::testing::read_text(it->path());
    return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

TEST(ProductFlowTest, ADayOfUseFromTheFirstStartToACleanNextStart) {
    // The sign-in service's port is built into the pages: one run on the machine at a time.
    testing::PortRangeLock sign_in_port("/tmp/kestan-app-tests-sign-in-port.lock");
    const auto began = std::chrono::steady_clock::now();
    auto sign_in = start_sign_in_service();
    ASSERT_TRUE(sign_in->started());
    const std::string sign_in_url = "http://127.0.0.1:" + std::to_string(KESTAN_TEST_SIGN_IN_PORT);

    AppWindows app(capture_with_speech());
    // The suite's pages know the fake sign-in service, and their policy lets them reach it.
    app.adjust_shell = [sign_in_url](shell::GtkShellOptions& o, const AppRuntime& runtime) {
        o.assets = &testing::sign_in_pages();
        o.content_policy = [&runtime, sign_in_url] {
            return shell::content_security_policy(runtime.state ? runtime.state->port : 8000, ai::ai_server_base_url(),
                                                  sign_in_url);
        };
    };
    const fs::path screenshots = fs::path(KESTAN_TEST_BINARY_DIR) / "screenshots";
    fs::create_directories(screenshots);

    fakes::FakeAiServer* ai = nullptr;
    app.run([&](AppWindows::Session& s) {
        ai = &s.ai();
        // start → the live status. The capture's voice comes 6 s in (its opening words are also the
        // enrollment sample below), and a loaded machine may start the page later than that: the
        // page then shows the recording first; "Listening" is awaited after it in any case.
        ASSERT_TRUE(s.wait_for("main", "return document.readyState === 'complete'"));
        ASSERT_TRUE(s.wait_for("main",
                               "const t = document.getElementById('status-text').textContent; "
                               "return t === 'Listening' || t === 'Recording'",
                               30s))
            << s.script("main", "return document.getElementById('status-text').textContent").dump();

        // speech recorded: the recorder starts on the voice and stops after the silence.
        ASSERT_TRUE(
            s.wait_for("main", "return document.getElementById('status-text').textContent === 'Recording'", 20s));
        const double recording_from = s.script("main", "return Date.now() / 1000").get<double>();
        ASSERT_TRUE(
            s.wait_for("main", "return document.getElementById('status-text').textContent === 'Listening'", 60s));
        const double recording_to = s.script("main", "return Date.now() / 1000").get<double>();

        // The strip, at its shortest window, shows the recorded stretch in the accent.
        s.script("main", hands("const sel = $('time-window-select'); sel.value = '0.5';"
                               "sel.dispatchEvent(new Event('change', {bubbles: true})); return true;"));
        EXPECT_TRUE(s.wait_for("main", hands(R"JS(
            const canvas = $('waveform');
            const ctx = canvas.getContext('2d');
            const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
            // Recorded bars are the accent at half strength over the strip's background.
            const root = getComputedStyle(document.documentElement);
            let bg = getComputedStyle($('waveform-container')).backgroundColor;
            if (!bg || bg === 'transparent' || bg === 'rgba(0, 0, 0, 0)') bg = root.getPropertyValue('--bg-inset').trim() || '#ebebeb';
            const probe = document.createElement('canvas').getContext('2d');
            probe.fillStyle = bg; probe.fillRect(0, 0, 1, 1);
            probe.globalAlpha = 0.5; probe.fillStyle = root.getPropertyValue('--accent').trim(); probe.fillRect(0, 0, 1, 1);
            const [r, g, b] = probe.getImageData(0, 0, 1, 1).data;
            for (let i = 0; i < data.length; i += 4)
              if (Math.abs(data[i] - r) < 12 && Math.abs(data[i + 1] - g) < 12 && Math.abs(data[i + 2] - b) < 12 && data[i + 3] > 200) return true;
            return false;)JS"),
                               10s))
            << "no accent bar on the strip";

        // range selected by a drag over the recorded stretch (a few seconds either side). The voice
        // began an onset (2 s) before the status turned, and the speaker check below reads the
        // session's first 18 s: the range must not open much earlier than the fragment does.
        auto drag = s.script("main", hands(R"JS(
            const box = $('waveform-container').getBoundingClientRect();
            const now = Date.now() / 1000, span = 1800;
            const x = (t) => Math.max(box.left + 1, Math.min(box.right - 1, box.right - (now - t) / span * box.width));
            const from = x()JS" + std::to_string(recording_from - 3) +
                                           R"JS(), to = x()JS" + std::to_string(recording_to + 2) + R"JS();
            const y = box.top + box.height / 2;
            pointer($('waveform'), 'pointerdown', from - 6, y);
            for (let i = 1; i <= 10; ++i) pointer($('waveform'), 'pointermove', from - 6 + (to - from + 12) * i / 10, y);
            pointer($('waveform'), 'pointerup', to + 6, y);
            return {create: !$('create-session-btn').disabled, box: visible($('selection-box'))};)JS"));
        EXPECT_EQ(drag, (json{{"create", true}, {"box", true}})) << s.last_error();

        // session created from the selection with a name of its own.
        s.script("main", hands("click($('create-session-btn')); return true;"));
        ASSERT_TRUE(s.wait_for(
            "main", hands("return visible($('prompt-modal')) && $('session-name-input').value.startsWith('Rec-');")));
        s.script("main",
                 hands("type($('session-name-input'), 'Weekly sync'); click($('modal-confirm')); return true;"));
        // it appears in the list
        ASSERT_TRUE(s.wait_for("main",
                               "return [...document.querySelectorAll('#sessions .session-item .session-name')]"
                               ".some((n) => n.textContent === 'Weekly sync');",
                               30s));
        auto sessions = api_json("GET", s.port(), "/api/sessions", s.token());
        ASSERT_TRUE(sessions.is_array() && sessions.size() == 1) << sessions.dump();
        const std::string id = sessions[0]["id"].is_string() ? sessions[0]["id"].get<std::string>()
                                                             : std::to_string(sessions[0]["id"].get<long long>());
        const double duration = sessions[0].value("end_time", 0.0) - sessions[0].value("start_time", 0.0);
        ASSERT_GT(duration, 10.0) << sessions.dump();

        // Its audio plays: the row opens the detail and the player loads the merged audio.
        s.script("main", hands("click(document.querySelector('#sessions .session-item .session-info')); return true;"));
        ASSERT_TRUE(s.wait_for("main", "return document.getElementById('detail-title').textContent === 'Weekly sync'"));
        EXPECT_TRUE(s.wait_for("main",
                               "const t = document.getElementById('ws-time-total').textContent;"
                               "return /^\\d+:\\d\\d/.test(t) && !/^0+:00$/.test(t);",
                               20s))
            << s.script("main", "return document.getElementById('ws-time-total').textContent").dump();

        // signed in through the panel against the fake service
        s.script("main", hands("click($('auth-toolbar-btn')); return true;"));
        ASSERT_TRUE(s.wait_for("main", hands("return visible($('auth-panel'));")));
        s.script("main", hands(std::string("type($('auth-email'), '") + kEmail + "'); type($('auth-password'), '" +
                               kPassword + "'); click($('auth-submit-btn')); return true;"));
        // Signed in: the panel closes and the toolbar button turns into the user's menu, which
        // names the address.
        ASSERT_TRUE(s.wait_for(
            "main",
            hands("return $('auth-toolbar-btn').classList.contains('auth-signed-in') && !visible($('auth-panel'));"),
            20s))
            << s.script("main", "return document.getElementById('auth-error').textContent").dump()
            << (sign_in->read_until([](const std::string&, const std::string&) { return false; }, 500ms), sign_in->err);
        s.script("main", hands("click($('auth-toolbar-btn')); return true;"));
        EXPECT_TRUE(s.wait_for(
            "main",
            hands(std::string("return visible($('auth-user-menu')) && $('auth-user-menu-email').textContent === '") +
                  kEmail + "';")));
        s.script("main", hands("click($('auth-toolbar-btn')); return true;"));

        // The voice profile is enrolled from the same capture source (the speaker's opening words).
        ASSERT_TRUE(s.probe().activate_menu_item("app_open_voice_profile"));
        ASSERT_TRUE(
            s.wait_for("voice-profile",
                       "return document.readyState === 'complete' && !document.getElementById('btn-enroll').disabled"));
        s.script("voice-profile", hands("click($('btn-enroll')); return true;"));
        ASSERT_TRUE(s.wait_for("voice-profile",
                               hands("return visible($('enroll-overlay')) && !$('enroll-confirm').disabled;")));
        s.script("voice-profile", hands("click($('enroll-confirm')); return true;"));
        EXPECT_TRUE(s.wait_for("voice-profile",
                               "return !document.getElementById('btn-delete').disabled && "
                               "!document.getElementById('enroll-overlay').checkVisibility?.()",
                               40s))
            << s.script("voice-profile", "return document.body.innerText").dump();
        EXPECT_TRUE(s.probe().save_screenshot("voice-profile", screenshots / "voice-profile-dialog.png"));
        s.script("voice-profile", hands("click($('btn-close')); return true;"));

        // The transcript's sentences follow the session's audio: two-second sentences of the
        // enrolled speaker, the last one another speaker's.
        // The service's text carries one "说话人 N [from - to]: text" line per sentence.
        json sentences = json::array();
        std::string lines;
        const int count = static_cast<int>(duration / 2.0);
        auto clock_text = [](int ms) {
            char t[16];
            std::snprintf(t, sizeof t, "%02d:%02d", ms / 60000, ms / 1000 % 60);
            return std::string(t);
        };
        for (int i = 0; i < count; ++i) {
            const int speaker = i + 1 == count ? 1 : 0;
            const std::string text = i == 0 ? "Hello everyone, today we plan the release."
                                            : "Point " + std::to_string(i + 1) + ": the checks before the release.";
            sentences.push_back(
                {{"begin_time", i * 2000}, {"end_time", i * 2000 + 1900}, {"speaker_id", speaker}, {"text", text}});
            if (i) lines += "\n";
            lines += "说话人 " + std::to_string(speaker + 1) + " [" + clock_text(i * 2000) + " - " +
                     clock_text(i * 2000 + 1900) + "]: " + text;
        }
        s.ai().set_result(
            {{"transcription", lines}, {"transcripts", json::array({{{"channel_id", 0}, {"sentences", sentences}}})}});

        // transcribed and analysed: the run button of the open session.
        s.script("main", hands("click($('session-ai-run-btn')); return true;"));
        EXPECT_TRUE(s.wait_for("main",
                               "return [...document.querySelectorAll('.transcript-message--self .transcript-speaker')]"
                               ".some((n) => n.textContent === 'Me');",
                               90s))
            << s.script("main", "return document.getElementById('session-ai-tab-panels-root').innerText").dump();
        // The other speaker's line is the last one: only the lines near the view are in the
        // document, so the transcript is scrolled to its end first.
        EXPECT_TRUE(s.wait_for("main",
                               "let e = document.querySelector('.transcript-chat-list');"
                               "while (e && e.scrollHeight <= e.clientHeight) e = e.parentElement;"
                               "if (e) e.scrollTop = e.scrollHeight;"
                               "return [...document.querySelectorAll('.transcript-speaker')]"
                               ".some((n) => n.textContent === 'Speaker 2');"));
        // analysed: a library template attached from the tab strip's "+" and run at once.
        s.script("main", hands("click($('session-ai-tab-add')); return true;"));
        ASSERT_TRUE(
            s.wait_for("main", hands("return visible($('add-session-templates-modal')) && "
                                     "!!document.querySelector('#add-session-templates-list input[type=checkbox]');")));
        s.script("main", hands(R"JS(
            const box = document.querySelector('#add-session-templates-list input[type=checkbox]');
            click(box);
            return true;)JS"));
        ASSERT_TRUE(s.wait_for("main", hands("return !$('add-session-templates-run-now').disabled;")));
        s.script("main", hands("click($('add-session-templates-run-now')); return true;"));
        EXPECT_TRUE(wait_until([&] { return s.ai().count("/api/v1/analyze") >= 1; }, 30s));
        EXPECT_TRUE(s.wait_for("main", "return document.querySelectorAll('.session-ai-tab').length >= 2", 30s))
            << s.script("main", "return document.getElementById('session-ai-tab-panels-root').innerText").dump();
        s.script("main", hands("const t = document.querySelector('.session-ai-tab'); if (t) click(t); return true;"));
        EXPECT_TRUE(s.probe().save_screenshot("main", screenshots / "main-window.png"));

        // a bubble click seeks the audio
        auto seek = s.script("main", hands(R"JS(
            const bubble = [...document.querySelectorAll('.transcript-bubble[data-start-sec]')].find((b) => Number(b.dataset.startSec) >= 4);
            if (!bubble) return null;
            click(bubble);
            return Number(bubble.dataset.startSec);)JS"));
        ASSERT_TRUE(seek.is_number()) << s.last_error();
        const int at = static_cast<int>(seek.get<double>());
        char shown[16];
        std::snprintf(shown, sizeof shown, "%02d:%02d", at / 60, at % 60);
        EXPECT_TRUE(s.wait_for(
            "main", std::string("return document.getElementById('ws-time-current').textContent === '") + shown + "'",
            10s))
            << s.script("main", "return document.getElementById('ws-time-current').textContent").dump();

        // search: Ctrl+F, the needle, the count after the pause
        s.script("main",
                 "document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', code: 'KeyF', ctrlKey: true, "
                 "bubbles: true, cancelable: true})); return true;");
        ASSERT_TRUE(s.wait_for("main", hands("return visible($('session-content-search-input'));")));
        s.script("main", hands("type($('session-content-search-input'), 'release'); return true;"));
        EXPECT_TRUE(s.wait_for(
            "main",
            "return /^1 \\/ \\d+/.test(document.getElementById('session-content-search-meta').textContent) && "
            "document.querySelectorAll('mark.session-search-hit').length > 0",
            10s))
            << s.script("main", "return document.getElementById('session-content-search-meta').textContent").dump();

        // rename from the row's menu
        s.script("main",
                 hands("click(document.querySelector('#sessions .session-item .session-menu-trigger')); return true;"));
        ASSERT_TRUE(s.wait_for("main", hands("return visible($('floating-session-rename'));")));
        s.script("main", hands("click($('floating-session-rename')); return true;"));
        ASSERT_TRUE(s.wait_for("main", hands("return visible($('rename-modal'));")));
        s.script(
            "main",
            hands("type($('rename-session-input'), 'Launch plan'); click($('rename-modal-confirm')); return true;"));
        EXPECT_TRUE(s.wait_for(
            "main",
            "return document.querySelector('#sessions .session-item .session-name')?.textContent === 'Launch plan'"));
        const json renamed = api_json("GET", s.port(), "/api/sessions", s.token());
        EXPECT_EQ(renamed[0].value("name", ""), "Launch plan");
        const fs::path audio = renamed[0].value("file_path", "");
        const std::string audio_bytes = kestan::testing::read_text(audio);
        ASSERT_GT(audio_bytes.size(), 1000u) << audio;

        // export through the header button: the save chooser offers the session's name, the
        // person picks a folder of their own (outside the program's) and a name, and the audio
        // lands there.
        const fs::path exports = s.app_dir().parent_path().parent_path() / "exports";
        fs::create_directories(exports);
        {
            SaveChooserHand hand(exports, "for-the-team.m4a");
            s.script("main", hands("click($('export-session-audio-btn')); return true;"));
            EXPECT_TRUE(wait_until([&] { return hand.answered(); }, 20s)) << "the save chooser never showed";
            EXPECT_TRUE(wait_until(
                [&] { return kestan::testing::read_text(exports / "for-the-team.m4a") == audio_bytes; }, 20s))
                << files_below(exports).size() << " file(s) in the chosen folder";
            EXPECT_EQ(hand.proposed(), "Launch plan.m4a");
        }

        // delete from the row's menu, with the confirmation: the row and the detail go, and the
        // session's files move to the program's Trash folder.
        const fs::path trash = s.data_root() / "Trash";
        // The audio and the companions the AI work wrote beside it under the audio's name.
        const std::string stem = audio.stem().string();
        const std::set<std::string> moved_with_the_session = {
            audio.filename().string(),    stem + "_asr.json",  stem + "_speaker_identity.json", stem + "_transcript.md",
            stem + "_meeting-summary.md", stem + "_report.md", stem + "_methodology.md",        stem + "_review.md"};
        std::map<std::string, std::string> session_files;
        for (const auto& [name, bytes] : files_below(audio.parent_path()))
            if (moved_with_the_session.contains(name)) session_files[name] = bytes;
        ASSERT_TRUE(session_files.contains(audio.filename().string()));
        ASSERT_TRUE(session_files.contains(stem + "_asr.json")) << "no transcript beside the audio";
        s.script("main",
                 hands("click(document.querySelector('#sessions .session-item .session-menu-trigger')); return true;"));
        ASSERT_TRUE(s.wait_for("main", hands("return visible($('floating-session-delete'));")));
        s.script("main", hands("click($('floating-session-delete')); return true;"));
        ASSERT_TRUE(s.wait_for("main", hands("return visible($('delete-modal'));")));
        s.script("main", hands("click($('delete-modal-confirm')); return true;"));
        EXPECT_TRUE(
            s.wait_for("main", "return document.querySelectorAll('#sessions .session-item').length === 0", 20s));
        EXPECT_TRUE(s.wait_for("main", hands("return visible($('session-empty-state')) && "
                                             "$('session-empty-state').textContent.includes('Select a session')")))
            << s.script("main", "return document.getElementById('session-empty-state').textContent").dump();
        EXPECT_EQ(api_json("GET", s.port(), "/api/sessions", s.token()), json::array());
        std::map<std::string, std::string> trashed;
        for (const auto& [name, bytes] : files_below(trash))
            if (name.starts_with("session_" + id + "_")) trashed[fs::path(name).filename().string()] = bytes;
        auto names = [](const std::map<std::string, std::string>& files) {
            std::vector<std::string> out;
            for (const auto& [name, bytes] : files) out.push_back(name);
            return out;
        };
        EXPECT_EQ(names(trashed), names(session_files)) << "the session's files in the Trash";
        for (const auto& [name, bytes] : session_files) {
            EXPECT_TRUE(trashed.contains(name) && trashed.at(name) == bytes)
                << name << " is not in the Trash as it was";
            EXPECT_FALSE(fs::exists(audio.parent_path() / name)) << name << " stayed beside the audio";
        }

        // quit while recording: the question comes first, and the answer ends the program.
        const fs::path lifecycle = s.app_dir() / "app-lifecycle.json";
        api_json("POST", s.port(), "/api/manual_start", s.token());
        ASSERT_TRUE(
            s.wait_for("main", "return document.getElementById('status-text').textContent === 'Recording'", 20s))
            << s.script("main", "return document.getElementById('status-text').textContent").dump();
        ASSERT_TRUE(s.probe().activate_menu_item("app_quit"));
        ASSERT_TRUE(s.wait_for("main", hands("return visible($('quit-confirm-modal'));"), 10s));
        EXPECT_EQ(s.script("main", "return document.getElementById('quit-confirm-msg').textContent"),
                  "Recording in progress. Are you sure you want to quit? Ongoing tasks will be interrupted.");
        EXPECT_FALSE(s.wait_for_exit(0s).has_value()) << "the program ended before the answer";
        auto before_answer = core::read_lifecycle_state(lifecycle);
        ASSERT_TRUE(before_answer.has_value());
        EXPECT_FALSE(before_answer->clean_exit);
        // The click waits for the script's answer to leave: the quit it starts may close the
        // window before an answer sent after it arrives.
        s.script("main", hands("setTimeout(() => click($('quit-confirm-ok')), 0); return true;"));
        EXPECT_EQ(s.wait_for_exit(20s), std::optional<int>(0)) << "the confirmed quit did not end the program";
    });

    // The run ended as the confirmed quit marks it.
    auto record = core::read_lifecycle_state(app.app_dir() / "app-lifecycle.json");
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->clean_exit);

    // The next start: the real program on the same folders, headless.
    std::map<std::string, std::string> env;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR", "KESTAN_DATA_DIR", "LANG",
                             "KESTAN_AI_SERVER_URL", "KESTAN_CAPTURE_FILE", "PATH"})
        if (const char* v = std::getenv(name)) env[name] = v;
    ASSERT_NE(ai, nullptr);
    ai->clear_requests();
    Child next(testing::kestan_binary(), env);
    ASSERT_TRUE(next.started());
    EXPECT_TRUE(next.wait_stdout("[server] bound to port", 30s)) << next.out << next.err;
    EXPECT_NE(next.err.find("[kestan] no display: running without windows"), std::string::npos) << next.err;
    // Its start-up report says the run opened; after an unclean run an earlier event says so.
    auto sent = [&](const std::string& name) {
        for (const auto& r : ai->requests_to("/api/v1/analytics/track"))
            if (r.json().value("event_name", "") == name) return true;
        return false;
    };
    EXPECT_TRUE(wait_until([&] { return sent("desktop_app_opened"); }, 15s));
    EXPECT_FALSE(sent("desktop_previous_exit_unclean"));
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(20s), 0) << next.err;

    std::printf("[ product flow ] %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}

}  // namespace
}  // namespace kestan::app
