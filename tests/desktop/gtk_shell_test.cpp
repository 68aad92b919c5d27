// The shell in real GTK and WebKitGTK windows on a private display: pages from the embedded
// table, the bridge and who may call it, the page policy, local storage, events, the menu bar
// and the tray as a panel sees it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "api/app_state.hpp"
#include "app/menu_wiring.hpp"
#include "core/settings.hpp"
#include "shell/access.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_shell_probe.hpp"
#include "shell/handlers.hpp"
#include "shell/menu_texts.hpp"
#include "shell/menus.hpp"
#include "shell/tray_refresher.hpp"
#include "shell/windows.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_env.hpp"
#include "support/tray_watcher.hpp"
#include "support/window_manager.hpp"

extern char** environ;

// The JavaScriptCore values the shell builds in this process, counted on their way to the
// library.
static std::atomic<int> js_values_built{0};

extern "C" JSCValue* jsc_value_new_from_json(JSCContext* context, const char* json) {
    using Build = JSCValue* (*)(JSCContext*, const char*);
    static Build build = reinterpret_cast<Build>(dlsym(RTLD_NEXT, "jsc_value_new_from_json"));
    ++js_values_built;
    return build(context, json);
}

namespace kestan::shell {
namespace testing {
// Built from tests/shell/pages whatever the program embeds.
const AssetTable& fixture_pages();
}  // namespace testing

namespace {

using namespace std::chrono_literals;
using core::json;

template <class P>
bool pump_until(P pred, std::chrono::milliseconds limit = kestan::testing::kDesktopWait) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        GtkShell::iterate(false);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The tray is served by this process's own loop: a panel's call must wait off the loop thread.
// The call gives up after its own time-out (kDesktopWait), so the loop is served a while longer.
template <class F>
auto off_loop(F f) -> decltype(f()) {
    auto future = std::async(std::launch::async, f);
    EXPECT_TRUE(pump_until([&] { return future.wait_for(0s) == std::future_status::ready; },
                           kestan::testing::kDesktopWait + 15s))
        << "a panel's call to the tray did not end within its time-out";
    return future.get();
}

void pump_for(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    pump_until([&] { return std::chrono::steady_clock::now() > end; }, d + 1s);
}

// A loopback HTTP server that answers every request with "ok" for the pages' origin and counts
// the connections it saw.
class TinyServer {
public:
    TinyServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                if (stop_) {
                    ::close(c);
                    return;
                }
                ++connections_;
                char buf[4096];
                (void)::recv(c, buf, sizeof buf, 0);
                std::string reply =
                    "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: kestan://localhost\r\n"
                    "Access-Control-Allow-Headers: *\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                    "Connection: close\r\n\r\nok";
                (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~TinyServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    int connections() const { return connections_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

class GtkShellTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        (void)kestan::testing::desktop_session();
        env_.set("LANG", "en_US.UTF-8");
        dirs = std::make_unique<core::FixedAppDirs>(app_dir());
        recorder = std::make_shared<recording::RecorderHandle>(core::RecorderSettings{});
        recorder->set_recorder_state(recording::RecorderState::Listening);
        state = api::make_app_state("release", recorder, 8003, false);
        shell = make_shell();
        auto c = std::make_shared<ShellContext>();
        c->shell = shell.get();
        c->dirs = dirs.get();
        c->data_root = root();
        c->state = state;
        c->api_token = "token-for-tests";
        c->ai_server_url = [] { return std::string("http://127.0.0.1:9"); };
        c->start_listening = [this] {
            ++starts;
            if (recorder->get_recorder_state() == recording::RecorderState::Stopped)
                recorder->set_recorder_state(recording::RecorderState::Listening);
        };
        c->stop_listening = [this] {
            ++stops;
            recorder->set_recorder_state(recording::RecorderState::Stopped);
        };
        c->ai_busy = [] { return false; };
        c->open_folder = [](const std::filesystem::path&) -> std::expected<void, std::string> { return {}; };
        ctx = c;
        language = api::make_current_ui_language(core::UiLanguage::En);
        shell->set_command_handler(
            [c](const std::string& command, const json& args) { return invoke_handler(*c, command, args); });
    }

    void TearDown() override {
        shell.reset();
        TempEnvTest::TearDown();
    }

    virtual std::filesystem::path storage_dir() const { return tmp_.path() / "webdata"; }

    std::unique_ptr<GtkShell> make_shell() {
        GtkShellOptions o;
        o.assets = &testing::fixture_pages();
        o.content_policy = [this] { return content_security_policy(api_port, "http://127.0.0.1:9", ""); };
        o.website_data_dir = storage_dir();
        o.private_dir = tmp_.path() / "private";
        o.app_version = "1.1.4";
        return std::make_unique<GtkShell>(std::move(o));
    }

    // A new run of the shell on the same folders, as a restart of the program.
    void restart_shell() {
        shell.reset();
        shell = make_shell();
        ctx->shell = shell.get();
        shell->set_command_handler(
            [c = ctx](const std::string& command, const json& args) { return invoke_handler(*c, command, args); });
    }

    GtkShellProbe probe() { return GtkShellProbe(*shell); }

    std::optional<WindowFrame> frame_of(const std::string& label) {
        auto f = shell->window_frame(label);
        return f ? std::optional<WindowFrame>(*f) : std::nullopt;
    }

    std::expected<json, std::string> page(const std::string& label, const std::string& body) {
        std::optional<std::expected<json, std::string>> out;
        probe().run_page_script(label, body, [&](std::expected<json, std::string> r) { out = std::move(r); });
        if (!pump_until([&] { return out.has_value(); })) return std::unexpected(std::string("script timed out"));
        return *out;
    }

    // The fixture page's script has run and subscribed to the shell's events. A web process
    // starting on a busy machine may take most of a minute.
    bool page_ready(const std::string& label) {
        return pump_until(
            [&] {
                auto r = page(label, "return !!(window.__kestanTest && window.__kestanTest.ready);");
                return r && *r == json(true);
            },
            60s);
    }

    // ... and its window is shown, which happens once the page has painted, and in place.
    bool ready(const std::string& label) {
        return page_ready(label) && pump_until([&] { return probe().is_settled(label); });
    }

    json events(const std::string& label) {
        auto r = page(label, "return window.__kestanTest.events;");
        return r ? *r : json();
    }

    std::expected<json, std::string> call(const std::string& label, const std::string& channel,
                                          const json& payload = nullptr) {
        json args{{"channel", channel}};
        if (!payload.is_null()) args["payload"] = payload;
        auto r =
            page(label, "try { return { value: await window.__KESTAN_SHELL__.invoke('ipc_invoke', " +
                            core::dump_compact(args) + ") }; } catch (e) { return { type: typeof e, error: e }; }");
        if (!r) return r;
        if (r->contains("value")) return (*r)["value"];
        return std::unexpected((*r)["type"].get<std::string>() + ": " + (*r)["error"].dump());
    }

    std::unique_ptr<core::FixedAppDirs> dirs;
    std::shared_ptr<recording::RecorderHandle> recorder;
    api::AppStateHandle state;
    std::unique_ptr<GtkShell> shell;
    std::shared_ptr<ShellContext> ctx;
    api::CurrentUiLanguage language;
    std::uint16_t api_port = 8003;
    int starts = 0;
    int stops = 0;
};

constexpr std::string_view kLabels[] = {
    "main",          "silence-settings", "sensitivity-settings", "hotwords-settings", "retention-settings",
    "voice-profile", "feedback",         "theme-picker",         "templates-settings"};

TEST_F(GtkShellTest, EveryWindowOfTheTableLoadsItsOwnPageWithItsStartupGlobals) {
    for (auto label : kLabels) {
        ASSERT_TRUE(open_dialog(*ctx, label, core::UiLanguage::En)) << label;
    }
    for (auto label : kLabels) {
        std::string l(label);
        ASSERT_TRUE(ready(l)) << l;
        auto row = window_row(label);
        auto seen = page(l,
                         "return [document.documentElement.dataset.label, location.href, window.__KESTAN_PORT__, "
                         "window.__KESTAN_API_TOKEN__, window.__KESTAN_LANGUAGE__, "
                         "typeof window.__KESTAN_PENDING_NATIVE_MENU_ACTION__];");
        ASSERT_TRUE(seen) << seen.error();
        EXPECT_EQ(*seen, json::array({l, "kestan://localhost/" + std::string(row->page), 8003, "token-for-tests", "en",
                                      "undefined"}))
            << l;
    }
    EXPECT_EQ(page("main", "return document.title;").value_or(json()), json("main"));
}

TEST_F(GtkShellTest, BridgeAnswersResolveAndRefusalsRejectWithPlainText) {
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(ready("main"));
    EXPECT_EQ(call("main", "get-server-port").value_or(json()), (json{{"port", 8003}}));
    auto unknown = call("main", "Get-Server-Port");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "string: \"unsupported ipc channel: Get-Server-Port\"");
    EXPECT_EQ(page("main", "return await window.__KESTAN_SHELL__.version();").value_or(json()), json("1.1.4"));
    auto other = page("main",
                      "try { await window.__KESTAN_SHELL__.invoke('plugin:window|close', {}); return 'resolved'; } "
                      "catch (e) { return e; }");
    EXPECT_EQ(other.value_or(json()), json("command plugin:window|close not found"));
}

TEST_F(GtkShellTest, CallsFromAnotherLabelOrAnotherOriginNeverReachTheDispatch) {
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(ready("main"));
    WindowOptions intruder{"intruder", "x", "index.html", 300, 200, true, "", {}, std::nullopt, {}};
    ASSERT_TRUE(shell->create_window(intruder));
    ASSERT_TRUE(ready("intruder"));
    std::size_t before = probe().commands_dispatched();
    auto refused = call("intruder", "get-server-port");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("not allowed on window"), std::string::npos) << refused.error();
    EXPECT_EQ(probe().commands_dispatched(), before);

