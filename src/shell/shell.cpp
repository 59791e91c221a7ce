/*
 * Opens one GTK window with a web view that shows a fixed heading, and blocks in the GTK main loop
 * until the window is destroyed. Without VELLUMDOCK_HAVE_SHELL, run only prints a message and
 * returns 101, the status also used when no display opens.
 */
#include "shell/shell.hpp"

#include <cstdio>

#ifdef VELLUMDOCK_HAVE_SHELL
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace vellumdock::shell {

int run(int argc, char** argv) {
#ifdef VELLUMDOCK_HAVE_SHELL
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "vellumdock: cannot open a display\n");
    return 101;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Vellumdock");
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 640);
  GtkWidget* view = webkit_web_view_new();
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>Vellumdock</title><h1>Vellumdock</h1>",
                            nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Without this, closing the window would leave gtk_main running and the process alive.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
#else
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "vellumdock: built without the desktop shell\n");
  return 101;
#endif
}

}  // namespace vellumdock::shell
