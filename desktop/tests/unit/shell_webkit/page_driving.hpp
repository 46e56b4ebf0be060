// Driving a real web view from a test on the loop thread: running the loop until a condition holds,
// running script in a page, and serving a bare page that has the bridge.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "shell/api.hpp"

namespace corvane_windows::page_driving {

// Runs the loop until `done` or the timeout; answers `done()` at the end. A ticker keeps the loop
// waking up, so that a condition no event announces is still looked at.
inline bool loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const guint ticker = g_timeout_add(
      5, [](gpointer) { return gboolean{G_SOURCE_CONTINUE}; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(ticker);
  return done();
}

// The result of an async function body run in a page, as text (or "error: ..."), once it is there.
struct ScriptAnswer {
  bool done = false;
  std::string text;
};

// Starts an async function body in the page's world (or the named one). The answer is shared with
// WebKit's callback: a page that goes away answers (with an error) only when WebKit drops the call,
// which may be long after the caller stopped waiting.
inline std::shared_ptr<ScriptAnswer> start_script(WebKitWebView* view, const std::string& body,
                                                  const char* world = nullptr) {
  auto answer = std::make_shared<ScriptAnswer>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<ScriptAnswer>> held(
            static_cast<std::shared_ptr<ScriptAnswer>*>(data));
        ScriptAnswer& answer = **held;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          answer.text = std::string("error: ") + (error != nullptr ? error->message : "?");
          if (error != nullptr) g_error_free(error);
        } else {
          char* text = jsc_value_to_string(value);
          answer.text = text;
          g_free(text);
          g_object_unref(value);
        }
        answer.done = true;
      },
      new std::shared_ptr<ScriptAnswer>(answer));
  return answer;
}

// Runs an async function body and waits for its answer; "error: timed out" when none came.
inline std::string run_script(WebKitWebView* view, const std::string& body,
                              std::chrono::milliseconds timeout, const char* world = nullptr) {
  std::shared_ptr<ScriptAnswer> answer = start_script(view, body, world);
  loop_until([&answer] { return answer->done; }, timeout);
  return answer->done ? answer->text : "error: timed out";
}

// Serves the front end's bridge script at /assets/bench.js and, at every other path, a page that
// imports it, hands `invoke` and `listen` to its scripts and then titles itself "ready".
inline shell::UriSchemeHandler bridged_page(const std::string& frontend_dir) {
  std::ifstream file(frontend_dir + "/assets/bench.js", std::ios::binary);
  std::string bench_js{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return [bench_js = std::move(bench_js)](const shell::AppHandle&,
                                          const shell::UriSchemeRequest& request,
                                          shell::UriSchemeResponder responder) {
    static constexpr const char* index =
        "<!doctype html><meta charset=utf-8><script type=module>"
        "import { invoke, listen } from '/assets/bench.js';"
        "window.invoke = invoke; window.listen = listen; document.title = 'ready';</script>";
    const bool script = request.url.ends_with("/assets/bench.js");
    responder.respond(
        shell::UriSchemeResponse{200,
                                 {{"Content-Type", script ? "text/javascript" : "text/html"}},
                                 script ? bench_js : index});
  };
}

}  // namespace corvane_windows::page_driving