    // A page from elsewhere in one of the nine windows: no shell object, no token.
    probe().load_foreign_html("main", "<html><body>elsewhere</body></html>", "http://127.0.0.1:9/");
    ASSERT_TRUE(pump_until(
        [&] { return page("main", "return location.href;").value_or(json("")) == json("http://127.0.0.1:9/"); }));
    auto globals = page("main", "return [typeof window.__KESTAN_SHELL__, typeof window.__KESTAN_API_TOKEN__];");
    EXPECT_EQ(globals.value_or(json()), json::array({"undefined", "undefined"}));
    // Nor does the raw message handler exist in the page's world.
    auto raw = page("main",
                    "return typeof (window.webkit && window.webkit.messageHandlers && "
                    "window.webkit.messageHandlers.kestanShell);");
    EXPECT_EQ(raw.value_or(json()), json("undefined"));
    EXPECT_EQ(probe().commands_dispatched(), before);
}

TEST_F(GtkShellTest, PagesCannotLeaveTheirOriginOrOpenWindows) {
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(ready("main"));
    auto opened = page("main",
                       "const w = window.open('kestan://localhost/index.html'); location.href = "
                       "'http://127.0.0.1:9/away'; return w === null;");
    EXPECT_EQ(opened.value_or(json()), json(true));
    pump_for(700ms);
    EXPECT_EQ(probe().page_uri("main"), "kestan://localhost/index.html");
}

TEST_F(GtkShellTest, PolicyBlocksInlineScriptsAndForeignFetchesButNotTheApi) {
    TinyServer api;
    TinyServer foreign;
    api_port = api.port();
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(ready("main"));
    EXPECT_EQ(page("main", "return typeof window.__inlineScriptRan;").value_or(json()), json("undefined"));
    // The page's own stylesheet applies ('self' styles pass, with a type WebKit accepts).
    EXPECT_EQ(page("main", "return getComputedStyle(document.body).marginTop;").value_or(json()), json("7px"));
    auto fetch = [&](std::uint16_t port) {
        return page("main", "try { const r = await fetch('http://127.0.0.1:" + std::to_string(port) +
                                "/x'); return await r.text(); } catch (e) { return 'blocked'; }")
            .value_or(json());
    };
    EXPECT_EQ(fetch(api.port()), json("ok"));
    EXPECT_EQ(fetch(foreign.port()), json("blocked"));
    EXPECT_EQ(foreign.connections(), 0);
}

TEST_F(GtkShellTest, SetThemeReachesEveryOpenWindow) {
    std::vector<std::string> open = {"main", "silence-settings", "theme-picker"};
    for (const auto& l : open) ASSERT_TRUE(open_dialog(*ctx, l, core::UiLanguage::En));
    for (const auto& l : open) ASSERT_TRUE(ready(l));
    EXPECT_EQ(call("theme-picker", "theme:apply", json{{"theme", "dark"}}).value_or(json()), (json{{"ok", true}}));
    for (const auto& l : open) {
        EXPECT_TRUE(pump_until([&] { return events(l).dump().find("set-theme") != std::string::npos; })) << l;
        EXPECT_EQ(events(l), json::parse(R"([{"event": "set-theme", "payload": "dark"}])")) << l;
    }
    EXPECT_EQ(core::load_ui_prefs(*core::ui_prefs_path(*dirs)).value("theme", ""), "dark");
}

TEST_F(GtkShellTest, ClosingTheMainWindowHidesItAndOpeningAgainShowsTheSamePage) {
    kestan::testing::TrayWatcher watcher;
    ASSERT_TRUE(watcher.ready());
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(ready("main"));
    ASSERT_TRUE(kestan::app::install_menus_and_tray(ctx, language));
    ASSERT_TRUE(pump_until([&] { return shell->tray_shown(); })) << "the panel never took the tray item";
    ASSERT_TRUE(page("main", "window.__marker = 42; return true;"));
    probe().close_like_user("main");
    pump_for(200ms);
    EXPECT_TRUE(shell->has_window("main"));
    EXPECT_FALSE(probe().is_visible("main"));

    handle_app_menu_event(*ctx, language, "app_open_main");
    EXPECT_TRUE(probe().is_visible("main"));
    EXPECT_EQ(page("main", "return window.__marker;").value_or(json()), json(42));

    // A dialog closes for real; opening it again loads it afresh.
    ASSERT_TRUE(open_dialog(*ctx, "feedback", core::UiLanguage::En));
    ASSERT_TRUE(ready("feedback"));
    probe().close_like_user("feedback");
    EXPECT_TRUE(pump_until([&] { return !shell->has_window("feedback"); }));
}

// Shown at once, a window was blank white until its page painted, most of a second at every start.
TEST_F(GtkShellTest, AWindowIsShownOnceItsPageHasPaintedAndKeepsWhatWasAskedMeanwhile) {
    auto options = [](const char* label, const char* page) {
        return WindowOptions{label, label, page, 400, 300, true, "", {}, std::nullopt, {}};
    };
    ASSERT_TRUE(shell->create_window(options("plain", "index.html")));
    ASSERT_TRUE(shell->create_window(options("hidden", "index.html")));
    ASSERT_TRUE(shell->create_window(options("missing", "no-such-page.html")));
    ASSERT_TRUE(shell->hide_window("hidden"));
    for (const char* label : {"plain", "hidden", "missing"}) EXPECT_FALSE(probe().is_visible(label)) << label;

    // The page has painted by the time its window shows, in the window and not elsewhere.
    ASSERT_TRUE(pump_until([&] { return probe().is_visible("plain"); }));
    auto painted = page("plain", "return performance.getEntriesByType('paint').map((e) => e.name);");
    ASSERT_TRUE(painted) << painted.error();
    EXPECT_EQ(*painted, json::array({"first-contentful-paint"}));
    EXPECT_TRUE(shell->window_frame("plain"));
    // A page that cannot load still gets its window (and its error page).
    EXPECT_TRUE(pump_until([&] { return probe().is_visible("missing"); }));

    // Hidden before its page painted, it stays hidden after, until it is shown.
    ASSERT_TRUE(page_ready("hidden"));
    pump_for(300ms);
    EXPECT_FALSE(probe().is_visible("hidden"));
    ASSERT_TRUE(shell->show_window("hidden"));
    EXPECT_TRUE(ready("hidden")) << "the page goes on working in its window";
}

// The share of a window's pixels that are dark: text of the page, none while it is blank.
double dark_share(const std::filesystem::path& png) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbuf) shot = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (!shot) return -1;
    const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    long dark = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            if (p[0] + p[1] + p[2] < 3 * 96) ++dark;
        }
    return w > 0 && h > 0 ? static_cast<double>(dark) / (w * h) : 0;
}

