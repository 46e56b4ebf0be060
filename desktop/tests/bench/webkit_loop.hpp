// Driving GTK's event loop from a benchmark's own thread: waiting for a condition while WebKit
// works, and reading a number back from a page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

namespace corvane_windows::bench {

// Runs the loop until `done` holds or the time is up; answers `done` then. A 1 ms ticker keeps
// the loop waking for conditions that no event source signals (a clock, a counter).
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::seconds timeout = std::chrono::seconds(300)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const guint ticker = g_timeout_add(
      1, [](gpointer) { return gboolean{G_SOURCE_CONTINUE}; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(ticker);
  return done();
}

inline void spin_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  spin_until([until] { return std::chrono::steady_clock::now() >= until; });
}

// Runs an async function body in the page and answers its result as a number (NaN on failure,
// and when no answer came within `timeout`).
inline double page_number(WebKitWebView* view, const std::string& body,
                          std::chrono::seconds timeout = std::chrono::seconds(300)) {
  // Shared with the callback: a page that goes away answers only when WebKit drops the call,
  // which may be after the wait here has given up.
  struct Outcome {
    bool done = false;
    double value = 0;
  };
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> held(
            static_cast<std::shared_ptr<Outcome>*>(data));
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, nullptr);
        (*held)->value = value != nullptr ? jsc_value_to_double(value) : std::nan("");
        if (value != nullptr) g_object_unref(value);
        (*held)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  spin_until([&outcome] { return outcome->done; }, timeout);
  return outcome->done ? outcome->value : std::nan("");
}

}  // namespace corvane_windows::bench
