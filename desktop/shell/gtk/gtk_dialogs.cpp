// The native-dialog plug-in on GTK. File dialogs are GtkFileChooserNative (the desktop portal
// when there is one, GTK's own dialog otherwise), message dialogs GtkMessageDialog; each is modal
// to the calling web view's window and shown without a nested loop: the command returns at once
// and its call is answered from the dialog's response, so the event loop keeps serving the
// page meanwhile.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/core/dialog_options.hpp"
#include "shell/gtk/gtk_views_internal.hpp"

namespace corvane_windows::shell {

namespace gtk {

namespace {

// The window that holds the caller; nullptr when it is gone, and the dialog then stands alone.
GtkWindow* caller_window(const Invoke& invoke) {
  AppState* app = invoke.app.state;
  if (app == nullptr) return nullptr;
  WebviewEntry* view = entry_by_id(*app, invoke.webview.id);
  WindowEntry* window = view != nullptr ? window_by_id(*app, view->window_id) : nullptr;
  return window != nullptr ? window->window : nullptr;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& wanted : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const std::string& extension : wanted.extensions) {
      gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// A chooser waiting for the person: the call it answers and how to answer it.
struct PendingChooser {
  Invoke invoke;
  bool multiple = false;
};

// Local paths of what was chosen; an item without one (a remote location) is an error.
Result<std::vector<std::string>> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_files(chooser);
  bool all_local = true;
  for (GSList* item = files; item != nullptr; item = item->next) {
    char* path = g_file_get_path(G_FILE(item->data));
    if (path == nullptr) {
      all_local = false;
    } else {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_slist_free_full(files, g_object_unref);
  if (!all_local) return make_error("the chosen item is not a file on this computer");
  return paths;
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingChooser*>(data);
  Invoke& invoke = pending->invoke;
  if (response != GTK_RESPONSE_ACCEPT) {
    invoke_resolve(invoke, nullptr);
  } else if (auto paths = chosen_paths(GTK_FILE_CHOOSER(dialog)); !paths) {
    invoke_reject(invoke, paths.error());
  } else if (auto answer = chosen_paths_answer(*paths, pending->multiple); !answer) {
    invoke_reject(invoke, answer.error());
  } else {
    invoke_resolve(invoke, std::move(answer).value());
  }
  g_object_unref(dialog);  // the command's reference; the record goes with the dialog
}

template <typename Record>
void delete_record(gpointer data, GClosure* /*closure*/) {
  delete static_cast<Record*>(data);
}

void show_chooser(GtkFileChooserNative* chooser, Invoke& invoke, bool multiple) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // The record lives as long as the dialog. A dialog that ends without a response releases its
  // call unanswered, and the responder then rejects it.
  g_signal_connect_data(chooser, "response", G_CALLBACK(on_chooser_response),
                        new PendingChooser{std::move(invoke), multiple},
                        delete_record<PendingChooser>, static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void open_dialog(ShellCore&, Invoke& invoke) {
  auto options = parse_open_dialog(invoke);
  if (!options) {
    invoke_reject(invoke, options.error());
    return;
  }
  const GtkFileChooserAction action =
      options->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* fallback_title = options->directory ? "Open Folder" : "Open File";
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(options->title ? options->title->c_str() : fallback_title,
                                  caller_window(invoke), action, nullptr, nullptr);
  GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(as_chooser, options->multiple ? TRUE : FALSE);
  gtk_file_chooser_set_local_only(as_chooser, TRUE);
  add_filters(as_chooser, options->filters);
  if (options->default_path) {
    gtk_file_chooser_set_current_folder(as_chooser, options->default_path->c_str());
  }
  show_chooser(chooser, invoke, options->multiple);
}

void save_dialog(ShellCore&, Invoke& invoke) {
  auto options = parse_save_dialog(invoke);
  if (!options) {
    invoke_reject(invoke, options.error());
    return;
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      options->title ? options->title->c_str() : "Save File", caller_window(invoke),
      GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_local_only(as_chooser, TRUE);
  // Choosing a file that exists asks before the page is told to write over it.
  gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, TRUE);
  add_filters(as_chooser, options->filters);
  if (options->default_path) {
    gtk_file_chooser_set_current_folder(as_chooser, options->default_path->c_str());
  }
  if (options->suggested_name) {
    gtk_file_chooser_set_current_name(as_chooser, options->suggested_name->c_str());
  }
  show_chooser(chooser, invoke, false);
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  invoke_resolve(*static_cast<Invoke*>(data),
                 response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void message_dialog(ShellCore&, Invoke& invoke) {
  auto options = parse_message_dialog(invoke);
  if (!options) {
    invoke_reject(invoke, options.error());
    return;
  }
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (options->kind == MessageKind::warning) type = GTK_MESSAGE_WARNING;
  if (options->kind == MessageKind::error) type = GTK_MESSAGE_ERROR;
  GtkButtonsType buttons = GTK_BUTTONS_OK;
  if (options->buttons == MessageButtons::ok_cancel) buttons = GTK_BUTTONS_OK_CANCEL;
  if (options->buttons == MessageButtons::yes_no) buttons = GTK_BUTTONS_YES_NO;
  GtkWindow* parent = caller_window(invoke);
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      buttons, "%s", options->message.c_str());
  if (options->title) gtk_window_set_title(GTK_WINDOW(dialog), options->title->c_str());
  // Closing the window answers like the negative button; a dialog destroyed with its parent
  // answers nothing, and its call is rejected when the record goes with the dialog.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response),
                        new Invoke(std::move(invoke)), delete_record<Invoke>,
                        static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
}

// Commands arrive on a worker; a dialog is made on the loop, and only for a caller that is still
// there, since one shown for a page that has gone would stand alone and answer nobody.
ShellCommand on_loop_for_present_caller(void (*command)(ShellCore&, Invoke&)) {
  return [command](ShellCore& core, Invoke& invoke) {
    run_on_loop([&] {
      if (entry_by_id(*invoke.app.state, invoke.webview.id) == nullptr) {
        invoke_reject(invoke, missing_webview_text(invoke.webview.label));
        return;
      }
      command(core, invoke);
    });
  };
}

}  // namespace

}  // namespace gtk

void add_dialog_plugin(AppBuilder& builder) {
  auto& commands = builder.state->core.shell_commands;
  commands[std::string(dialog_open_command)] = gtk::on_loop_for_present_caller(gtk::open_dialog);
  commands[std::string(dialog_save_command)] = gtk::on_loop_for_present_caller(gtk::save_dialog);
  commands[std::string(dialog_message_command)] =
      gtk::on_loop_for_present_caller(gtk::message_dialog);
}

}  // namespace corvane_windows::shell