// Shown before their page had drawn into them, dialogs showed a blank body for seconds under load.
TEST_F(GtkShellTest, ADialogShowsItsPageTheMomentItIsShown) {
    for (const char* label : {"silence-settings", "theme-picker"}) {
        ASSERT_TRUE(open_dialog(*ctx, label, core::UiLanguage::En));
        ASSERT_TRUE(pump_until([&] { return probe().is_visible(label); }, 20s)) << label;
        const auto png = tmp_.path() / (std::string(label) + ".png");
        ASSERT_TRUE(probe().save_screenshot(label, png)) << label;
        EXPECT_GT(dark_share(png), 0.0005) << label << ": blank when it was shown";
        probe().close_like_user(label);
        ASSERT_TRUE(pump_until([&] { return !shell->has_window(label); }, 5s));
    }
}

TEST_F(GtkShellTest, LocalStorageIsOneAcrossWindows) {
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(ready("main"));
    ASSERT_TRUE(page("main", "localStorage.setItem('shared-key', 'from main'); return true;"));
    ASSERT_TRUE(open_dialog(*ctx, "feedback", core::UiLanguage::En));
    ASSERT_TRUE(ready("feedback"));
    EXPECT_EQ(page("feedback", "return localStorage.getItem('shared-key');").value_or(json()), json("from main"));
}

