// File choosers for open and save, over the main window when it is shown.
#include "shell/gtk/gtk_shell_impl.hpp"

namespace kestan::shell {

using gtk::on_loop;

namespace {

std::string case_insensitive_glob(const std::string& ext) {
    std::string g = "*.";
    for (char c : ext) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            g += '[';
            g += static_cast<char>(std::tolower(u));
            g += static_cast<char>(std::toupper(u));
            g += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            g += '[';
            g += c;
            g += ']';
        } else {
            g += c;
        }
    }
    return g;
}

std::optional<std::filesystem::path> run_file_dialog(GtkShell::Impl& impl, const FileDialogOptions& o, bool save) {
    GtkWindow* parent = nullptr;
    if (auto it = impl.windows.find("main"); it != impl.windows.end() && gtk::window_shown(it->second->window))
        parent = GTK_WINDOW(it->second->window);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        o.title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& f : o.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string name = f.name;
        for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, case_insensitive_glob(e).c_str());
        gtk_file_filter_set_name(filter, name.c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
    if (!o.start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, o.start_folder.c_str());
    if (save && !o.default_name.empty()) gtk_file_chooser_set_current_name(chooser, o.default_name.c_str());
    std::optional<std::filesystem::path> out;
    if (gtk::run_modal(impl, GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        g_autofree char* file = gtk_file_chooser_get_filename(chooser);
        if (file) out = std::filesystem::path(file);
    }
    gtk_widget_destroy(dialog);
    return out;
}

}  // namespace

std::optional<std::filesystem::path> GtkShell::open_file_dialog(const FileDialogOptions& options) {
    return on_loop([&] { return run_file_dialog(*impl_, options, false); });
}

std::optional<std::filesystem::path> GtkShell::save_file_dialog(const FileDialogOptions& options) {
    return on_loop([&] { return run_file_dialog(*impl_, options, true); });
}

}  // namespace kestan::shell
