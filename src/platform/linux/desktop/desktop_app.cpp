#include "platform/desktop_app.h"

#include <gtk/gtk.h>

namespace orvantix::platform {

void set_application_identity() {
    g_set_prgname("orvantix-vpn");
    g_set_application_name("ORVANTIX VPN");
}

bool show_message_box(const std::string& text, const std::string& caption) {
    if (gtk_init_check(nullptr, nullptr) == FALSE)
        return false;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Lets the display take the window down before the program goes on (or ends).
    while (gtk_events_pending())
        gtk_main_iteration();
    return true;
}

}  // namespace orvantix::platform