// Runs this program again with one test selected, for a second process on the same storage.
int run_self(const std::string& filter, const std::map<std::string, std::string>& extra_env) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string f = "--gtest_filter=" + filter;
    char* argv[] = {self.data(), f.data(), nullptr};
    std::vector<std::string> kv;
    for (char** e = environ; *e; ++e) kv.emplace_back(*e);
    for (const auto& [k, v] : extra_env) kv.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : kv) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    // Its own waits are bounded; a run that still has not ended is killed.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the second run (" << filter << ") had not ended after 150 s";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StorageRunTest : public GtkShellTest {
protected:
    std::filesystem::path storage_dir() const override {
        const char* d = std::getenv("KESTAN_TEST_STORAGE_DIR");
        return d ? std::filesystem::path(d) : GtkShellTest::storage_dir();
    }
};

TEST_F(StorageRunTest, OneRun) {
    const char* mode = std::getenv("KESTAN_TEST_STORAGE_MODE");
    if (!mode) GTEST_SKIP() << "one half of LocalStorageLastsAcrossRuns";
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(ready("main"));
    if (std::string(mode) == "write") {
        ASSERT_TRUE(page("main", "localStorage.setItem('kept', 'across runs'); return true;"));
        // Closing the windows and the context hands the storage to disk.
        shell.reset();
        pump_for(1500ms);
    } else {
        EXPECT_EQ(page("main", "return localStorage.getItem('kept');").value_or(json()), json("across runs"));
    }
}

