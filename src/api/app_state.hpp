#pragma once
// The one shared application state: built once by start-up, shared by the shell, the HTTP
// router and the tray. Only pending_auth_code, quit_confirmed and the recorder's own cells
// change after construction.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/settings.hpp"
#include "recording/recorder_handle.hpp"

namespace kestan::api {

struct AppState {
    AppState(std::string app_env, std::shared_ptr<recording::RecorderHandle> recorder, std::uint16_t port,
             bool ai_env_mismatch);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::string app_env;  // "dev", "local" or "release"
    const std::shared_ptr<recording::RecorderHandle> recorder;
    const std::uint16_t port;
    const bool ai_env_mismatch;
    std::atomic<bool> quit_confirmed{false};

    // The login code the callback page stored; a later visit replaces an untaken one.
    void store_auth_code(std::string code);
    // Takes the code out in one locked step, so it is handed out at most once.
    std::optional<std::string> take_auth_code();

private:
    std::mutex auth_mu_;
    std::optional<std::string> pending_auth_code_;
};

using AppStateHandle = std::shared_ptr<AppState>;

AppStateHandle make_app_state(std::string app_env, std::shared_ptr<recording::RecorderHandle> recorder,
                              std::uint16_t port, bool ai_env_mismatch);

// The menus' UI language cell; the language items change it, the tray refresher reads it.
class UiLanguageCell {
public:
    explicit UiLanguageCell(core::UiLanguage initial) : lang_(initial) {}
    core::UiLanguage get() const;
    void set(core::UiLanguage lang);

private:
    mutable std::mutex mu_;
    core::UiLanguage lang_;
};

using CurrentUiLanguage = std::shared_ptr<UiLanguageCell>;

CurrentUiLanguage make_current_ui_language(core::UiLanguage initial);

}  // namespace kestan::api
