// The shell's own dialogs: About, run modally from its menu item, and the start-up failure.
#include "shell/gtk/gtk_shell_impl.hpp"

namespace kestan::shell::gtk {

gint run_modal(GtkShell::Impl& impl, GtkDialog* dialog) {
    // gtk_dialog_run's own loop would go on after the exit was asked for, until somebody answered.
    gint response = GTK_RESPONSE_NONE;
    g_object_ref(dialog);
    gulong answered = g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkDialog*, gint r, gpointer out) { *static_cast<gint*>(out) = r; }),
        &response);
    // A close (Escape, the frame's button) answers; the caller destroys the dialog, not GTK.
    gulong kept = g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_true), nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_widget_show(GTK_WIDGET(dialog));
    while (response == GTK_RESPONSE_NONE && !impl.exit_code && gtk_widget_get_visible(GTK_WIDGET(dialog)))
        gtk_main_iteration_do(TRUE);
    g_signal_handler_disconnect(dialog, answered);
    g_signal_handler_disconnect(dialog, kept);
    g_object_unref(dialog);
    return response;
}

void run_about_dialog(GtkShell::Impl& impl, const AboutMetadata& meta) {
    GtkWidget* dialog = gtk_about_dialog_new();
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), meta.name.c_str());
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), meta.version.c_str());
    gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(dialog), nullptr);
    run_modal(impl, GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace kestan::shell::gtk

namespace kestan::shell {

void GtkShell::show_start_failure(const std::string& text) { show_failure("Kestan cannot start", text); }

void GtkShell::show_failure(const std::string& heading, const std::string& text) {
    // A path in the text need not be UTF-8; GTK takes only UTF-8.
    g_autofree gchar* shown = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", heading.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", shown);
    gtk_window_set_title(GTK_WINDOW(dialog), heading.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    gtk_widget_show_all(dialog);
    gtk::run_modal(*impl_, GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace kestan::shell