TEST_F(GtkShellTest, LocalStorageLastsAcrossRuns) {
    std::map<std::string, std::string> env{{"KESTAN_TEST_STORAGE_DIR", (tmp_.path() / "kept").string()}};
    env["KESTAN_TEST_STORAGE_MODE"] = "write";
    ASSERT_EQ(run_self("StorageRunTest.OneRun", env), 0);
    env["KESTAN_TEST_STORAGE_MODE"] = "read";
    EXPECT_EQ(run_self("StorageRunTest.OneRun", env), 0);
    auto mode = std::filesystem::status(tmp_.path() / "kept").permissions();
    EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(GtkShellTest, ALanguageChangeMirrorsTheMenusAndRetitlesOpenDialogs) {
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(ready("main"));
    auto menus = kestan::app::install_menus_and_tray(ctx, language);
    ASSERT_TRUE(menus) << menus.error();
    ASSERT_TRUE(open_dialog(*ctx, "voice-profile", UiLanguage::En));
    ASSERT_TRUE(ready("voice-profile"));
    EXPECT_EQ(probe().menu_item_right_to_left("app_quit"), false);

    struct Case {
        const char* item;
        UiLanguage lang;
        bool right_to_left;
    };
    // Ends in English: the direction is the process's default for every later window.
    for (const Case c :
         {Case{"app_set_lang_ar", UiLanguage::Ar, true}, Case{"app_set_lang_zh_cn", UiLanguage::Zh, false},
          Case{"app_set_lang_ar", UiLanguage::Ar, true}, Case{"app_set_lang_en", UiLanguage::En, false}}) {
        SCOPED_TRACE(c.item);
        ASSERT_TRUE(probe().activate_menu_item(c.item));
        const std::string title(dialog_title(c.lang, "voice_profile"));
        EXPECT_TRUE(pump_until(
            [&] {
                return probe().window_title("voice-profile") == title &&
                       probe().menu_item_right_to_left("app_quit") == c.right_to_left;
            },
            5s))
            << probe().window_title("voice-profile");
    }
}

TEST_F(GtkShellTest, MenuBarAcceleratorsAndTheTrayFollowTheModel) {
    kestan::testing::TrayWatcher watcher;
    ASSERT_TRUE(watcher.ready());
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(ready("main"));
    auto menus = kestan::app::install_menus_and_tray(ctx, language);
    ASSERT_TRUE(menus) << menus.error();

    // A real key press reaches the menu bar's accelerator: Ctrl+L stops listening.
    unsigned long xid = probe().x11_window_id("main");
    ASSERT_NE(xid, 0u);
    pump_for(300ms);
    std::string cmd = "xdotool key --window " + std::to_string(xid) + " ctrl+l";
    std::thread key([cmd] { (void)std::system(cmd.c_str()); });
    EXPECT_TRUE(pump_until([&] { return stops == 1; }));
    key.join();
    EXPECT_EQ(recorder->get_recorder_state(), recording::RecorderState::Stopped);

    // The refresher's pass relabels the widgets; marks follow the model, also after a click on
    // the item that is already marked.
    TrayRefresher refresher(ctx, language, menus->tray, menus->app);
    EXPECT_TRUE(refresher.pass());
    EXPECT_TRUE(pump_until([&] {
        auto s = probe().menu_item_state("app_toggle_listening");
        return s && s->first == "Start Listening";
    }));
    ASSERT_TRUE(probe().activate_menu_item("app_set_lang_en"));
    pump_for(100ms);
    EXPECT_EQ(probe().menu_item_state("app_set_lang_en")->second, true);
    ASSERT_TRUE(probe().activate_menu_item("app_set_lang_ar"));
    EXPECT_TRUE(refresher.pass());
    EXPECT_TRUE(pump_until([&] {
        return probe().menu_item_state("app_set_lang_ar")->second &&
               !probe().menu_item_state("app_set_lang_en")->second;
    }));

    // The panel sees the tray item, its texts and its menu, and a click there reaches the handler.
    auto item = watcher.wait_for_item(kestan::testing::kDesktopWait);
    ASSERT_TRUE(item);
    EXPECT_TRUE(pump_until([&] {
        return off_loop([&] { return watcher.item_string(*item, "Title"); }).value_or("").starts_with("Kestan - ");
    }));
    auto entries = off_loop([&] { return watcher.menu(*item); });
    ASSERT_FALSE(entries.empty());
    int quit_id = 0;
    for (const auto& e : entries)
        if (e.label == std::string(menu_item_label(core::UiLanguage::Ar, "quit"))) quit_id = e.id;
    ASSERT_NE(quit_id, 0) << "quit entry not found in the tray menu";

    recorder->set_recorder_state(recording::RecorderState::Recording);
    std::thread click([&] { watcher.click(*item, quit_id); });
    EXPECT_TRUE(pump_until([&] { return events("main").dump().find("confirm-quit") != std::string::npos; }));
    click.join();
    EXPECT_EQ(events("main").back(),
              json::parse(R"({"event": "confirm-quit", "payload": {"ai_busy": false, "recording": true}})"));
}

// The chooser runs its own loop; the answer comes from a timer inside that loop once the
// chooser shows its folder, as a person's typing would.
struct ChooserProbe {
    std::string proposed;
    std::string folder;
    std::string answer_name;  // empty: Save as offered
    std::string title;
    std::string filter;
    GdkRectangle frame{};
    int shown_ticks = 0;
    bool answered = false;
};

gboolean answer_chooser(gpointer data) {
    auto* p = static_cast<ChooserProbe*>(data);
    GtkWidget* dialog = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            dialog = GTK_WIDGET(l->data);
    g_list_free(all);
    if (!dialog || !gtk_widget_get_mapped(dialog)) return G_SOURCE_CONTINUE;
    // A window manager places the chooser a moment after it maps.
    if (++p->shown_ticks < 6) return G_SOURCE_CONTINUE;
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    char* folder = gtk_file_chooser_get_current_folder(chooser);
    if (!folder) return G_SOURCE_CONTINUE;
    p->folder = folder;
    g_free(folder);
    char* name = gtk_file_chooser_get_current_name(chooser);
    p->proposed = name ? name : "";
    g_free(name);
    const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
    p->title = title ? title : "";
    GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
    const char* filter_name = filter ? gtk_file_filter_get_name(filter) : nullptr;
    p->filter = filter_name ? filter_name : "";
    gdk_window_get_frame_extents(gtk_widget_get_window(dialog), &p->frame);
    if (!p->answer_name.empty()) gtk_file_chooser_set_current_name(chooser, p->answer_name.c_str());
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT)));
    p->answered = true;
    return G_SOURCE_REMOVE;
}

