// The product path of the GTK shell: build_app with the real application context serves the
// compiled-in front end under its content security policy, the workbench page's start-up calls
// reach the command handler through the bridge, and its Open… button reaches the dialogs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "data_dir_cleanup.hpp"
#include "page_driving.hpp"
#include "shell/gtk/native.hpp"

// Last: X11 defines names (Status) that the host's headers use.
#include "typed_input.hpp"

using namespace corvane_windows;
using namespace corvane_windows::shell;
using namespace corvane_windows::shell::webkit_test;

namespace {

std::mutex commands_mutex;
std::vector<std::string> commands;

bool spin_until(const std::function<bool()>& done) {
  return page_driving::loop_until(done, std::chrono::seconds(30));
}

AppHandle the_app;

TEST(AppPages, WorkbenchLoadsUnderItsPolicyAndCallsTheHost) {
  WebviewWindowOptions options;
  options.label = "main";
  options.url = WebviewUrl{WebviewUrl::Kind::app, "index.html"};
  options.title = "Tarvik windows \xC2\xB7 Tarvik AI";
  options.width = 1200;
  options.height = 820;
  auto created = create_webview_window(the_app, options);
  ASSERT_TRUE(created) << created.error();
  // The workbench resets previews first, then registers its three standing listeners (the
  // sign-in result is listened for only while a sign-in runs).
  ASSERT_TRUE(spin_until([] {
    std::lock_guard lock(commands_mutex);
    return !commands.empty();
  })) << "the workbench page never called the host";
  ASSERT_TRUE(spin_until([] { return gtk::bridge_messages_received() >= 4; }));
  std::lock_guard lock(commands_mutex);
  EXPECT_EQ(commands.front(), "main preview_reset");
}

// Runs an async function body in the page's own world and answers its result as text.
std::string page_value(WebKitWebView* view, const std::string& body) {
  return page_driving::run_script(view, body, std::chrono::seconds(30));
}

// The workbench's Open… button: GTK's own chooser, modal to the workbench, answered with a path
// pasted into it as a person would; the page shows what was chosen.
TEST(AppPages, TheOpenButtonShowsTheChosenPath) {
  auto main = get_webview_window(the_app, "main");
  ASSERT_TRUE(main);
  WebKitWebView* view = gtk::native_webview(main->webview);
  const std::string chosen = std::string(std::getenv("XDG_DATA_HOME")) + "/chosen file.txt";
  std::ofstream(chosen) << "x";

  // The chooser opens on its recent files unless told otherwise, and there a path entered is not
  // taken; a person would browse, this test starts in the working directory and pastes.
  GSettings* chooser_settings = g_settings_new("org.gtk.Settings.FileChooser");
  g_settings_set_string(chooser_settings, "startup-mode", "cwd");
  g_object_unref(chooser_settings);

  page_value(view, "document.getElementById('open-files').click(); return 'clicked';");
  GtkWindow* dialog = nullptr;
  ASSERT_TRUE(spin_until([&dialog] {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data)))
        dialog = GTK_WINDOW(item->data);
    }
    g_list_free(toplevels);
    return dialog != nullptr;
  }));
  EXPECT_EQ(gtk_window_get_transient_for(dialog), gtk::native_window(main->window));
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
  // As a person: once the chooser has read the working directory, Ctrl+L for the location entry,
  // then the path pasted into it, Return once it holds the whole path. Pasted, not typed: the
  // entry completes what it holds as the folders it names are read, and on a busy machine a
  // completion that lands between typed keys garbles the path. The loop keeps running while the
  // keys arrive: the dialog is answered from it.
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_TRUE(keys_when_ready(
      dialog, [&] { return chooser_shows_folder(dialog, cwd); }, "key ctrl+l",
      [&] { return focused_entry(dialog) != nullptr; }))
      << "no location entry after Ctrl+L";
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), chosen.c_str(), -1);
  ASSERT_TRUE(keys_when_ready(
      dialog, [&] { return focused_entry(dialog) != nullptr; }, "key ctrl+v",
      [&] { return focused_entry_shows(dialog, chosen); }))
      << "the location entry shows "
      << (focused_entry(dialog) != nullptr ? gtk_entry_get_text(focused_entry(dialog)) : "nothing");
  // The dialog is hidden as it answers, and goes away with the call it answered.
  GtkWindow* open_dialog = dialog;
  g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&open_dialog));
  ASSERT_TRUE(keys_when_ready(
      dialog, [&] { return focused_entry_shows(dialog, chosen); }, "key Return",
      [&] { return open_dialog == nullptr || !gtk_widget_get_visible(GTK_WIDGET(open_dialog)); }))
      << "the dialog did not answer";
  if (open_dialog != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(open_dialog), reinterpret_cast<gpointer*>(&open_dialog));
  }
  EXPECT_TRUE(spin_until([&] {
    return page_value(view, "return document.getElementById('chosen-paths').textContent;") ==
           chosen;
  })) << page_value(view, "return document.getElementById('chosen-paths').textContent;");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  char data_template[] = "/tmp/corvane-shell-pages-XXXXXX";
  const char* data_dir = mkdtemp(data_template);
  if (data_dir == nullptr) return 2;
  setenv("XDG_DATA_HOME", data_dir, 1);
  // Settings the tests change stay in this process.
  setenv("GSETTINGS_BACKEND", "memory", 1);

  auto context = build_app_context(compiled_asset_store());
  if (!context) return 2;
  AppBuilder builder = create_app_builder();
  add_dialog_plugin(builder);
  set_command_handler(builder, [](Invoke invoke) {
    {
      std::lock_guard lock(commands_mutex);
      commands.push_back(invoke.webview.label + " " + invoke.command);
    }
    invoke_resolve(invoke, nullptr);
    return true;
  });
  auto app = build_app(std::move(builder), std::move(*context));
  if (!app) {
    std::fprintf(stderr, "cannot build the app: %s\n", app.error().c_str());
    return 2;
  }
  the_app = *app;
  run_app(*app, [dir = std::string(data_dir)](const AppHandle& app, const RunEvent& event) {
    if (event.kind != RunEventKind::ready) return;
    int code = RUN_ALL_TESTS();
    corvane_windows::shell::webkit_test::close_windows_and_remove(app, dir);
    gtk::request_exit(app, code);
  });
}
