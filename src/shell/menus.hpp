#pragma once
// The application menu of the main window and the tray with its menu, as one table of rows per
// menu: every entry's id, text, accelerator, mark and what a click on it does. The menus are
// built, relabelled and dispatched from these rows.
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/app_state.hpp"
#include "shell/context.hpp"
#include "shell/menu_texts.hpp"

namespace kestan::shell {

// Where an entry's text comes from: itself, the menu titles, the item texts, or the recorder
// state (the two toggles).
enum class MenuText { Fixed, Title, Item, ListenToggle, ManualToggle };
// What an entry's check mark follows.
enum class MenuMark { None, VoiceGuard, Zh, En, Ar };
// What a click on an entry does.
enum class MenuAction {
    None,
    ToggleListening,
    ManualRecording,
    ShowMain,  // shows the main window and sends it `target`
    OpenRecordings,
    ToggleVoiceGuard,
    OpenTemplates,
    OpenMain,
    OpenDialog,   // opens the dialog window labelled `target`
    SetLanguage,  // the language of the entry's mark
    Quit,
};

// One entry. A menu's rows come in display order; a submenu holds the rows after it that are
// one level deeper.
struct MenuRow {
    int depth = 0;
    MenuItemKind kind = MenuItemKind::Item;
    std::string_view id;  // what a click reports; empty for submenus, About and separators
    MenuText text = MenuText::Item;
    std::string_view key;  // the text's key; the text itself when Fixed
    std::string_view accelerator;
    MenuMark mark = MenuMark::None;
    MenuAction action = MenuAction::None;
    std::string_view target;
};

std::span<const MenuRow> app_menu_rows();
std::span<const MenuRow> tray_menu_rows();
// The row with this click id, or null.
const MenuRow* find_menu_row(std::span<const MenuRow> rows, std::string_view id);

std::string menu_row_text(const MenuRow& row, UiLanguage lang, RecorderState state);
bool menu_row_checked(const MenuRow& row, UiLanguage lang, bool voice_guard);

// The live entries of one built menu, each with its row: what the handlers and the refresher
// change.
class MenuHandles {
public:
    void add(const MenuRow* row, MenuItemHandle handle) { entries_.emplace_back(row, std::move(handle)); }
    // By click id, or by text key for an entry without one (a submenu, About); null if none.
    const MenuItemHandle& operator[](std::string_view name) const;
    const std::vector<std::pair<const MenuRow*, MenuItemHandle>>& entries() const { return entries_; }

private:
    std::vector<std::pair<const MenuRow*, MenuItemHandle>> entries_;
};

using TrayItems = MenuHandles;
using AppMenuHandles = MenuHandles;

struct AppMenu {
    std::shared_ptr<Menu> menu;  // the submenus "Kestan", File, Controls, Settings and Language
    AppMenuHandles handles;
};

struct TrayMenu {
    std::shared_ptr<Menu> menu;
    std::shared_ptr<const TrayItems> items;
};

// "Version 1.1.4 · <date> · <revision>", each tail part only when present.
std::string about_version_text(std::string_view version, std::string_view build_number, std::string_view revision);
AboutMetadata about_metadata();

AppMenu build_app_menu(UiLanguage lang, RecorderState state, bool voice_guard);
// The toggles start with their "start" texts; the refresher's first pass sets the real ones.
TrayMenu build_tray_menu(UiLanguage lang, bool voice_guard);

// Every entry's text and mark as its row gives them now (fixed texts stay).
void relabel_menu(const MenuHandles& handles, const recording::RecorderHandle& recorder, UiLanguage lang);

struct InstalledMenus {
    AppMenuHandles app;
    std::shared_ptr<const TrayItems> tray;
};

// What a click does; each menu's listener hears the clicks of both menus.
struct MenuClicks {
    MenuEventHandler app;
    // Given the tray's live entries.
    std::function<void(const TrayItems& items, const std::string& id)> tray;
};

// Builds the application menu, attaches it to the main window, registers `clicks.app`, builds
// the tray icon "main" with its menu and `clicks.tray`. Errors end start-up.
std::expected<InstalledMenus, std::string> install_menus_and_tray(const ShellContext& ctx,
                                                                  const api::CurrentUiLanguage& language,
                                                                  MenuClicks clicks);

}  // namespace kestan::shell