TEST_F(GtkShellTest, APageSavesThroughTheRealFileChooser) {
    ctx->downloads_folder = [this]() -> std::optional<std::filesystem::path> { return tmp_.path(); };
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(ready("main"));
    ChooserProbe probe;
    probe.answer_name = "chosen.log";
    g_timeout_add(50, answer_chooser, &probe);
    auto saved = call("main", "client-logs:save", json{{"suggestedName", "  mine.log "}, {"content", "line one\n"}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(probe.answered);
    EXPECT_EQ(probe.proposed, "  mine.log ");  // offered as the page wrote it
    auto chosen = std::filesystem::path(probe.folder) / "chosen.log";
    EXPECT_EQ(*saved, (json{{"filePath", chosen.string()}, {"ok", true}}));
    EXPECT_EQ(kestan::testing::read_text(chosen), "line one\n");
}

// WebKit converts reply values in a JavaScript context of its own that it drops after 10 s
// without use. A chooser kept open longer than that, as a person choosing a folder does, made
// the answer be built in the dropped context; the process then died in JavaScriptCore when
// WebKit dropped its next context, 10 s later. Answers given after the message's handler
// returned build no JavaScript value here.
TEST_F(GtkShellTest, AnswersAfterAChooserStayedOpenLongReachThePageWithoutAJavaScriptValueHere) {
    ctx->downloads_folder = [this]() -> std::optional<std::filesystem::path> { return tmp_.path(); };
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(ready("main"));
    ChooserProbe probe;
    probe.answer_name = "late.log";
    // The chooser opens while the script below still runs. No page script runs while it is
    // open: each one would keep WebKit's context in use.
    g_timeout_add(11500, answer_chooser, &probe);
    int built_before = js_values_built.load();
    ASSERT_TRUE(page("main",
                     "window.__late = null; (async () => { const shell = window.__KESTAN_SHELL__;"
                     " const saved = await shell.invoke('ipc_invoke', {channel: 'client-logs:save', payload:"
                     " {suggestedName: 'late.log', content: 'kept open\\n'}});"
                     " const port = await shell.invoke('ipc_invoke', {channel: 'get-server-port'});"
                     " window.__late = {saved, port}; })().catch((e) => { window.__late = {error: String(e)}; });"
                     " return true;"));
    ASSERT_TRUE(pump_until([&] { return probe.answered; }));
    ASSERT_TRUE(
        pump_until([&] { return page("main", "return window.__late !== null;").value_or(json()) == json(true); }));
    EXPECT_EQ(js_values_built.load(), built_before);
    auto chosen = std::filesystem::path(probe.folder) / "late.log";
    EXPECT_EQ(page("main", "return window.__late;").value_or(json()),
              (json{{"saved", {{"filePath", chosen.string()}, {"ok", true}}}, {"port", {{"port", 8003}}}}));
    EXPECT_EQ(kestan::testing::read_text(chosen), "kept open\n");
}

TEST_F(GtkShellTest, ALongCommandLeavesThePagesResponsive) {
    std::atomic<bool> release{false};
    ctx->capture_enrollment_sample = [&]() -> std::expected<std::vector<float>, std::string> {
        while (!release) std::this_thread::sleep_for(5ms);
        return std::unexpected(std::string("capture ended by the test"));
    };
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(ready("main"));
    ASSERT_TRUE(page("main",
                     "window.__enroll = 'pending'; window.__KESTAN_SHELL__.invoke('ipc_invoke', {channel: "
                     "'voice-profile:enroll'}).then(() => { window.__enroll = 'resolved'; }, (e) => { "
                     "window.__enroll = e; }); return true;"));
    // While the capture runs, the page keeps answering and its timers keep firing.
    auto ticks = page("main",
                      "let n = 0; await new Promise((done) => { const t = setInterval(() => { if (++n === 5) "
                      "{ clearInterval(t); done(); } }, 20); }); return [n, window.__enroll];");
    EXPECT_EQ(ticks.value_or(json()), json::array({5, "pending"}));
    release = true;
    EXPECT_TRUE(pump_until(
        [&] { return page("main", "return window.__enroll;").value_or(json()) == json("capture ended by the test"); }));
    EXPECT_EQ(starts, 1) << "listening comes back after the capture";
}

TEST_F(GtkShellTest, TheMainWindowOpensWhereItWasAndRemembersWhereItIsMoved) {
    kestan::testing::write_text(app_dir() / "window-state.json", R"({"height":600,"width":900,"x":100,"y":50})");
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(ready("main"));
    EXPECT_TRUE(pump_until([&] {
        return shell->window_frame("main").value_or(WindowFrame{}) == WindowFrame{100, 50, 900, 600};
    })) << shell->window_frame("main")->x
        << "," << shell->window_frame("main")->y << " " << shell->window_frame("main")->width << "x"
        << shell->window_frame("main")->height;

    std::string cmd = "xdotool windowmove " + std::to_string(probe().x11_window_id("main")) + " 300 200";
    std::thread mover([cmd] { (void)std::system(cmd.c_str()); });
    EXPECT_TRUE(pump_until([&] {
        return kestan::testing::read_text(app_dir() / "window-state.json") ==
               R"({"height":600,"width":900,"x":300,"y":200})";
    })) << kestan::testing::read_text(app_dir() / "window-state.json");
    mover.join();
}

// --- with a real window manager: frames, placement and focus

struct Centre {
    std::int64_t x, y;
};
Centre centre(const WindowFrame& f) { return {f.x + f.width / 2, f.y + f.height / 2}; }
bool near(Centre a, Centre b, std::int64_t tolerance = 40) {
    return std::llabs(a.x - b.x) <= tolerance && std::llabs(a.y - b.y) <= tolerance;
}
std::string show(const std::optional<WindowFrame>& f) {
    if (!f) return "(none)";
    return std::to_string(f->x) + "," + std::to_string(f->y) + " " + std::to_string(f->width) + "x" +
           std::to_string(f->height);
}

TEST_F(GtkShellTest, TheMainWindowKeepsItsFrameAcrossCloseToTrayAndRestart) {
    kestan::testing::WindowManager wm;
    ASSERT_TRUE(wm.ready()) << wm.failure();
    kestan::testing::TrayWatcher watcher;
    ASSERT_TRUE(watcher.ready());
    const auto state_file = app_dir() / "window-state.json";
    const std::string saved = R"({"height":600,"width":900,"x":100,"y":50})";
    kestan::testing::write_text(state_file, saved);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        if (run) restart_shell();
        ASSERT_TRUE(open_main_window(*ctx));
        ASSERT_TRUE(ready("main"));
        EXPECT_TRUE(pump_until([&] { return frame_of("main") == WindowFrame{100, 50, 900, 600}; }))
            << show(frame_of("main"));
        ASSERT_TRUE(kestan::app::install_menus_and_tray(ctx, language));
        ASSERT_TRUE(pump_until([&] { return shell->tray_shown(); }));
        probe().close_like_user("main");
        EXPECT_TRUE(pump_until([&] { return !probe().is_visible("main"); }));
        // The window manager's late events about the hidden window change nothing.
        pump_for(1s);
        EXPECT_EQ(kestan::testing::read_text(state_file), saved);
        EXPECT_FALSE(shell->window_frame("main")) << "a hidden window has no frame to save";
    }
}

TEST_F(GtkShellTest, WithoutATrayClosingTheMainWindowMinimisesItAndOpeningBringsItBack) {
    kestan::testing::WindowManager wm;
    ASSERT_TRUE(wm.ready()) << wm.failure();
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(ready("main"));
    ASSERT_TRUE(page("main", "window.__marker = 7; return true;"));
    EXPECT_FALSE(shell->tray_shown());
    probe().close_like_user("main");
    EXPECT_TRUE(pump_until([&] { return probe().is_iconified("main"); }));
    EXPECT_TRUE(shell->has_window("main"));
    // What the menu item, and a second start of the program, do.
    ASSERT_TRUE(open_main_window(*ctx));
    EXPECT_TRUE(pump_until([&] { return !probe().is_iconified("main"); }));
    unsigned long xid = probe().x11_window_id("main");
    EXPECT_TRUE(pump_until([&] {
        return kestan::testing::x11_command("xdotool getactivewindow 2>/dev/null") == std::to_string(xid);
    })) << "the main window did not get the focus";
    EXPECT_EQ(page("main", "return window.__marker;").value_or(json()), json(7));
}

TEST_F(GtkShellTest, DialogsOpenCentredOnTheMainWindowOrTheScreen) {
    kestan::testing::WindowManager wm;
    ASSERT_TRUE(wm.ready()) << wm.failure();
    kestan::testing::write_text(app_dir() / "window-state.json", R"({"height":600,"width":900,"x":100,"y":50})");
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(ready("main"));
    ASSERT_TRUE(pump_until([&] { return frame_of("main") == WindowFrame{100, 50, 900, 600}; }));
    const Centre main_centre = centre(*frame_of("main"));
    // The smallest and the largest dialog.
    for (std::string l : {"silence-settings", "templates-settings"}) {
        ASSERT_TRUE(open_dialog(*ctx, l, core::UiLanguage::En)) << l;
        std::optional<WindowFrame> f;
        EXPECT_TRUE(pump_until([&] {
            f = frame_of(l);
            return f && near(centre(*f), main_centre);
        })) << l
            << " at " << show(f);
        probe().close_like_user(l);
        ASSERT_TRUE(pump_until([&] { return !shell->has_window(l); }));
    }
    // The main window away: the screen's centre (the display is 1600 x 1000).
    ASSERT_TRUE(shell->hide_window("main"));
    ASSERT_TRUE(open_dialog(*ctx, "theme-picker", core::UiLanguage::En));
    std::optional<WindowFrame> f;
    EXPECT_TRUE(pump_until([&] {
        f = frame_of("theme-picker");
        return f && near(centre(*f), {800, 500});
    })) << show(f);
}

TEST_F(GtkShellTest, SaveDialogsOfferOnlyANameAndSpeakTheUiLanguage) {
    kestan::testing::WindowManager wm;
    ASSERT_TRUE(wm.ready()) << wm.failure();
    const auto downloads = tmp_.path() / "downloads" / "inner";
    std::filesystem::create_directories(downloads);
    ctx->downloads_folder = [downloads]() -> std::optional<std::filesystem::path> { return downloads; };
    kestan::testing::write_text(app_dir() / "ui-prefs.json", R"({"language":"en"})");
    const auto source = data() / "Sessions" / "session_1_1797328800.m4a";
    kestan::testing::write_text(source, "session audio");
    // Room on every side for the chooser, which is larger than most windows.
    kestan::testing::write_text(app_dir() / "window-state.json", R"({"height":940,"width":1300,"x":250,"y":30})");
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(ready("main"));
    ASSERT_TRUE(pump_until([&] { return frame_of("main") == WindowFrame{250, 30, 1300, 940}; }))
        << show(frame_of("main"));
    const Centre main_centre = centre(*frame_of("main"));

    struct Case {
        std::string channel;
        json payload;
        std::string offered;
        std::string title;
        std::string filter;
        std::string content;
    };
    const Case cases[] = {
        {"client-logs:save",
         {{"suggestedName", "../escape.log"}, {"content", "log lines\n"}},
         "escape.log",
         "Save Error Log",
         "Logs",
         "log lines\n"},
        {"audio:export",
         {{"srcPath", source.string()}, {"suggestedName", "../../export-escape.m4a"}},
         "export-escape.m4a",
         "Export Audio",
         "Audio",
         "session audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        ChooserProbe probe;  // saves as offered, as one unedited click does
        guint timer = g_timeout_add(50, answer_chooser, &probe);
        auto saved = call("main", c.channel, c.payload);
        if (!probe.answered) g_source_remove(timer);
        ASSERT_TRUE(saved) << saved.error();
        ASSERT_TRUE(probe.answered) << *saved;
        EXPECT_EQ(probe.proposed, c.offered);
        EXPECT_EQ(probe.title, c.title);
        EXPECT_EQ(probe.filter, c.filter);
        EXPECT_TRUE(near(centre({probe.frame.x, probe.frame.y, probe.frame.width, probe.frame.height}), main_centre))
            << probe.frame.x << "," << probe.frame.y << " " << probe.frame.width << "x" << probe.frame.height;
        EXPECT_EQ(*saved, (json{{"filePath", (downloads / c.offered).string()}, {"ok", true}}));
        EXPECT_EQ(kestan::testing::read_text(downloads / c.offered), c.content);
    }
    // Nothing landed above the folder the dialog showed.
    EXPECT_FALSE(std::filesystem::exists(downloads.parent_path() / "escape.log"));
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "export-escape.m4a"));
}

