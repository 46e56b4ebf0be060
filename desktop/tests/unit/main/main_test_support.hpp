// A fresh headless application for each test, and web views on it by label.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "context/app_context.hpp"
#include "context/asset_store.hpp"
#include "shell/api.hpp"
#include "shell/headless/control.hpp"

namespace corvane_windows {

inline shell::AppHandle start_headless_app(void (*assemble)(shell::AppBuilder&) =
                                               [](shell::AppBuilder&) {}) {
  // Each call clears the headless session first, so web views and flags from an earlier test are
  // gone.
  shell::headless::reset_session();
  shell::AppBuilder builder = shell::create_app_builder();
  // The hook runs before the app is built, the place where tests manage state such as Documents.
  assemble(builder);
  Result<AppContext> context = build_app_context(compiled_asset_store());
  // Failures are recorded without stopping the test, and the result is still dereferenced below.
  if (!context) ADD_FAILURE() << context.error();
  Result<shell::AppHandle> app = shell::build_app(std::move(builder), std::move(*context));
  if (!app) ADD_FAILURE() << app.error();
  return *app;
}

inline shell::WebviewHandle open_webview(const shell::AppHandle& app, const std::string& label,
                                         const std::string& url = "index.html") {
  shell::WebviewWindowOptions options;
  options.label = label;
  // An app-kind address resolved on the app's own scheme, "index.html" unless the caller names
  // another page.
  options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::app, url};
  Result<shell::WebviewWindow> created = shell::create_webview_window(app, std::move(options));
  if (!created) ADD_FAILURE() << created.error();
  return created->webview;
}

}  // namespace corvane_windows
