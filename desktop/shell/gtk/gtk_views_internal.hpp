// What the GTK backend's view files share: lookups of the loop thread's records and the pieces
// one file builds for another. Everything here runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/gtk/gtk_state.hpp"

namespace corvane_windows::shell::gtk {

// The script world of the page bridge. Page scripts live in the default world and never see it.
inline constexpr const char* bridge_world = "bench-bridge";

WebviewEntry* entry_by_id(AppState& app, std::uint64_t id);
WebviewEntry* entry_by_view(AppState& app, WebKitWebView* view);
WindowEntry* window_by_id(AppState& app, std::uint64_t id);
std::string app_page_url(const WebviewUrl& url);
std::optional<Url> parsed_uri(const char* uri);

// GLib hands signal data back as a pointer; it carries an id, never an address.
gpointer id_data(std::uint64_t id);
std::uint64_t data_id(gpointer data);

// Hooks (gtk_hooks.cpp), connected to each web view and context.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data);
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error,
                        gpointer data);
void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer data);

// Downloads (gtk_downloads.cpp): an allowed download goes to the user's Downloads folder under
// its plain name, numbered when the name is taken.
void place_download(WebKitDownload* download);
// The suggested name without directory part, leading dots or control characters; never empty.
std::string plain_download_name(std::string_view suggested);

// The page bridge (gtk_bridge.cpp): a content manager whose top documents on the application
// scheme can call commands, and the delivery of events to a page's listeners.
WebKitUserContentManager* bridged_content_manager(std::uint64_t webview_id);
// Delivers the events emitted so far (up to one batch; the rest follows in a later iteration).
void deliver_pending_events(AppState& app);

// Contexts (gtk_contexts.cpp): the web context for a data directory, or the default one.
Result<WebKitWebContext*> context_for(AppState& app,
                                      const std::optional<std::filesystem::path>& directory);

// Windows (gtk_views.cpp). `bridged`: the window is one of the application's own and its pages
// may call commands. Pages opened by other pages get no bridge.
Result<WebviewWindow> open_window(AppState& app, WebviewWindowOptions options, bool bridged);

}  // namespace corvane_windows::shell::gtk