TEST_F(GtkShellTest, OnlyTheTopFrameReachesTheBridge) {
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(ready("main"));
    std::size_t before = probe().commands_dispatched();
    EXPECT_EQ(call("main", "get-server-port").value_or(json()), (json{{"port", 8003}}));
    EXPECT_EQ(probe().commands_dispatched(), before + 1);
    // A frame of the page, of the page's own origin: neither the message handler nor the
    // bridge's listener is there, and the page's own world has no handler either.
    auto seen = page("main", R"JS(
      const frame = document.createElement('iframe');
      document.body.appendChild(frame);
      await new Promise((done) => setTimeout(done, 100));
      const win = frame.contentWindow;
      const handlerOf = (w) => typeof (w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.kestanShell);
      const message = { kind: 'invoke', command: 'ipc_invoke', args: { channel: 'get-server-port' } };
      let posted = 'no handler';
      if (handlerOf(win) !== 'undefined') {
        try { posted = JSON.stringify(await win.webkit.messageHandlers.kestanShell.postMessage(message)); }
        catch (e) { posted = 'threw ' + e; }
      }
      const doc = frame.contentDocument;
      const answered = await new Promise((done) => {
        doc.addEventListener('kestan-shell:answer', () => done(true));
        doc.dispatchEvent(new win.CustomEvent('kestan-shell:call', { detail: JSON.stringify({ id: 1, message }) }));
        setTimeout(() => done(false), 500);
      });
      return [handlerOf(window), handlerOf(win), posted, answered, typeof win.__KESTAN_SHELL__];
    )JS");
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(*seen, json::array({"undefined", "undefined", "no handler", false, "undefined"}));
    EXPECT_EQ(probe().commands_dispatched(), before + 1);
}

TEST_F(GtkShellTest, ATrayIconThatDoesNotDecodeIsRefused) {
    TrayIconOptions o;
    o.id = "main";
    o.icon_png = std::string("\x89PNG\r\n\x1a\n", 8) + "not an image";
    o.menu = std::make_shared<Menu>();
    auto tray = shell->create_tray(std::move(o));
    EXPECT_FALSE(tray);
    EXPECT_EQ(shell->tray_by_id("main"), nullptr);
}

}  // namespace
}  // namespace kestan::shell
