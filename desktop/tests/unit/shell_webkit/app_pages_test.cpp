// The product path of the GTK shell: build_app with the real application context serves the
// compiled-in front end under its content security policy, and the workbench page's start-up
// calls reach the command handler through the bridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "data_dir_cleanup.hpp"
#include "shell/gtk/native.hpp"

using namespace corvane_windows;
using namespace corvane_windows::shell;

namespace {

std::mutex commands_mutex;
std::vector<std::string> commands;

gboolean wake(gpointer) {
  return G_SOURCE_CONTINUE;
}

bool spin_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  guint ticker = g_timeout_add(5, wake, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(ticker);
  return done();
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

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  char data_template[] = "/tmp/corvane-shell-pages-XXXXXX";
  const char* data_dir = mkdtemp(data_template);
  if (data_dir == nullptr) return 2;
  setenv("XDG_DATA_HOME", data_dir, 1);

  auto context = build_app_context(compiled_asset_store());
  if (!context) return 2;
  AppBuilder builder = create_app_builder();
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
