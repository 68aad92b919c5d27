#pragma once
// The native side's own texts in zh, en and ar: menu titles, menu and tray items, dialog
// titles and the tray's state display. Constants only; lookups never allocate.
#include <array>
#include <string_view>

#include "core/settings.hpp"
#include "recording/recorder_handle.hpp"

namespace kestan::shell {

using core::UiLanguage;
using recording::RecorderState;

// Application menu titles; a key outside the table gives "".
std::string_view menu_label(UiLanguage lang, std::string_view key);
// Items of both menus; a key outside the table gives "".
std::string_view menu_item_label(UiLanguage lang, std::string_view key);
// Dialog window titles; a key outside the table gives "Kestan".
std::string_view dialog_title(UiLanguage lang, std::string_view key);
// File chooser titles and file-type filter names; a key outside the table gives "".
std::string_view file_dialog_text(UiLanguage lang, std::string_view key);

std::string_view listen_toggle_label(UiLanguage lang, RecorderState state);
std::string_view manual_toggle_label(UiLanguage lang, RecorderState state);

// Marks of the zh, en and ar items: exactly one is true.
std::array<bool, 3> language_check_flags(UiLanguage lang);

struct TrayStateDisplay {
    std::string_view symbol;
    std::string_view text;
};
// A state outside the three counts as Recording, a language outside the three as ar.
TrayStateDisplay tray_state_display(UiLanguage lang, RecorderState state);

}  // namespace kestan::shell
