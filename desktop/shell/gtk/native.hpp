// The GTK backend beyond the shell API: building the app from the few things it needs of the
// application context, and native access for the real-WebKit tests and benchmarks.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/access_tables.hpp"
#include "shell/api.hpp"

namespace corvane_windows::shell::gtk {

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// What the shell takes from the application context.
struct ShellContext {
  std::string identifier;      // names the data directory and the single-instance socket
  UriSchemeHandler app_pages;  // answers every request of the application scheme
  std::optional<WindowIcon> default_icon;
  // The package identity: what the application queries answer, the program name (the package
  // name) and the application name and window class (the display name).
  std::string name = {};
  std::string version = {};
  std::string package_name = {};
  // The access tables; none: the product's compiled-in ones.
  std::shared_ptr<const AccessAuthority> access_tables = {};
  std::map<std::string, Json> plugin_settings = {};  // plug-in name -> its settings
};

// build_app without the context record; build_app itself reduces the context to this.
Result<AppHandle> build_app_with(AppBuilder, ShellContext);

// Ends the run loop as if the last window had closed: exit events, clean-up, exit(code).
void request_exit(const AppHandle&, int code);

// Native objects, for tests on the event-loop thread. nullptr when the object is gone.
WebKitWebView* native_webview(const WebviewHandle&);
GtkWindow* native_window(const WindowHandle&);

// How many messages reached the bridge's handler so far, from any page.
std::uint64_t bridge_messages_received();

// The events on their way to pages, in payload bytes: now, at most so far, and the bound that a
// producer waiting for room keeps to (one payload may go beyond it).
struct EventFlowFigures {
  std::size_t in_flight = 0;
  std::size_t most_in_flight = 0;
  std::size_t limit = 0;
};
EventFlowFigures event_flow_figures();

// The single-instance socket path for an identifier; none without a runtime directory (the
// lock file is the path followed by ".lock").
std::optional<std::string> single_instance_socket_path(const std::string& identifier);

}  // namespace corvane_windows::shell::gtk
