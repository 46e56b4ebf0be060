// Input for a GTK window as a person gives it, through the X server with xdotool, while the event
// loop goes on running: sent only once the window has the keyboard focus and is ready for it, and
// followed by a wait for what it should bring about, never by a pause of a guessed length.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <signal.h>

#include "page_driving.hpp"

// Last: X11 defines names (Status) that the host's headers use.
#include <gdk/gdkx.h>

namespace corvane_windows::shell::webkit_test {

// Generous, for two busy cores: each ends the wait as soon as its condition holds.
inline constexpr std::chrono::seconds input_wait{30};

using page_driving::loop_until;

// Runs xdotool with `args` (split as the shell splits them) and waits for it to end; answers
// whether it succeeded.
inline bool xdotool(const std::string& args) {
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(("xdotool " + args).c_str(), nullptr, &argv, nullptr)) return false;
  GPid pid = 0;
  const bool spawned =
      g_spawn_async(nullptr, argv, nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                    nullptr, nullptr, &pid, nullptr);
  g_strfreev(argv);
  if (!spawned) return false;
  struct Ended {
    bool done = false;
    int status = -1;
  };
  // Shared with the watch, which may fire after this function has given up waiting.
  auto ended = std::make_shared<Ended>();
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, pid,
      [](GPid child, gint status, gpointer data) {
        auto& record = **static_cast<std::shared_ptr<Ended>*>(data);
        record.done = true;
        record.status = status;
        g_spawn_close_pid(child);
      },
      new std::shared_ptr<Ended>(ended),
      [](gpointer data) { delete static_cast<std::shared_ptr<Ended>*>(data); });
  if (!loop_until([&ended] { return ended->done; }, input_wait)) kill(pid, SIGKILL);
  return ended->done && g_spawn_check_wait_status(ended->status, nullptr);
}

// The file chooser's list of files: its one tree view.
inline GtkTreeView* file_list(GtkWidget* widget) {
  if (GTK_IS_TREE_VIEW(widget)) return GTK_TREE_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkTreeView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = file_list(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  return found;
}

// A file chooser has loaded its folder `folder` once it is in that folder and its list has the
// folder's rows (the chooser sets the list's model once the folder is read).
inline bool chooser_shows_folder(GtkWindow* chooser, const std::string& folder) {
  gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
  const bool in_folder = current != nullptr && folder == current;
  g_free(current);
  GtkTreeView* list = file_list(GTK_WIDGET(chooser));
  return in_folder && list != nullptr && gtk_tree_view_get_model(list) != nullptr;
}

// The window's text entry that has the keyboard focus and is on screen, or nullptr.
inline GtkEntry* focused_entry(GtkWindow* window) {
  GtkWidget* focus = gtk_window_get_focus(window);
  return focus != nullptr && GTK_IS_ENTRY(focus) && gtk_widget_get_mapped(focus) ? GTK_ENTRY(focus)
                                                                                 : nullptr;
}

// The window's focused text entry shows `text`.
inline bool focused_entry_shows(GtkWindow* window, const std::string& text) {
  GtkEntry* entry = focused_entry(window);
  return entry != nullptr && text == gtk_entry_get_text(entry);
}

// Gives `window` the keyboard focus as a person's click on it would, and waits until it has it
// and `ready` holds. Answers whether both came about; false too once the window is gone.
inline bool focus_when_ready(GtkWindow* window, const std::function<bool()>& ready) {
  GtkWindow* alive = window;  // cleared when the window goes away
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&alive));
  if (!gtk_window_is_active(window)) {
    xdotool("windowfocus --sync " +
            std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)))));
  }
  const bool got = loop_until(
      [&] { return alive == nullptr || (gtk_window_is_active(alive) && ready()); }, input_wait);
  if (alive == nullptr) return false;
  g_object_remove_weak_pointer(G_OBJECT(alive), reinterpret_cast<gpointer*>(&alive));
  return got;
}

// Types `keys` (xdotool key and type commands) into `window` once it has the keyboard focus and
// `ready` holds, then waits until `arrived` holds. Where none of the keys reached the window
// (another window took the focus between the check and the keys), they are sent again. Answers
// arrived().
inline bool keys_when_ready(GtkWindow* window, const std::function<bool()>& ready,
                            const std::string& keys, const std::function<bool()>& arrived) {
  // Every key goes to the window's own handler first, whichever of its widgets has the focus.
  auto presses = std::make_shared<int>(0);
  const gulong counting = g_signal_connect_data(
      window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        ++**static_cast<std::shared_ptr<int>*>(data);
        return FALSE;
      }),
      new std::shared_ptr<int>(presses),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<int>*>(data); },
      static_cast<GConnectFlags>(0));
  GtkWindow* alive = window;  // cleared when the window goes away, as it may once answered
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&alive));
  for (int attempt = 0; attempt < 3 && alive != nullptr && !arrived(); ++attempt) {
    if (!focus_when_ready(alive, ready)) break;
    const int before = *presses;
    xdotool(keys);
    if (loop_until([&] { return arrived() || *presses != before; }, input_wait)) {
      loop_until(arrived, input_wait);  // they reached the window: what they bring about follows
      break;
    }
  }
  if (alive != nullptr) {
    g_signal_handler_disconnect(alive, counting);
    g_object_remove_weak_pointer(G_OBJECT(alive), reinterpret_cast<gpointer*>(&alive));
  }
  return arrived();
}

}  // namespace corvane_windows::shell::webkit_test
