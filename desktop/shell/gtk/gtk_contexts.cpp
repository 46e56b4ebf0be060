// Web contexts: one per data directory, each with the download hook; the default profile's alone
// knows the application's schemes.
#include <filesystem>

#include "context/local_names.hpp"
#include "shell/gtk/gtk_views_internal.hpp"

namespace corvane_windows::shell {

namespace gtk {

namespace {

void configure_context(AppState& app, WebKitWebContext* context, bool default_profile) {
  // The web view the schemes serve is in the default profile; in a browser preview's profile the
  // application's addresses are not even known.
  if (default_profile) register_schemes(app, context);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace

Result<WebKitWebContext*> context_for(AppState& app,
                                      const std::optional<std::filesystem::path>& directory) {
  std::filesystem::path base;
  if (directory) {
    base = *directory;
  } else {
    if (app.default_context != nullptr) return app.default_context;
    auto local = app_local_data_dir(AppHandle{&app});
    if (!local) return std::move(local).take_error();
    base = *local;
  }
  if (directory) {
    auto found = app.contexts_by_dir.find(base);
    if (found != app.contexts_by_dir.end()) return found->second;
  }
  std::error_code error;
  std::filesystem::create_directories(base / "webview-data", error);
  if (error) return make_error(base.string() + ": " + error.message());
  std::string data = (base / "webview-data").string();
  std::string cache = (base / "webview-cache").string();
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                   "base-cache-directory", cache.c_str(), nullptr));
  // WebKit keeps cookies in memory unless told where to store them; a profile outlives the run.
  std::string cookies = (base / "webview-data" / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  configure_context(app, context, !directory);
  if (directory) {
    app.contexts_by_dir[base] = context;
  } else {
    app.default_context = context;
  }
  return context;
}

void release_web_contexts(AppState& app) {
  // Web views that still exist keep their context alive; the shell only gives up its own hold.
  if (app.default_context != nullptr) g_object_unref(app.default_context);
  app.default_context = nullptr;
  for (auto& [directory, context] : app.contexts_by_dir) g_object_unref(context);
  app.contexts_by_dir.clear();
}

}  // namespace gtk
}  // namespace corvane_windows::shell
