#pragma once
// The program's body in this process on a private display: the same shell options, command
// handler and setup as the program, its loop on this thread and the test's steps on another.
// The program lives until the process ends, as it does in the program itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <stdlib.h>

#include "app/app_main.hpp"
#include "child_process.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "fake_ai_server.hpp"
#include "recording/wav.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_shell_probe.hpp"
#include "support/case_watchdog.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_env.hpp"

namespace kestan::app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AppWindows {
public:
    // The steps of a test, run off the loop thread.
    class Session {
    public:
        explicit Session(AppWindows& app) : app_(app) {}

        // Runs an async function body in a window's page and gives its JSON result; a failure
        // is reported and gives null.
        core::json script(const std::string& label, const std::string& body, std::chrono::seconds limit = 20s) {
            auto done = std::make_shared<std::promise<std::expected<core::json, std::string>>>();
            auto result = done->get_future();
            probe().run_page_script(
                label, body, [done](std::expected<core::json, std::string> r) { done->set_value(std::move(r)); });
            if (result.wait_for(limit) != std::future_status::ready) {
                ADD_FAILURE() << "page script in " << label << " never finished: " << body;
                return nullptr;
            }
            auto r = result.get();
            if (!r) {
                last_error_ = r.error();
                return nullptr;
            }
            last_error_.clear();
            return *r;
        }

        // Waits until a page script answers true (a missing window or page counts as not yet).
        bool wait_for(const std::string& label, const std::string& body, std::chrono::seconds limit = 20s) {
            auto deadline = std::chrono::steady_clock::now() + limit;
            while (std::chrono::steady_clock::now() < deadline) {
                if (script(label, body, limit) == true) return true;
                std::this_thread::sleep_for(100ms);
            }
            return false;
        }

        const std::string& last_error() const { return last_error_; }

        // Runs `call` on a thread of its own, as the bridge calls the shell from off the loop.
        // Unlike std::async's, the future never waits in its destructor: steps that end early (a
        // failed assertion) while the call still waits, as on an open chooser, leave nothing that
        // holds the case; the exit that follows ends the call.
        template <class F>
        static auto in_background(F call) -> std::future<decltype(call())> {
            auto answer = std::make_shared<std::promise<decltype(call())>>();
            auto future = answer->get_future();
            std::thread([answer, call = std::move(call)]() mutable { answer->set_value(call()); }).detach();
            return future;
        }
        shell::GtkShell& shell() { return *app_.shell_; }
        shell::GtkShellProbe probe() { return shell::GtkShellProbe(*app_.shell_); }
        AppRuntime& runtime() { return *app_.runtime_; }
        std::uint16_t port() const { return app_.runtime_->state->port; }
        std::string token() const { return kestan::testing::read_text(app_.app_dir() / "api-token"); }
        fs::path app_dir() const { return app_.app_dir(); }
        // The program fixes its data root below its application folder at start.
        fs::path data_root() const { return app_.app_dir() / "datas"; }
        fakes::FakeAiServer& ai() { return app_.ai_; }
        // The program's exit code once its loop has ended (steps that quit it themselves wait
        // here); none while it still runs after `limit`.
        std::optional<int> wait_for_exit(std::chrono::seconds limit) {
            if (app_.ended_.wait_for(limit) != std::future_status::ready) return std::nullopt;
            return app_.ended_.get();
        }

    private:
        AppWindows& app_;
        std::string last_error_;
    };

    // capture: the capture source's samples at 16 kHz (quiet noise when empty).
    explicit AppWindows(std::vector<std::int16_t> capture = {}) {
        const auto& desktop = kestan::testing::desktop_session();
        for (const char* d : {"home", "xdg", "run", "tmp", "data"}) fs::create_directories(tmp_.path() / d);
        fs::permissions(tmp_.path() / "run", fs::perms::owner_all);
        if (capture.empty()) {
            capture.resize(16000 * 30);
            std::mt19937 rng(11);
            std::uniform_int_distribution<int> noise(-20, 20);
            for (auto& s : capture) s = static_cast<std::int16_t>(noise(rng));
        }
        EXPECT_TRUE(recording::write_wav_file(tmp_.path() / "capture.wav", capture, 16000));
        set_env("HOME", (tmp_.path() / "home").string());
        set_env("XDG_DATA_HOME", (tmp_.path() / "xdg").string());
        set_env("XDG_RUNTIME_DIR", (tmp_.path() / "run").string());
        set_env("TMPDIR", (tmp_.path() / "tmp").string());
        set_env("KESTAN_DATA_DIR", (tmp_.path() / "data").string());
        set_env("LANG", "en_US.UTF-8");
        set_env("DISPLAY", desktop.display);
        set_env("DBUS_SESSION_BUS_ADDRESS", desktop.bus_address);
        set_env("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
        set_env("NO_AT_BRIDGE", "1");
        set_env("KESTAN_AI_SERVER_URL", ai_.base_url());
        set_env("KESTAN_CAPTURE_FILE", (tmp_.path() / "capture.wav").string());
        ::unsetenv("KESTAN_APP_ENV");
    }

    fs::path app_dir() const { return tmp_.path() / "xdg" / "com.tovix.kestan"; }

    // The program's threads read the environment for as long as they run: it is set for the
    // rest of the process, never put back.
    static void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

    // Changes the shell's options before the shell exists (another page table and its policy).
    std::function<void(shell::GtkShellOptions&, const AppRuntime&)> adjust_shell;

    // Starts the program, runs the steps once it is ready, then asks it to exit. The program's
    // threads outlive the test's objects, so what they use is never destroyed.
    void run(std::function<void(Session&)> steps) {
        context_ = new shell::AppContext(shell::build_app_context());
        dirs_ = new core::XdgAppDirs();
        runtime_ = new AppRuntime();
        auto options = desktop_shell_options(*context_, *dirs_, *runtime_);
        if (adjust_shell) adjust_shell(options, *runtime_);
        shell_ = new shell::GtkShell(std::move(options));
        std::thread worker;
        std::promise<int> ended;
        ended_ = ended.get_future().share();
        auto code = run_program("release", *shell_, *dirs_, *runtime_, [&] {
            worker = std::thread([this, steps] {
                {
                    Session session(*this);
                    kestan::testing::WaitingFor waiting("the test's steps in the program's windows");
                    steps(session);
                }
                // Steps that did not end the program themselves end it as a confirmed quit.
                if (ended_.wait_for(0s) == std::future_status::ready) return;
                if (runtime_->state) runtime_->state->quit_confirmed.store(true);
                shell_->request_exit(0);
                kestan::testing::WaitingFor waiting("the program's loop to end after its exit was asked for");
                if (ended_.wait_for(kestan::testing::kDesktopWait) != std::future_status::ready)
                    ADD_FAILURE() << "the program's loop did not end within " << kestan::testing::kDesktopWait.count()
                                  << " s of its exit request";
            });
        });
        ended.set_value(code.value_or(-1));
        if (worker.joinable()) worker.join();
        ASSERT_TRUE(code.has_value()) << code.error();
        EXPECT_EQ(*code, 0);
        if (runtime_->listening.stop) runtime_->listening.stop();
    }

private:
    // The program binds the fixed local port range: tests that use it take turns.
    PortRangeLock ports_;
    kestan::testing::TempDir tmp_;
    fakes::FakeAiServer ai_;
    shell::AppContext* context_ = nullptr;
    core::XdgAppDirs* dirs_ = nullptr;
    AppRuntime* runtime_ = nullptr;
    shell::GtkShell* shell_ = nullptr;
    std::shared_future<int> ended_;
};

}  // namespace kestan::app::testing
