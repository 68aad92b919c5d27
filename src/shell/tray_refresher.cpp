#include "shell/tray_refresher.hpp"

#include "shell/handlers.hpp"

namespace kestan::shell {

TrayRefresher::TrayRefresher(ShellContextHandle ctx, api::CurrentUiLanguage language,
                             std::shared_ptr<const TrayItems> tray, AppMenuHandles app)
    : ctx_(std::move(ctx)), language_(std::move(language)), tray_(std::move(tray)), app_(std::move(app)) {}

bool TrayRefresher::pass() {
    const auto& rec = *ctx_->state->recorder;
    UiLanguage lang = language_->get();
    RecorderState state = rec.get_recorder_state();
    bool guard = rec.get_voice_guard_enabled();

    auto display = tray_state_display(lang, rec.get_recorder_state());
    if (auto tray = ctx_->shell->tray_by_id("main")) {
        (void)tray->set_title(std::string(display.symbol));
        (void)tray->set_tooltip("Kestan - " + std::string(display.text));
    }
    if (last_lang_ == lang && last_state_ == state && last_guard_ == guard) return false;
    relabel_menu(*tray_, rec, lang);
    relabel_menu(app_, rec, lang);
    last_lang_ = lang;
    last_state_ = state;
    last_guard_ = guard;
    return true;
}

void TrayRefresher::run(const std::atomic<bool>* stop) {
    while (!(stop && stop->load())) {
        pass();
        ctx_->clock->sleep_for(kTrayRefreshInterval);
    }
}

}  // namespace kestan::shell
