#pragma once
// Keeps the tray's title and tooltip in step with the recorder, and relabels both menus when
// the language, the recorder state or the voice guard changed, whoever changed it.
#include <atomic>
#include <chrono>
#include <optional>

#include "api/app_state.hpp"
#include "shell/menus.hpp"

namespace kestan::shell {

inline constexpr std::chrono::milliseconds kTrayRefreshInterval{400};

class TrayRefresher {
public:
    TrayRefresher(ShellContextHandle ctx, api::CurrentUiLanguage language, std::shared_ptr<const TrayItems> tray,
                  AppMenuHandles app);
    // One pass; true when it relabelled the menus.
    bool pass();
    // Passes every 400 ms on the context's clock; returns only when `stop` is set (tests).
    void run(const std::atomic<bool>* stop = nullptr);

private:
    ShellContextHandle ctx_;
    api::CurrentUiLanguage language_;
    std::shared_ptr<const TrayItems> tray_;
    AppMenuHandles app_;
    // Empty at first, so the first pass always relabels.
    std::optional<UiLanguage> last_lang_;
    std::optional<RecorderState> last_state_;
    std::optional<bool> last_guard_;
};

}  // namespace kestan::shell
