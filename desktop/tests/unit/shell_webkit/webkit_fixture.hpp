// A real GTK app for the shell's WebKit tests: fixture pages under the application scheme and a
// second scheme, a recording command handler, and ways to wait on the event loop and to run page
// script.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/api.hpp"
#include "shell/gtk/native.hpp"

namespace corvane_windows::shell::webkit_test {

struct Page {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct SchemeHit {
  std::string webview_label;
  std::string url;
};

// Shared between the loop and worker threads.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> commands;  // "<web view label> <command> <args>"
  std::vector<SchemeHit> hits;        // every scheme request
  std::vector<std::string> second_starts;
};

Recorder& recorder();
std::vector<std::string> recorded_commands();
std::vector<SchemeHit> recorded_hits();

// Pages by path for bench://<any>/<path> and probe://<any>/<path>.
void serve(std::string path, Page page);
AppHandle test_app();

// Runs the loop until `done` or the timeout; answers `done()` at the end.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
void spin_for(std::chrono::milliseconds duration);

// Runs the body of an async function in the page's own world and answers its result
// (JSON.stringify'd by the caller's body when not a string), or the error text prefixed "error: ".
std::string page_script(const WebviewHandle&, const std::string& body);

// Opens a bridged window labelled `label` on `path` and waits until its page says it is ready.
WebviewWindow open_page_window(const std::string& label, const std::string& path,
                               WebviewHooks hooks = {});

// The application's schemes serve the web view "main" alone, so a page of the fixture shows only
// there: this opens "main" on `path` with `hooks`, closing an earlier "main" first.
WebviewWindow open_main_window(const std::string& path, WebviewHooks hooks = {});

// Asks the window to close and waits until it is gone, hooks and all.
void close_window_and_wait(const WindowHandle& window);

}  // namespace corvane_windows::shell::webkit_test
