#include "api/app_state.hpp"

#include <utility>

namespace kestan::api {

AppState::AppState(std::string env, std::shared_ptr<recording::RecorderHandle> rec, std::uint16_t p, bool mismatch)
    : app_env(std::move(env)), recorder(std::move(rec)), port(p), ai_env_mismatch(mismatch) {}

void AppState::store_auth_code(std::string code) {
    std::lock_guard lock(auth_mu_);
    pending_auth_code_ = std::move(code);
}

std::optional<std::string> AppState::take_auth_code() {
    std::lock_guard lock(auth_mu_);
    return std::exchange(pending_auth_code_, std::nullopt);
}

AppStateHandle make_app_state(std::string app_env, std::shared_ptr<recording::RecorderHandle> recorder,
                              std::uint16_t port, bool ai_env_mismatch) {
    return std::make_shared<AppState>(std::move(app_env), std::move(recorder), port, ai_env_mismatch);
}

core::UiLanguage UiLanguageCell::get() const {
    std::lock_guard lock(mu_);
    return lang_;
}

void UiLanguageCell::set(core::UiLanguage lang) {
    std::lock_guard lock(mu_);
    lang_ = lang;
}

CurrentUiLanguage make_current_ui_language(core::UiLanguage initial) {
    return std::make_shared<UiLanguageCell>(initial);
}

}  // namespace kestan::api
