#pragma once
// A headless shell with a private application folder, an AppState over a recorder handle
// and fake listening control that only moves the recorder state.
#include <gtest/gtest.h>

#include "api/app_state.hpp"
#include "core/settings.hpp"
#include "shell/context.hpp"
#include "shell/headless_shell.hpp"
#include "support/temp_env.hpp"

namespace kestan::shell::testing {

class ShellTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        env_.set("LANG", "zh_CN.UTF-8");
        dirs = std::make_unique<core::FixedAppDirs>(app_dir());
        recorder = std::make_shared<recording::RecorderHandle>(core::RecorderSettings{});
        state = api::make_app_state("release", recorder, 8003, false);
        auto c = std::make_shared<ShellContext>();
        c->shell = &shell;
        c->dirs = dirs.get();
        c->data_root = root();
        c->state = state;
        c->start_listening = [this] {
            ++starts;
            if (recorder->get_recorder_state() == recording::RecorderState::Stopped)
                recorder->set_recorder_state(recording::RecorderState::Listening);
        };
        c->stop_listening = [this] {
            ++stops;
            recorder->set_recorder_state(recording::RecorderState::Stopped);
        };
        c->ai_busy = [this] { return ai_busy; };
        c->ai_server_url = [] { return std::string("http://127.0.0.1:9/a\"b"); };
        c->open_folder = [this](const std::filesystem::path& p) -> std::expected<void, std::string> {
            opened_folders.push_back(p);
            return {};
        };
        ctx = c;
        language = api::make_current_ui_language(core::UiLanguage::Zh);
    }

    std::vector<std::string> events_named(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& e : shell.emitted())
            if (e.event == name) out.push_back(e.label + " " + core::dump_compact(e.payload));
        return out;
    }

    HeadlessShell shell;
    std::unique_ptr<core::FixedAppDirs> dirs;
    std::shared_ptr<recording::RecorderHandle> recorder;
    api::AppStateHandle state;
    ShellContextHandle ctx;
    api::CurrentUiLanguage language;
    bool ai_busy = false;
    int starts = 0;
    int stops = 0;
    std::vector<std::filesystem::path> opened_folders;
};

}  // namespace kestan::shell::testing
