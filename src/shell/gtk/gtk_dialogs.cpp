// The shell's own dialogs: About, run modally from its menu item.
#include "shell/gtk/gtk_shell_impl.hpp"

namespace kestan::shell::gtk {

void run_about_dialog(const AboutMetadata& meta) {
    GtkWidget* dialog = gtk_about_dialog_new();
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), meta.name.c_str());
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), meta.version.c_str());
    gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(dialog), nullptr);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace kestan::shell::gtk
